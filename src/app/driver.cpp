#include "app/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/args.h"
#include "app/fix_run.h"
#include "app/interrupt.h"
#include "app/probe_run.h"
#include "app/size.h"
#include "core/naming.h"
#include "core/text.h"
#include "device/drive.h"
#include "device/series.h"
#include "results/json_report.h"
#include "results/plot.h"
#include "results/results_output.h"
#include "ui/cleanup_console.h"
#include "ui/message.h"
#include "ui/verify_console.h"
#include "ui/write_console.h"

namespace capsleuth {

namespace {

// The rule under the phase headings: plain "-" in both forms, dimmed when styled.
constexpr std::string_view PHASE_RULE = "------------------------------------------------------------";

void print_phase_rule(const OutputStyle& style) { say(style, {.label = PHASE_RULE, .look = DIMMED}, "\n"); }

// The last lines of a run: printed only once the results are written, so
// that a run whose results cannot be written does not end on a success.
struct Ending {
  std::string out_line;  // on stdout, after a blank line, painted in `look`
  Look look;
  std::string err_line;
  OutputStyle style;
};

void print_ending(const Ending& ending) {
  // No interrupt message may follow the run's last line.
  close_interrupt_messages();
  if (!ending.out_line.empty())
    say(ending.style, {.lead = "\n", .label = ending.out_line, .look = ending.look}, "\n");
  if (!ending.err_line.empty()) err(ending.err_line);
}

// A run that ends before its first phase, after the line that says why.
int end_with_silently(RunRecord& record, const Error& error) {
  record.error = error;
  record.outcome = Outcome::Failed;
  return EXIT_FAILED;
}

// Writes the results asked for. A run whose results cannot be written fails
// and ends on a line that says so.
int write_results(RunRecord& record, ResultsOutput& output, Ending& ending) {
  const int verdict_status = record.exit_status;
  int status = verdict_status;
  std::optional<Error> failure;
  auto written = [&](const Result<void>& result) {
    if (result || failure) return;
    failure = result.error();
    status = EXIT_FAILED;
  };
  if (output.plot.get() >= 0) written(write_result(output.plot, output.plot_name, render_plot(record)));
  record.exit_status = status;
  if (output.json.get() >= 0) written(write_result(output.json, output.json_name, results_json(record)));
  if (failure) {
    // A verdict that is not a success stays on screen; a success would be a
    // lie when the results it promised are lost.
    if (verdict_status != EXIT_GENUINE) print_ending(ending);
    ending.out_line = "The results could not be written";
    ending.look = RED | BOLD;
    ending.err_line = "Error: " + render_error(*failure) + "\n";
  }
  return status;
}

// A run that ends with an error value: its rendering, after `context` (what
// failed), is the last line on stderr, the one place that says it, with the
// status the outcome calls for.
int end_with(RunRecord& record, Ending& ending, const Error& error, int status = EXIT_FAILED,
             std::string_view context = "") {
  ending.err_line =
      "Error: " + std::string(context) + render_error(error) + "\n" + advice_for(error, ::geteuid() == 0);
  record.error = error;
  return status;
}

// The run's last line on stdout.
void last_line(Ending& ending, const std::string& line, Look look) {
  ending.out_line = line;
  ending.look = look;
}

// The last line on stdout of a run that gives no verdict; `context` says
// which phase failed, before the error.
int no_verdict(RunRecord& record, Ending& ending, const Error& error, std::string_view what,
               std::string_view context = "") {
  const bool stopped = error.kind == ErrorKind::Interrupted;
  last_line(ending, fmt("{} {} - no verdict", what, stopped ? "interrupted" : "failed"),
            (stopped ? YELLOW : RED) | BOLD);
  record.outcome = stopped ? Outcome::Interrupted : Outcome::Failed;
  return end_with(record, ending, error, EXIT_FAILED, context);
}

// A verdict that is not Genuine: the line that says so, then the error value.
// A drive that damages data where it was written fails, but is no capacity fake.
int not_genuine(RunRecord& record, Ending& ending, const VerifyStats& stats, std::string_view what) {
  if (is_fraud(stats.fraud_level) && !stats.damaged_in_place) {
    last_line(ending, fmt("{}: FRAUD DETECTED - the drive is not authentic", what), RED | BOLD);
    record.outcome = Outcome::Fraud;
    return end_with(record, ending, make_error(ErrorKind::InvalidData, "USB fraud detected"));
  }
  if (is_fraud(stats.fraud_level)) {
    last_line(ending, fmt("{}: DATA DAMAGED - the drive does not keep what is written to it", what),
              RED | BOLD);
    record.outcome = Outcome::Fraud;
    return end_with(record, ending, make_error(ErrorKind::InvalidData, "Faulty drive: data damaged"));
  }
  last_line(ending, fmt("{}: SUSPICIOUS - the drive lost or changed data", what), YELLOW | BOLD);
  record.outcome = Outcome::Suspicious;
  return end_with(record, ending,
                  make_error(ErrorKind::InvalidData, "Suspicious drive: data lost or changed"),
                  EXIT_SUSPICIOUS);
}

// A run that would have succeeded but left test files behind: not a clean end.
int files_remain(RunRecord& record, Ending& ending, const Error& error, std::string_view what) {
  last_line(ending, fmt("{}, but test files remain on the drive", what), RED | BOLD);
  record.outcome = Outcome::Failed;
  return end_with(record, ending, error);
}

// The test files' removal, on the console.
Result<void> remove_test_files(TestSeries& series, const Phases& phases, const OutputStyle& style) {
  ConsoleCleanupEvents console(style);
  return phases.cleanup(series, console);
}

int run_verify_only(TestSeries& series, const StopFlag& flag, const Phases& phases, const OutputStyle& style,
                    PhaseProfile& read_profile, RunRecord& record, Ending& ending) {
  ConsoleVerifyEvents console(style);
  const Result<VerifyStats> stats = phases.verify(series, VerifyOptions{.stop = flag}, console, read_profile);
  if (!stats) return no_verdict(record, ending, stats.error(), "Verification", "Verification failed: ");
  record.verdict = *stats;
  phases.report(*stats, style);
  if (stats->fraud_level != FraudLevel::Genuine)
    return not_genuine(record, ending, *stats, "Verification completed");
  last_line(ending, "Verification completed successfully", GREEN);
  record.outcome = Outcome::Genuine;
  return EXIT_GENUINE;
}

// Deletes the test files unless they are to be kept; the error of a cleanup
// that left some behind, for the caller to say once.
std::optional<Error> clean_up(const Args& args, TestSeries& series, const Phases& phases,
                              const OutputStyle& style) {
  if (args.keep_files) return std::nullopt;
  const Result<void> cleaned = remove_test_files(series, phases, style);
  if (cleaned) return std::nullopt;
  return cleaned.error();
}

// A cleanup that left files behind, where the run ends on something else.
void warn_left(const std::optional<Error>& left) {
  if (left) err("Warning: " + left->text + "\n");
}

// A name directly in /dev that does not exist: a device name mistyped, or a
// drive not plugged in, never a test file to make.
bool names_missing_device(const std::string& path) {
  struct stat st {};
  return path.starts_with("/dev/") && path.find('/', 5) == std::string::npos && path.size() > 5 &&
         ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The end of a run whose write phase proved, by its samples, that the drive
// loses data, without a read-back in full: a fraud outcome, no verdict object.
int proven_loss(RunRecord& record, Ending& ending, const OutputStyle& style, std::uint64_t lost_at) {
  say(style, {.lead = "\n", .mark = Tag::Lost},
      " The write phase proved a loss at {:.2f} GB written: the drive is not genuine\n",
      bytes_to_gb(static_cast<double>(lost_at)));
  last_line(ending, "Test completed: FRAUD DETECTED - the write phase proved that the drive loses data",
            RED | BOLD);
  record.outcome = Outcome::Failed;  // nothing was read back in full
  return end_with(record, ending,
                  make_error(ErrorKind::InvalidData, "USB fraud detected: data loss proven while writing"));
}

int run_full_sequence(const Args& args, TestSeries& series, std::uint64_t size, const StopFlag& flag,
                      const Phases& phases, const OutputStyle& style, WriteOutcome& written,
                      PhaseProfile& read_profile, RunRecord& record, Ending& ending) {
  say(style, {.label = "Starting write test phase...", .look = CYAN | BOLD}, "\n");
  print_phase_rule(style);
  const WriteOptions options{.size = size,
                             .force = args.force,
                             .quick = args.quick,
                             .safety_margin = args.safety_margin,
                             .stop = flag};
  ConsoleWriteEvents write_console(style);
  if (const Result<void> wrote = phases.write(series, options, write_console, written); !wrote) {
    if (!args.keep_files) {
      out("Attempting to clean up partial files...\n");
      (void)remove_test_files(series, phases, style);
    }
    return no_verdict(record, ending, wrote.error(), "Test", "Write phase failed: ");
  }
  // Stopped while writing: the write phase is what was interrupted, and no
  // read-back of part of the plan could give a verdict.
  const bool write_stopped = stop_requested(flag);
  if (write_stopped) {
    say(style, {.lead = "\n", .label = "Write phase interrupted", .look = YELLOW}, "\n");
  } else {
    say(style, {.lead = "\n", .label = "Write phase completed", .look = GREEN}, "\n");
  }
  if (written.bytes == 0) {
    out("WARNING: No data was written, skipping verification\n");
    if (!args.keep_files) {
      out("Attempting to clean up any partial files...\n");
      (void)remove_test_files(series, phases, style);
    }
    // Stopped before the first block: the user's interrupt, not a failure of the drive.
    const Error why = write_stopped ? make_error(ErrorKind::Interrupted, "Write phase interrupted")
                                    : make_error(ErrorKind::WriteZero, "No data was written");
    return no_verdict(record, ending, why, "Test");
  }

  // An interrupted write is not read back: what it wrote is only part of the plan.
  if (args.skip_verify || write_stopped) {
    const std::optional<Error> left = clean_up(args, series, phases, style);
    // No read-back was asked for, but a sample already proved a loss: that
    // is a fraud outcome, whatever else the write phase did.
    if (written.loss_proven_at) {
      warn_left(left);
      return proven_loss(record, ending, style, *written.loss_proven_at);
    }
    // Without a read-back the write phase is the whole outcome.
    if (!written.complete || write_stopped) {
      warn_left(left);
      const Error why = write_stopped ? make_error(ErrorKind::Interrupted, "Write phase interrupted")
                                      : make_error(ErrorKind::Other, "Write phase incomplete");
      return no_verdict(record, ending, why, "Test");
    }
    if (left) return files_remain(record, ending, *left, "Write phase completed");
    last_line(ending, "Test completed successfully", GREEN | BOLD);
    record.outcome = Outcome::Written;
    return EXIT_GENUINE;
  }

  say(style, {.lead = "\n", .label = "Starting verification and fraud analysis...", .look = CYAN | BOLD},
      "\n");
  print_phase_rule(style);
  ConsoleVerifyEvents verify_console(style);
  const Result<VerifyStats> stats =
      phases.verify(series, VerifyOptions{.stop = flag, .written = &written}, verify_console, read_profile);
  if (!stats) {
    warn_left(clean_up(args, series, phases, style));
    // Stopped after a sample had proven a loss: what is proven stands.
    if (stats.error().kind == ErrorKind::Interrupted && written.loss_proven_at)
      return proven_loss(record, ending, style, *written.loss_proven_at);
    return no_verdict(record, ending, stats.error(), "Test", "Verification failed: ");
  }
  record.verdict = *stats;
  phases.report(*stats, style);
  if (is_fraud(stats->fraud_level) && !stats->damaged_in_place) {
    say(style, {.lead = "\n", .label = "WARNING: Fraudulent storage device detected!", .look = RED | BOLD},
        "\n");
  } else if (is_fraud(stats->fraud_level)) {
    say(style,
        {.lead = "\n", .label = "WARNING: This drive damages the data written to it!", .look = RED | BOLD},
        "\n");
  }
  const std::optional<Error> left = clean_up(args, series, phases, style);
  if (stats->fraud_level != FraudLevel::Genuine) {
    warn_left(left);
    return not_genuine(record, ending, *stats, "Test completed");
  }
  if (left) return files_remain(record, ending, *left, "GENUINE");
  last_line(ending, "Test completed successfully", GREEN | BOLD);
  record.outcome = Outcome::Genuine;
  return EXIT_GENUINE;
}

// The test of the directory of `args.file_path`, from opening its series to
// the end of its last phase, noted in `record`.
int run_on_directory(const Args& args, const Phases& phases, const StopFlag& flag, const OutputStyle& style,
                     std::uint64_t size, RunRecord& record, Ending& ending) {
  // The directory is locked from here to the end of the run.
  Result<TestSeries> series = phases.open_series(args.file_path);
  const std::string_view what = args.verify_only ? "Verification" : "Test";
  if (!series) return no_verdict(record, ending, series.error(), what);
  // Only a run that writes can fill the wrong disk; no run skips the check.
  if (!args.verify_only) {
    if (!phases.check_target)
      return no_verdict(record, ending,
                        make_error(ErrorKind::InvalidInput, "no check of where the test files go"), what);
    Result<std::string> placement = phases.check_target(*series, args.allow_system_disk);
    if (!placement) return no_verdict(record, ending, placement.error(), what);
    series->placement = std::move(*placement);
  }
  set_forced_exit_note("Test files may remain: " + printable(test_file_pattern(series->file_path)));
  record.file_path = series->file_path;
  record.target_dir = series->dir;
  if (!args.json_path.empty() || !args.plot_path.empty()) {
    record.drive = describe_drive_of(*series);
    record.free_at_start = free_space_of(*series);
  }

  WriteOutcome written;
  PhaseProfile read_profile;
  const int status = args.verify_only
                         ? run_verify_only(*series, flag, phases, style, read_profile, record, ending)
                         : run_full_sequence(args, *series, size, flag, phases, style, written, read_profile,
                                             record, ending);
  // A phase that failed or was stopped has not closed its profile itself.
  end_phase(written.profile);
  end_phase(read_profile);
  record.write = written.profile;
  record.read = read_profile;
  record.early_loss_at = written.loss_proven_at;
  if (series->written) {
    for (const CreatedFile& file : series->created) record.files_left.push_back(file.path);
  } else {
    for (const SeriesFile& file : list_series_files(*series)) record.files_left.push_back(file.path);
  }
  return status;
}

// From the banner to the end of the run's last phase, noted in `record`; the
// run's last lines are left in `ending`.
int run_recorded(const Args& args, const Phases& phases, RunRecord& record, Ending& ending) {
  if (!safety_margin_valid(args.safety_margin)) {
    err("Error: Safety margin must be between 1 and 100%\n");
    return end_with_silently(record,
                             make_error(ErrorKind::InvalidInput, "Safety margin must be between 1 and 100%"));
  }

  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  ending.style = style;
  const std::optional<std::uint64_t> size = parse_size(args.size);
  print_banner(style, size == 0 && !args.verify_only ? MaxMode::yes : MaxMode::no);

  if (!size) {
    err("Error: Invalid size format: " + args.size + "\n");
    err("Valid formats: 4G, 2M, 1T or MAX\n");
    return end_with_silently(record,
                             make_error(ErrorKind::InvalidInput, "Invalid size format: " + args.size));
  }
  if (*size > 0 && *size < SMALLEST_SIZE) {
    const std::string text =
        "Size too small: " + args.size + " (the smallest test is 64 KiB; use MAX to fill the drive)";
    err("Error: " + text + "\n");
    return end_with_silently(record, make_error(ErrorKind::InvalidInput, text));
  }
  if (*size > 0 && !args.verify_only) record.requested_size = *size;

  const StopFlag flag = make_stop_flag();
  stop_when_output_closes(flag);
  if (const Result<void> installed = phases.install_interrupt(flag); !installed) {
    err("Error setting Ctrl-C handler: " + installed.error().text + "\n");
    record.error = installed.error();
    return EXIT_NO_HANDLER;
  }
  out("Press Ctrl+C at any time to interrupt...\n");
  out("\n");

  return run_on_directory(args, phases, flag, style, *size, record, ending);
}

}  // namespace

std::string advice_for(const Error& error, bool root) {
  switch (error.os_code) {
    // Root is refused only where no sudo helps (another user's FUSE mount, a network share).
    case EACCES: return root ? "" : "Run it with sudo, or test a directory you own\n";
    case EROFS:
      return "The file system is read-only: the card's lock switch may be on, or it is mounted read-only "
             "(remount it with rw)\n";
    default: return "";
  }
}

void print_banner(const OutputStyle& style, MaxMode max_mode) {
  const std::string name = "Capsleuth v" CAPSLEUTH_VERSION;
  say(style, {.label = name, .look = CYAN | BOLD}, "\n");
  out("USB storage tester for Linux with fraud detection\n");
  if (max_mode == MaxMode::yes) out("MAX mode fills the drive until it takes no more\n");
  out("Capsleuth developers\n");
  out("\n");
}

FileTest run_file_test(const Args& args, const Phases& phases, const StopFlag& flag) {
  RunRecord record;
  Ending ending;
  ending.style = decide_output_style(args.no_color, args.ascii_only);
  FileTest test;
  const std::optional<std::uint64_t> size = parse_size(args.size);
  if (!size) return test;
  test.status = run_on_directory(args, phases, flag, ending.style, *size, record, ending);
  // The enclosing run still owns the interrupt messages and its own ending.
  if (!ending.out_line.empty())
    say(ending.style, {.lead = "\n", .label = ending.out_line, .look = ending.look}, "\n");
  if (!ending.err_line.empty()) err(ending.err_line);
  if (record.verdict) test.level = record.verdict->fraud_level;
  return test;
}

int run(int argc, const char* const* argv, const Phases& phases) {
  const std::variant<Args, ParseExit> parsed = parse_args(argc, argv);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);
  if (names_block_device(args.file_path)) return args.fix ? run_fix(args, phases) : run_probe(args);
  if (names_missing_device(args.file_path)) {
    err("Error: " + printable(args.file_path) +
        ": no such device; is the drive plugged in? lsblk lists the drives and their mount points\n");
    return EXIT_USAGE;
  }
  if (args.restore || args.destructive || args.yes || args.fix || !args.journal_dir.empty()) {
    err("Error: --journal, --restore, --destructive, --fix and --yes are for a block device; " +
        printable(args.file_path) + " is none\n");
    return EXIT_USAGE;
  }

  RunRecord record;
  record.command_line.assign(argv, argv + argc);
  record.mode = args.verify_only ? "verify-only" : args.skip_verify ? "write-only" : "full";
  // Opened before anything is tested; with the results on stdout, the report
  // goes where errors go.
  std::expected<ResultsOutput, int> output = open_results({.json_path = args.json_path,
                                                           .plot_path = args.plot_path,
                                                           .test_base = test_base_path(args.file_path)});
  if (!output) return output.error();

  Ending ending;
  record.exit_status = run_recorded(args, phases, record, ending);
  const int status = write_results(record, *output, ending);
  print_ending(ending);
  return status;
}

}  // namespace capsleuth
