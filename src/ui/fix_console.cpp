/*
 * Puts the progress of a drive fix into words: what a step is about to do, what it made, and why
 * it failed. The event methods print in the style they were built with and keep no record of
 * earlier steps, so a line depends just on the step, plan or record handed in. A failure line
 * gives the step and its reason; drive_state_text words where the drive was left, separately, from
 * the state and the same plan.
 */
#include "ui/fix_console.h"

#include "core/units.h"
#include "ui/message.h"

namespace capsleuth {

namespace {

// Worded as the subject of a sentence: step_failed puts " failed: " and the reason behind it, as
// in "The mount failed: ...".
std::string_view step_name(FixStep step) {
  switch (step) {
    case FixStep::Table: return "The partition table";
    case FixStep::Partition: return "The new partition";
    case FixStep::FileSystem: return "The file system";
    case FixStep::Mount: return "The mount";
    case FixStep::Proof: return "The proof";
    case FixStep::Unmount: return "The unmount";
  }
  return "A step";
}

}  // namespace

std::string drive_state_text(DriveState left, const FixPlan& plan, const std::string& mount_path) {
  const PartitionPlan& p = plan.partition;
  switch (left) {
    case DriveState::Erased:
      // first + count is the sector just past the planned partition: with first 2048 and count
      // 1000 it spans 2048 to 3047, and the text says 3048.
      return fmt(
          "erased, with no partition table: run the fix again, or make one partition that ends before "
          "sector {}",
          p.first + p.count);
    case DriveState::Partitioned: return "with the new partition table and no file system";
    case DriveState::Formatted:
      return "with the new partition and a file system that is not proven: do not trust it";
    case DriveState::Mounted:
      return fmt("with the new file system still mounted at {}: unmount it with: sudo umount {}",
                 printable(mount_path), printable(mount_path));
    case DriveState::Fixed: return "fixed";
  }
  return "in an unknown state";
}

// Partition, Mount and Unmount print nothing at their start; their line comes from step_done or
// step_failed.
void ConsoleFixEvents::step_started(FixStep step, const FixPlan& plan) {
  const PartitionPlan& p = plan.partition;
  const double bytes = static_cast<double>(partition_bytes(p));
  switch (step) {
    case FixStep::Table:
      // The last sector named here belongs to the partition, hence the minus one, unlike the
      // sector drive_state_text names.
      say(style_, {.lead = "\n", .mark = Tag::Fixing},
          " Writing a new partition table ({}): one partition of {:.2f} GB, sectors {} to {}\n",
          label_name(p.label), bytes_to_gb(bytes), p.first, p.first + p.count - 1);
      return;
    case FixStep::FileSystem:
      if (plan.fs_label.empty())
        say(style_, {.mark = Tag::Fixing}, " Making the file system on it: {}\n", fs_name(plan.fs));
      else
        say(style_, {.mark = Tag::Fixing}, " Making the file system on it: {}, labelled \"{}\"\n",
            fs_name(plan.fs), printable(plan.fs_label));
      return;
    case FixStep::Proof:
      say(style_, {.mark = Tag::Fixing},
          " Proving it: the full write and read test on the new file system\n\n");
      return;
    case FixStep::Partition:
    case FixStep::Mount:
    case FixStep::Unmount: return;
  }
}

void ConsoleFixEvents::step_done(const FixStepRecord& record) {
  switch (record.step) {
    case FixStep::Table:
      say(style_, {.mark = Tag::Ok}, " The table reads back as written, and the kernel has read it\n");
      return;
    case FixStep::Partition:
      say(style_, {.mark = Tag::Ok}, " New partition: {}\n", printable(record.detail));
      return;
    case FixStep::FileSystem: say(style_, {.mark = Tag::Ok}, " File system made\n"); return;
    case FixStep::Mount:
      say(style_, {.mark = Tag::Ok}, " Mounted for the proof at {}\n", printable(record.detail));
      return;
    case FixStep::Proof:
      say(style_, {.lead = "\n", .mark = Tag::Ok}, " The new partition kept every byte written to it\n");
      return;
    case FixStep::Unmount: say(style_, {.mark = Tag::Ok}, " Unmounted\n"); return;
  }
}

void ConsoleFixEvents::step_failed(const FixStepRecord& record, DriveState /*left*/) {
  say(style_, {.lead = "\n", .mark = Tag::Cross}, " {} failed: {}\n", step_name(record.step),
      printable(record.detail));
}

}  // namespace capsleuth
