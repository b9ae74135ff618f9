#pragma once
// The drive under test as a raw block device: the real side of the sector seam.

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "device/sector_device.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// A whole disk opened for reading and writing with O_DIRECT (no page cache
/// between the probe and the flash) and O_EXCL (the kernel refuses while a
/// partition is mounted or another program holds it exclusively).
class BlockDevice final : public SectorDevice {
 public:
  BlockDevice(UniqueFd fd, std::uint64_t size, std::uint32_t sector_size, bool read_only = false)
      : fd_(std::move(fd)), size_(size), sector_size_(sector_size), read_only_(read_only) {}
  std::uint64_t size() const override { return size_; }
  /// The kernel takes no write to it (BLKROGET): a lock switch, flash gone
  /// read-only, `blockdev --setro`. Then it is open for reading only.
  bool read_only() const { return read_only_; }
  std::uint32_t sector_size() const override { return sector_size_; }
  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override;
  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> flush() override;

 private:
  UniqueFd fd_;
  std::uint64_t size_;
  std::uint32_t sector_size_;
  bool read_only_;
};

/// Opens the block device at `path`, which must still be the device `checked`
/// (check_same_device); ResourceBusy ("… is in use …") when the
/// kernel refuses the exclusive open, the size and sector size from
/// BLKGETSIZE64 and BLKSSZGET. A device the kernel says is read-only, or
/// whose open for writing it refuses with EROFS, is opened for reading only.
Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path, dev_t checked);

}  // namespace capsleuth
