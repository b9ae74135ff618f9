#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/args.h"
#include "core/error.h"
#include "core/fraud_types.h"
#include "core/stop.h"
#include "core/verify_stats.h"
#include "device/cleanup.h"
#include "device/series.h"
#include "ui/style.h"
#include "verify/verifier.h"
#include "write/writer.h"

namespace capsleuth {

/// The phases the driver runs, as callables so that tests can hand it doubles.
struct Phases {
  /// Finds the test files' directory for FILE_PATH and locks it for the run.
  std::function<Result<TestSeries>(const std::string& file_path)> open_series;
  /// Each phase reports to the events it is given (the console's) and notes
  /// what it did in its outcome, also when it fails.
  std::function<Result<void>(TestSeries& series, const WriteOptions& options, WriteEvents& events,
                             WriteOutcome& outcome)>
      write;
  std::function<Result<VerifyStats>(TestSeries& series, const VerifyOptions& options, VerifyEvents& events,
                                    PhaseProfile& profile)>
      verify;
  std::function<void(VerifyStats stats, OutputStyle style)> report;
  std::function<Result<void>(TestSeries& series, CleanupEvents& events)> cleanup;
  /// Whether a run may write where the series stands; the line that says
  /// where the files go. Required: a run that writes without it is refused.
  std::function<Result<std::string>(const TestSeries& series, bool allow_system_disk)> check_target;
  /// Installs the Ctrl-C handler.
  std::function<Result<void>(StopFlag flag)> install_interrupt;
};

/// Exit statuses a script can rely on.
inline constexpr int EXIT_GENUINE = 0;     // a Genuine verdict, a complete write with --skip-verify, help
inline constexpr int EXIT_FAILED = 1;      // fraud, or no verdict: failed, interrupted, nothing to verify,
                                           // results not written, test files left behind
inline constexpr int EXIT_USAGE = 2;       // a usage error of the command line
inline constexpr int EXIT_SUSPICIOUS = 3;  // data lost or damaged, but no capacity fraud
inline constexpr int EXIT_NO_HANDLER = 101;

/// What a file-level test within a larger run ended in.
struct FileTest {
  int status = EXIT_FAILED;
  std::optional<FraudLevel> level;  // the verdict, when the test gave one
};

/// The file-level test of the directory `args.file_path` within a larger run
/// (the proof of a fixed drive): no banner, the caller's stop flag and Ctrl-C
/// handler; the phases, report and last lines as a run shows them.
FileTest run_file_test(const Args& args, const Phases& phases, const StopFlag& flag);

/// What the user can do about an error the system gave (EACCES, EROFS), as
/// lines to follow it; empty where nothing can be done. `root`: the run has root.
std::string advice_for(const Error& error, bool root);

/// The whole run, from the command line to the exit status.
int run(int argc, const char* const* argv, const Phases& phases);

/// Whether a run fills the drive (MAX), for the banner.
enum class MaxMode { no, yes };

/// The first lines of every run: the name, version and what the tool is;
/// for a file test that fills the drive, what MAX does.
void print_banner(const OutputStyle& style, MaxMode max_mode = MaxMode::no);

}  // namespace capsleuth
