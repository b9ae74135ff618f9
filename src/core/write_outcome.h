#pragma once

#include <cstdint>
#include <optional>

#include "core/profile.h"

namespace capsleuth {

/// What the write phase did, as far as it got (also when it failed): the
/// facts the read-back judges the drive by, and the run's results record.
struct WriteOutcome {
  /// Bytes that stand in the test files left behind.
  std::uint64_t bytes = 0;
  /// Blocks the phase planned but the drive refused to take.
  std::uint64_t refused_blocks = 0;
  /// Every block planned was written, without an interrupt.
  bool complete = false;
  /// Blocks planned but not written because a sample had already proven a loss (--quick).
  std::uint64_t unwritten_blocks = 0;
  /// Set when a sample read back while writing proved that the drive lost
  /// data: the bytes written by then.
  std::optional<std::uint64_t> loss_proven_at;
  /// The file system's whole size, when the phase could measure it, and
  /// whether the run tested all the drive took (a complete MAX run).
  std::optional<std::uint64_t> drive_bytes;
  bool whole_drive = false;
  /// Bytes written before the first write the drive failed (an I/O error or
  /// any other failure than a full drive): such a drive is never GENUINE.
  std::optional<std::uint64_t> failed_write_at{};
  /// Bytes of the drive's space that other programs took while the phase
  /// wrote, when the drive filled up with them: the test was shortened, and
  /// what they took is not held against the drive.
  std::optional<std::uint64_t> taken_by_others{};
  /// How fast the phase went, stretch by stretch.
  PhaseProfile profile;
};

}  // namespace capsleuth
