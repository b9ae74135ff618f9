#pragma once
// Making a fake drive usable: one partition of its real capacity, a file
// system on it, and the proof that the result keeps what is written to it.
// Each step checks its own result; the run stops at the first that fails,
// and the drive is "fixed" only once the proof passed.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_system_kind.h"
#include "core/partition_plan.h"

namespace capsleuth {

/// The steps, in the order they run.
enum class FixStep : std::uint8_t { Table, Partition, FileSystem, Mount, Proof, Unmount };

/// What the drive holds once the run ends, for the user to know where it stands.
enum class DriveState : std::uint8_t {
  Erased,       // the probe's test sectors; no partition table
  Partitioned,  // the new table, nothing on the partition yet
  Formatted,    // the table and an empty file system, not proven
  Mounted,      // the file system is still mounted at the private mount point
  Fixed,        // proven
};

/// What the fix makes.
struct FixPlan {
  std::string disk_path;
  dev_t disk_device = 0;  // the device number checked at the start: every reopen must find it
  PartitionPlan partition;
  FsKind fs = FsKind::Vfat;
  std::string fs_label;
};

/// How each step went, in order; for the results file.
struct FixStepRecord {
  FixStep step = FixStep::Table;
  bool ok = false;
  std::string detail;  // what it made, or why it failed
};

struct FixOutcome {
  std::vector<FixStepRecord> steps;
  std::string partition_path;  // the new partition's device node, once known
  std::string mount_path;      // where it was mounted for the proof
  bool proven = false;         // the proof gave a GENUINE verdict
  std::optional<Error> error;  // the first step that failed
  DriveState left = DriveState::Erased;

  bool fixed() const { return proven && !error; }
};

/// The proof's answer: whether the file-level test found every byte intact.
struct ProofResult {
  bool genuine = false;
  std::string summary;  // what the test said, for the report
};

/// The steps' seams to the device and the system; the real ones are in
/// device_steps.h, tests hand in their own.
struct FixSystem {
  /// Writes the table, reads it back and has the kernel read it.
  std::function<Result<void>(const FixPlan& plan)> write_table;
  /// The device node of the new partition, once the system made it.
  std::function<Result<std::string>(const FixPlan& plan)> find_partition;
  std::function<Result<void>(const std::string& partition, const FixPlan& plan)> make_file_system;
  /// Mounts the partition where nobody else looks; the mount point.
  std::function<Result<std::string>(const std::string& partition, const FixPlan& plan)> mount;
  /// The file-level test on the mounted file system.
  std::function<Result<ProofResult>(const std::string& mount_path)> prove;
  std::function<Result<void>()> unmount;
};

/// The console's view of the steps; the fix prints nothing itself.
class FixEvents {
 public:
  virtual ~FixEvents() = default;
  virtual void step_started(FixStep /*step*/, const FixPlan& /*plan*/) {}
  virtual void step_done(const FixStepRecord& /*record*/) {}
  virtual void step_failed(const FixStepRecord& /*record*/, DriveState /*left*/) {}
};

/// Runs the steps of `plan` in order, each only when those before it worked.
/// A failed proof or a proof that does not pass still unmounts.
FixOutcome run_fix_steps(const FixPlan& plan, const FixSystem& system, FixEvents& events);

/// The step's name as the results file keys it: "table", "partition",
/// "file_system", "mount", "proof", "unmount".
std::string_view fix_step_key(FixStep step);

/// The drive state's key: "erased", "partitioned", "formatted", "mounted", "fixed".
std::string_view drive_state_key(DriveState state);

}  // namespace capsleuth
