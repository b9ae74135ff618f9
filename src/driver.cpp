#include "driver.h"

#include <string>
#include <variant>

#include "cli/args.h"
#include "cli/size.h"
#include "common/text.h"
#include "format/naming.h"

namespace capsleuth {

namespace {

// The rule under the phase headings: plain "-" in both forms, dimmed when styled.
constexpr std::string_view PHASE_RULE = "------------------------------------------------------------";

void print_banner(const OutputStyle& style) {
  say(style, "Capsleuth v1.21\n", paint("Capsleuth v1.21", CYAN | BOLD) + "\n");
  out("Cross-platform USB storage tester with fraud detection\n");
  out("MAX mode uses configurable safety margin (default: 98%)\n");
  out("Capsleuth developers\n");
  out("\n");
}

void print_phase_rule(const OutputStyle& style) {
  say(style, std::string(PHASE_RULE) + "\n", paint(PHASE_RULE, DIMMED) + "\n");
}

// A run that ends with an error value: its debug rendering is the last line, status 1.
int end_with(const Error& error) {
  err("Error: " + debug_string(error) + "\n");
  return 1;
}

int run_verify_only(const TestSeries& series, const InterruptFlag& flag, const Phases& phases,
                    const OutputStyle& style) {
  const Result<VerifyStats> stats = phases.verify(series, flag, style.styled);
  if (!stats) {
    err("Error: Verification failed: " + stats.error().text + "\n");
    return end_with(stats.error());
  }
  phases.report(*stats, style);
  if (is_fraud(stats->fraud_level)) {
    say(style, "\nFRAUD DETECTED - Device is not authentic\n",
        "\n" + paint("FRAUD DETECTED - Device is not authentic", RED | BOLD) + "\n");
    return end_with(make_error(ErrorKind::InvalidData, "USB fraud detected"));
  }
  say(style, "\nVerification completed successfully\n",
      "\n" + paint("Verification completed successfully", GREEN) + "\n");
  return 0;
}

int run_full_sequence(const Args& args, TestSeries& series, std::uint64_t size, const InterruptFlag& flag,
                      const Phases& phases, const OutputStyle& style) {
  say(style, "Starting write test phase...\n", paint("Starting write test phase...", CYAN | BOLD) + "\n");
  print_phase_rule(style);
  const Result<std::uint64_t> written =
      phases.write(series, size, flag, args.force, args.safety_margin, style);
  if (!written && written.error().kind == ErrorKind::StorageFull) {
    out("\nWARNING: Disk full error encountered\n");
    out("  Continuing with verification of written data...\n");
  } else if (!written) {
    err("\nError: Write phase failed: " + written.error().text + "\n");
    if (!args.keep_files) {
      out("Attempting to clean up partial files...\n");
      (void)phases.cleanup(series, style.styled);
    }
    return end_with(written.error());
  } else {
    say(style, "\nWrite phase completed\n", "\n" + paint("Write phase completed", GREEN) + "\n");
    if (*written == 0) {
      out("WARNING: No data was written, skipping verification\n");
      if (!args.keep_files) {
        out("Attempting to clean up any partial files...\n");
        (void)phases.cleanup(series, style.styled);
      }
      return 0;
    }
  }

  if (!args.skip_verify) {
    say(style, "\nStarting verification and fraud analysis...\n",
        "\n" + paint("Starting verification and fraud analysis...", CYAN | BOLD) + "\n");
    print_phase_rule(style);
    const Result<VerifyStats> stats = phases.verify(series, flag, style.styled);
    if (!stats) {
      err("Warning: Verification failed: " + stats.error().text + "\n");
    } else {
      phases.report(*stats, style);
      if (is_fraud(stats->fraud_level)) {
        say(style, "\nWARNING: Fraudulent storage device detected!\n",
            "\n" + paint("WARNING: Fraudulent storage device detected!", RED | BOLD) + "\n");
      }
    }
  }

  if (!args.keep_files) {
    if (const Result<void> cleaned = phases.cleanup(series, style.styled); !cleaned) {
      err("Warning: Cleanup failed: " + cleaned.error().text + "\n");
    }
  }
  say(style, "\nTest completed successfully\n",
      "\n" + paint("Test completed successfully", GREEN | BOLD) + "\n");
  return 0;
}

}  // namespace

int run(int argc, const char* const* argv, const Phases& phases) {
  const std::variant<Args, ParseExit> parsed = parse_args(argc, argv);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);

  if (!safety_margin_valid(args.safety_margin)) {
    err("Error: Safety margin must be between 1 and 100%\n");
    return 1;
  }

  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  print_banner(style);

  const std::optional<std::uint64_t> size = parse_size(args.size);
  if (!size) {
    err("Error: Invalid size format: " + args.size + "\n");
    err("Valid formats: 4G, 2M, 1T or MAX\n");
    return 1;
  }

  const InterruptFlag flag = make_interrupt_flag();
  if (const Result<void> installed = phases.install_interrupt(flag); !installed) {
    err("Error setting Ctrl-C handler: " + installed.error().text + "\n");
    return 101;
  }
  out("Press Ctrl+C at any time to interrupt...\n");
  out("\n");

  // The directory is locked from here to the end of the run.
  Result<TestSeries> series = phases.open_series(args.file_path);
  if (!series) {
    err("Error: " + series.error().text + "\n");
    return end_with(series.error());
  }
  set_forced_exit_note("Test files may remain: " + lossy_utf8(test_file_pattern(series->file_path)));

  return args.verify_only ? run_verify_only(*series, flag, phases, style)
                          : run_full_sequence(args, *series, *size, flag, phases, style);
}

}  // namespace capsleuth
