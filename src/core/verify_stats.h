#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fraud_types.h"

namespace capsleuth {

/// What became of the blocks of a pass, class by class. The classes add up to
/// the pass's total blocks: intact + copies + corrupted + blank + foreign +
/// unreadable.
struct IntegrityCounts {
  /// Blocks read back exactly as written, each number counted once.
  std::uint64_t intact = 0;
  /// Intact blocks whose number had been read before: late data that landed on early addresses.
  std::uint64_t copies = 0;
  /// The run's blocks with changed bytes; `slightly_changed` of them with fewer than 8 changed bits.
  std::uint64_t corrupted = 0;
  std::uint64_t slightly_changed = 0;
  /// All zeros or all 0xFF: flash that was never written.
  std::uint64_t blank = 0;
  /// Another run's blocks, numbers never written, garbage.
  std::uint64_t foreign = 0;
  /// Blocks whose read failed.
  std::uint64_t unreadable = 0;
  /// Blocks the write phase planned but the drive refused (counted as lost, not read).
  std::uint64_t refused = 0;
  /// Blocks planned but not written because a sample had already proven a
  /// loss (--quick); counted as lost, not read.
  std::uint64_t unwritten = 0;
  /// Read position of the first block that is not intact.
  std::optional<std::uint64_t> first_damaged_at;

  /// Blocks read that are not intact.
  std::uint64_t damaged() const { return copies + corrupted + blank + foreign + unreadable; }
};

/// The record of a completed verification pass. unique + duplicate = total.
struct VerifyStats {
  /// Read position of the first block whose number had been read before.
  std::optional<std::uint64_t> first_duplicate_at;
  /// Bytes, when the classification could estimate the real capacity.
  std::optional<std::uint64_t> estimated_real_capacity;
  std::uint64_t total_blocks = 0;
  /// Distinct numbers read intact.
  std::uint64_t unique_blocks = 0;
  /// Every other block of the pass.
  std::uint64_t duplicate_blocks = 0;
  /// Percent: unique / total × 100, 0 when nothing was read. The report's
  /// one survival rate counts the refused and unwritten blocks as planned too.
  double survival_rate = 0.0;
  FraudLevel fraud_level = FraudLevel::Genuine;
  /// Absent when the survival rate is above 99.9.
  std::optional<FraudType> fraud_type;
  /// True when the files are verifiable (every byte checked); old-format
  /// files are checked by their headers only and get no integrity section.
  bool verifiable = false;
  IntegrityCounts integrity;
  /// The drive's whole size, for a run that did not test all of it (an
  /// explicit size, or a write phase cut short): a verdict says how much it covers.
  std::optional<std::uint64_t> untested_of;
  /// What the drive claims to hold: its file system's whole size, when known.
  std::optional<std::uint64_t> claimed_bytes;
  /// Bytes written before the first write the drive failed, when one failed.
  std::optional<std::uint64_t> failed_write_at{};
  /// The damage lies where the data was written, and nothing says the drive
  /// holds less than it claims: failing flash, not a capacity fake.
  bool damaged_in_place = false;
  /// Bytes of the drive's space that other programs took while the run
  /// wrote, when the drive filled up with them: the test was shortened.
  std::optional<std::uint64_t> taken_by_others{};
  /// The whole disk the drive's file system lies on ("/dev/sdb") and that
  /// file system's mount point; the disk is empty when it lies on none of
  /// its own. A capacity fraud's next steps name them.
  std::string disk{};
  std::string mount_point{};
};

}  // namespace capsleuth
