#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace capsleuth {

/// The one seam to a block device's sectors: positioned reads and writes of
/// whole sectors. The real device is a whole disk opened with O_DIRECT and
/// O_EXCL; tests give one held in memory that can lie the way fakes do.
///
/// Offsets and lengths are multiples of sector_size(); buffers are aligned to
/// DEVICE_BUFFER_ALIGNMENT. A failed read or write names the failure
/// (InvalidData is never used here: what a sector holds is the caller's to judge).
/// Bytes [offset, offset + length) of a device.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  /// Bytes the device reports (BLKGETSIZE64): what it claims to hold.
  virtual std::uint64_t size() const = 0;
  /// The logical sector size (BLKSSZGET): 512 or 4096.
  virtual std::uint32_t sector_size() const = 0;
  virtual Result<void> read(std::uint64_t offset, std::span<std::byte> out) = 0;
  virtual Result<void> write(std::uint64_t offset, std::span<const std::byte> data) = 0;
  /// Asks the device to keep what was written (fdatasync).
  virtual Result<void> flush() = 0;
  /// Says which extents the next writes will touch, before a batch of them.
  /// A device that keeps an undo journal saves them all here with one sync
  /// instead of one a write; the others have nothing to do.
  virtual Result<void> will_write(std::span<const Extent> /*extents*/) { return {}; }
};

/// What O_DIRECT asks of a buffer's address on any device we meet.
inline constexpr std::size_t DEVICE_BUFFER_ALIGNMENT = 4096;

}  // namespace capsleuth
