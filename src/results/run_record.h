#pragma once
// Everything a run found out, gathered for the machine-readable results (the
// JSON document and the speed plot) at the end of the run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/profile.h"
#include "core/verify_stats.h"
#include "device/drive.h"

namespace capsleuth {

/// How a run ended.
enum class Outcome : std::uint8_t {
  Genuine,      // a verdict: every block intact
  Suspicious,   // a verdict: data lost or damaged, no capacity fraud
  Fraud,        // a verdict: ModerateFraud or worse
  Written,      // --skip-verify: the write phase completed, no verdict asked for
  Failed,       // no verdict: an error
  Interrupted,  // no verdict: stopped by a signal
};

/// The run as the results report it.
struct RunRecord {
  /// The arguments as given, the program's name first.
  std::vector<std::string> command_line;
  /// "full", "write-only" (--skip-verify) or "verify-only".
  std::string mode = "full";
  /// The test-file path the files are named after, and the directory holding them.
  std::string file_path;
  std::string target_dir;
  /// The size asked for in bytes; absent for MAX.
  std::optional<std::uint64_t> requested_size;
  /// Bytes free for the run at its start; absent when the directory could not be measured.
  std::optional<std::uint64_t> free_at_start;
  std::optional<DriveInfo> drive;
  PhaseProfile write;
  PhaseProfile read;
  /// The verdict of a completed verification.
  std::optional<VerifyStats> verdict;
  /// The error a run without a clean verdict ended with.
  std::optional<Error> error;
  /// Bytes written when a sample read back during the write phase proved a loss.
  std::optional<std::uint64_t> early_loss_at;
  /// The test files still on the drive when the run ended.
  std::vector<std::string> files_left;
  Outcome outcome = Outcome::Failed;
  int exit_status = 1;
};

/// The outcome's name in the results: "genuine", "suspicious", "fraud", "written", "failed", "interrupted".
std::string_view outcome_name(Outcome outcome);

}  // namespace capsleuth
