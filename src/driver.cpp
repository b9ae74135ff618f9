/*
 * Takes one run from the command line to the exit status. run() parses the arguments, opens the
 * results files, calls run_recorded() and writes the results last, so a run that fails in between
 * still leaves its record. run_recorded() checks the input, installs the interrupt handler, opens
 * the series and picks the verify-only or the full sequence. One RunRecord is passed down all the
 * way: the function that ends the run notes its outcome or error there and returns the status.
 * Opening, writing, verifying and cleaning up go through the Phases callables.
 */
#include "driver.h"

#include <string>
#include <string_view>
#include <variant>

#include "analysis/json_report.h"
#include "analysis/plot.h"
#include "cli/args.h"
#include "cli/size.h"
#include "common/text.h"
#include "console/results_output.h"
#include "format/drive.h"
#include "format/naming.h"

namespace capsleuth {

namespace {

// The rule under the phase headings: plain "-" in both forms, dimmed when styled.
constexpr std::string_view PHASE_RULE = "------------------------------------------------------------";

// CAPSLEUTH_VERSION has to be a macro holding a string literal, since it is joined to the literal
// before it at compile time.
void print_banner(const OutputStyle& style) {
  const std::string name = "Capsleuth v" CAPSLEUTH_VERSION;
  say(style, name + "\n", paint(name, CYAN | BOLD) + "\n");
  out("Cross-platform USB storage tester with fraud detection\n");
  out("MAX mode uses configurable safety margin (default: 98%)\n");
  out("Capsleuth developers\n");
  out("\n");
}

void print_phase_rule(const OutputStyle& style) {
  say(style, std::string(PHASE_RULE) + "\n", paint(PHASE_RULE, DIMMED) + "\n");
}

// A run that ends before its first phase, after the line that says why.
int end_with_silently(RunRecord& record, const Error& error) {
  record.error = error;
  record.outcome = Outcome::Failed;
  return EXIT_FAILED;
}

// Writes the results asked for; a run whose results cannot be written fails,
// though it keeps a worse status it already has.
int write_results(RunRecord& record, ResultsOutput& output) {
  // Works on a copy of the status, which the lambda below changes through its reference capture
  // when a write fails.
  int status = record.exit_status;
  auto written = [&status](const Result<void>& result) {
    if (result) return;
    err("Error: " + render_error(result.error()) + "\n");
    // Only a genuine status is replaced: a run that ended with EXIT_SUSPICIOUS keeps it even if
    // its plot cannot be written.
    if (status == EXIT_GENUINE) status = EXIT_FAILED;
  };
  // A negative descriptor means that this output is not written. The plot goes first so that its
  // failure is in record.exit_status by the time the JSON is rendered; a failure to write the JSON
  // itself can only show in the returned status.
  if (output.plot.get() >= 0) written(write_result(output.plot, output.plot_name, render_plot(record)));
  record.exit_status = status;
  if (output.json.get() >= 0) written(write_result(output.json, output.json_name, results_json(record)));
  return status;
}

// A run that ends with an error value: its rendering is the last line on
// stderr, with the status the outcome calls for.
int end_with(RunRecord& record, const Error& error, int status = EXIT_FAILED) {
  err("Error: " + render_error(error) + "\n");
  record.error = error;
  return status;
}

// The last line on stdout of a run that gives no verdict.
int no_verdict(RunRecord& record, const OutputStyle& style, const Error& error, std::string_view what) {
  // The error's kind alone decides between the two forms: "Test" with an Interrupted error gives
  // "Test interrupted - no verdict" in yellow, any other kind "Test failed - no verdict" in red.
  // Both return EXIT_FAILED through end_with(), so only record.outcome tells them apart.
  const bool stopped = error.kind == ErrorKind::Interrupted;
  const std::string line = fmt("{} {} - no verdict", what, stopped ? "interrupted" : "failed");
  say(style, "\n" + line + "\n", "\n" + paint(line, (stopped ? YELLOW : RED) | BOLD) + "\n");
  record.outcome = stopped ? Outcome::Interrupted : Outcome::Failed;
  return end_with(record, error);
}

// A verdict that is not Genuine: the line that says so, then the error value.
int not_genuine(RunRecord& record, const OutputStyle& style, FraudLevel level, std::string_view what) {
  // Callers must have ruled out Genuine: whatever is not fraud is reported as suspicious below.
  // Fraud takes end_with()'s default EXIT_FAILED, while a suspicious drive gets its own
  // EXIT_SUSPICIOUS.
  if (is_fraud(level)) {
    const std::string line = fmt("{}: FRAUD DETECTED - the drive is not authentic", what);
    say(style, "\n" + line + "\n", "\n" + paint(line, RED | BOLD) + "\n");
    record.outcome = Outcome::Fraud;
    return end_with(record, make_error(ErrorKind::InvalidData, "USB fraud detected"));
  }
  const std::string line = fmt("{}: SUSPICIOUS - the drive lost or changed data", what);
  say(style, "\n" + line + "\n", "\n" + paint(line, YELLOW | BOLD) + "\n");
  record.outcome = Outcome::Suspicious;
  return end_with(record, make_error(ErrorKind::InvalidData, "Suspicious drive: data lost or changed"),
                  EXIT_SUSPICIOUS);
}

// Checks the files already on the drive and leaves them there: unlike the full sequence, this path
// has no cleanup.
int run_verify_only(TestSeries& series, const InterruptFlag& flag, const Phases& phases,
                    const OutputStyle& style, RunRecord& record) {
  const Result<VerifyStats> stats = phases.verify(series, flag, style.styled);
  if (!stats) {
    err("Error: Verification failed: " + stats.error().text + "\n");
    return no_verdict(record, style, stats.error(), "Verification");
  }
  // Noted before the branches below, so that the results carry the verdict's figures whichever way
  // the run ends.
  record.verdict = *stats;
  phases.report(*stats, style);
  if (is_fraud(stats->fraud_level)) {
    say(style, "\nFRAUD DETECTED - Device is not authentic\n",
        "\n" + paint("FRAUD DETECTED - Device is not authentic", RED | BOLD) + "\n");
    record.outcome = Outcome::Fraud;
    return end_with(record, make_error(ErrorKind::InvalidData, "USB fraud detected"));
  }
  // Fraud has returned above, so from here not_genuine() only takes its suspicious branch.
  if (stats->fraud_level != FraudLevel::Genuine)
    return not_genuine(record, style, stats->fraud_level, "Verification");
  say(style, "\nVerification completed successfully\n",
      "\n" + paint("Verification completed successfully", GREEN) + "\n");
  record.outcome = Outcome::Genuine;
  return EXIT_GENUINE;
}

// A cleanup that fails is only a warning: neither the record nor the exit status changes, because
// the verdict on the drive does not depend on it.
void clean_up(const Args& args, TestSeries& series, const Phases& phases, const OutputStyle& style) {
  if (args.keep_files) return;
  if (const Result<void> cleaned = phases.cleanup(series, style.styled); !cleaned) {
    err("Warning: Cleanup failed: " + cleaned.error().text + "\n");
  }
}

// Writes, then verifies unless told not to, and returns the exit status. Each way out comes after
// a cleanup attempt unless keep_files is set, and that holds for any new return added here.
int run_full_sequence(const Args& args, TestSeries& series, std::uint64_t size, const InterruptFlag& flag,
                      const Phases& phases, const OutputStyle& style, RunRecord& record) {
  say(style, "Starting write test phase...\n", paint("Starting write test phase...", CYAN | BOLD) + "\n");
  print_phase_rule(style);
  const Result<std::uint64_t> written =
      phases.write(series, size, flag, args.force, args.quick, args.safety_margin, style);
  // A failed write may have left some files behind, so they are removed before the run ends. The
  // cleanup's own result is dropped here, which leaves the write error as the one reported.
  if (!written) {
    err("\nError: Write phase failed: " + written.error().text + "\n");
    if (!args.keep_files) {
      out("Attempting to clean up partial files...\n");
      (void)phases.cleanup(series, style.styled);
    }
    return no_verdict(record, style, written.error(), "Test");
  }
  say(style, "\nWrite phase completed\n", "\n" + paint("Write phase completed", GREEN) + "\n");
  // The write phase can succeed and still have written nothing. Verification would then have
  // nothing to read back, so the run ends without a verdict.
  if (*written == 0) {
    out("WARNING: No data was written, skipping verification\n");
    if (!args.keep_files) {
      out("Attempting to clean up any partial files...\n");
      (void)phases.cleanup(series, style.styled);
    }
    // Stopped before the first block: the user's interrupt, not a failure of the drive.
    const Error why = interrupted(flag) ? make_error(ErrorKind::Interrupted, "Test interrupted")
                                        : make_error(ErrorKind::WriteZero, "No data was written");
    return no_verdict(record, style, why, "Test");
  }

  if (args.skip_verify) {
    // Cleaned up before write_complete is looked at, so an incomplete write does not leave its
    // files behind either.
    clean_up(args, series, phases, style);
    // Without a read-back the write phase is the whole outcome.
    if (!series.write_complete) {
      const Error why = interrupted(flag) ? make_error(ErrorKind::Interrupted, "Test interrupted")
                                          : make_error(ErrorKind::Other, "Write phase incomplete");
      return no_verdict(record, style, why, "Test");
    }
    say(style, "\nTest completed successfully\n",
        "\n" + paint("Test completed successfully", GREEN | BOLD) + "\n");
    // Written is kept apart from Genuine: the exit status is the same, but the results show that
    // nothing was read back.
    record.outcome = Outcome::Written;
    return EXIT_GENUINE;
  }

  say(style, "\nStarting verification and fraud analysis...\n",
      "\n" + paint("Starting verification and fraud analysis...", CYAN | BOLD) + "\n");
  print_phase_rule(style);
  const Result<VerifyStats> stats = phases.verify(series, flag, style.styled);
  if (!stats) {
    err("Warning: Verification failed: " + stats.error().text + "\n");
    // The files are removed also when verification fails, and before no_verdict(), so that a
    // cleanup warning does not come after the final error on stderr.
    clean_up(args, series, phases, style);
    return no_verdict(record, style, stats.error(), "Test");
  }
  record.verdict = *stats;
  phases.report(*stats, style);
  // An early warning only. It leaves the record alone; the outcome and the status are set by
  // not_genuine() once the files are cleaned up.
  if (is_fraud(stats->fraud_level)) {
    say(style, "\nWARNING: Fraudulent storage device detected!\n",
        "\n" + paint("WARNING: Fraudulent storage device detected!", RED | BOLD) + "\n");
  }
  // Comes after the report and before the verdict, since a cleanup warning printed later would
  // displace the error as the last line on stderr.
  clean_up(args, series, phases, style);
  if (stats->fraud_level != FraudLevel::Genuine)
    return not_genuine(record, style, stats->fraud_level, "Test completed");
  say(style, "\nTest completed successfully\n",
      "\n" + paint("Test completed successfully", GREEN | BOLD) + "\n");
  record.outcome = Outcome::Genuine;
  return EXIT_GENUINE;
}

// From the banner to the end of the run's last phase, noted in `record`.
int run_recorded(const Args& args, const Phases& phases, RunRecord& record) {
  // Checked before the banner, so a bad margin prints nothing but its error.
  if (!safety_margin_valid(args.safety_margin)) {
    err("Error: Safety margin must be between 1 and 100%\n");
    return end_with_silently(record,
                             make_error(ErrorKind::InvalidInput, "Safety margin must be between 1 and 100%"));
  }

  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  print_banner(style);

  // An empty optional means text that could not be parsed; zero is a valid value and passes the
  // checks below.
  const std::optional<std::uint64_t> size = parse_size(args.size);
  if (!size) {
    err("Error: Invalid size format: " + args.size + "\n");
    err("Valid formats: 4G, 2M, 1T or MAX\n");
    return end_with_silently(record,
                             make_error(ErrorKind::InvalidInput, "Invalid size format: " + args.size));
  }
  // Zero is let through, while any other size under SMALLEST_SIZE is refused. A size of 4 KiB, for
  // example, ends the run here.
  if (*size > 0 && *size < SMALLEST_SIZE) {
    const std::string text = "Size too small: " + args.size + " (the smallest test is 64 KiB)";
    err("Error: " + text + "\n");
    return end_with_silently(record, make_error(ErrorKind::InvalidInput, text));
  }
  // Stays unset for a size of zero, and for a verify-only run, which does not use the size.
  if (*size > 0 && !args.verify_only) record.requested_size = *size;

  const InterruptFlag flag = make_interrupt_flag();
  // Installed before the series is opened, so that the handler is in place before any test file is
  // written. The same flag is later handed to the write and verify phases.
  if (const Result<void> installed = phases.install_interrupt(flag); !installed) {
    err("Error setting Ctrl-C handler: " + installed.error().text + "\n");
    record.error = installed.error();
    return EXIT_NO_HANDLER;
  }
  out("Press Ctrl+C at any time to interrupt...\n");
  out("\n");

  // The directory is locked from here to the end of the run.
  Result<TestSeries> series = phases.open_series(args.file_path);
  if (!series) {
    err("Error: " + series.error().text + "\n");
    return no_verdict(record, style, series.error(), args.verify_only ? "Verification" : "Test");
  }
  // Can only be set once the series is open, because the file pattern is built from its path.
  set_forced_exit_note("Test files may remain: " + lossy_utf8(test_file_pattern(series->file_path)));
  record.file_path = series->file_path;
  record.target_dir = series->dir;
  // Looked up only when a results file was asked for. The free space is taken now because the
  // write phase is about to use some of it.
  if (!args.json_path.empty() || !args.plot_path.empty()) {
    record.drive = describe_drive_of(series->dir);
    record.free_at_start = free_space_of(series->dir);
  }

  const int status = args.verify_only ? run_verify_only(*series, flag, phases, style, record)
                                      : run_full_sequence(args, *series, *size, flag, phases, style, record);
  // A phase that failed or was stopped has not closed its profile itself.
  end_phase(series->write_profile);
  end_phase(series->read_profile);
  // Copied only after both phases are ended, and before returning: the series goes away with this
  // function, while write_results() still needs the profiles.
  record.write = series->write_profile;
  record.read = series->read_profile;
  return status;
}

}  // namespace

int run(int argc, const char* const* argv, const Phases& phases) {
  const std::variant<Args, ParseExit> parsed = parse_args(argc, argv);
  // The parser has already settled the exit status, so the run ends before any results file is
  // opened.
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);

  RunRecord record;
  record.command_line.assign(argv, argv + argc);
  // verify_only wins when both flags are set, matching the choice made in run_recorded().
  record.mode = args.verify_only ? "verify-only" : args.skip_verify ? "write-only" : "full";
  // Opened before anything is tested; with the results on stdout, the report
  // goes where errors go.
  Result<ResultsOutput> output = open_results_output(args.json_path, args.plot_path);
  // Without its results files the run does not start. There is nowhere to write a record, so this
  // returns without write_results().
  if (!output) {
    err("Error: " + render_error(output.error()) + "\n");
    return EXIT_FAILED;
  }

  // Has to be stored before write_results(), which starts from this status and may turn it into a
  // failure.
  record.exit_status = run_recorded(args, phases, record);
  return write_results(record, *output);
}

}  // namespace capsleuth
