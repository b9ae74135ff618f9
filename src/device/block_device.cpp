/*
 * Opens a block device for direct, exclusive use and transfers whole sectors to and from it.
 * open_block_device confirms that the opened descriptor is the expected device, then reads its
 * geometry and write protection and hands both to the BlockDevice. read and write check each
 * request against that geometry before any system call, then repeat the call until the full length
 * is done. Failures come back as error values.
 */
#include "device/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "device/in_flight.h"
#include "device/same_device.h"

namespace capsleuth {

namespace {

// Whether a request lies inside the device, in whole sectors.
bool well_formed(std::uint64_t offset, std::size_t length, std::uint64_t size, std::uint32_t sector) {
  // offset <= size is tested before the subtraction so that it cannot wrap, and offset + length,
  // which could overflow, is never formed. On a device of 1048576 bytes, offset 1048064 allows 512
  // bytes but not 1024.
  return offset % sector == 0 && length % sector == 0 && offset <= size && length <= size - offset;
}

Error device_error(std::string_view what, std::uint64_t offset, const Error& error) {
  // Copies the error so that only its text changes.
  Error e = error;
  e.text = fmt("{} at byte {}: {}", what, offset, error.text);
  return e;
}

}  // namespace

Result<void> BlockDevice::read(std::uint64_t offset, std::span<std::byte> out) {
  if (!well_formed(offset, out.size(), size_, sector_size_))
    return std::unexpected(
        make_error(ErrorKind::InvalidInput, fmt("read outside the device at byte {}", offset)));
  std::size_t done = 0;
  while (done < out.size()) {
    const RequestInFlight waiting;
    const ssize_t got =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call moved no data, so it is repeated with done unchanged.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(device_error("read", offset + done, os_error(errno)));
    // Without this return, a result of zero would repeat the same request forever.
    if (got == 0)
      return std::unexpected(device_error("read", offset + done,
                                          make_error(ErrorKind::UnexpectedEof, "the device ended early")));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> BlockDevice::write(std::uint64_t offset, std::span<const std::byte> data) {
  if (!well_formed(offset, data.size(), size_, sector_size_))
    return std::unexpected(
        make_error(ErrorKind::InvalidInput, fmt("write outside the device at byte {}", offset)));
  std::size_t done = 0;
  while (done < data.size()) {
    const RequestInFlight waiting;
    const ssize_t put =
        ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // Bytes before offset + done have already been accepted by then; a failed write is not undone.
    if (put < 0) return std::unexpected(device_error("write", offset + done, os_error(errno)));
    if (put == 0)
      return std::unexpected(
          device_error("write", offset + done, make_error(ErrorKind::WriteZero, "the device took nothing")));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Result<void> BlockDevice::flush() {
  const RequestInFlight waiting;
  while (::fdatasync(fd_.get()) != 0)
    if (errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<std::unique_ptr<BlockDevice>> open_block_device(const std::string& path, dev_t checked) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_DIRECT | O_EXCL | O_CLOEXEC));
  // Saved at once, because the calls below can overwrite errno.
  const int open_error = fd.get() < 0 ? errno : 0;
  bool read_only = false;
  if (open_error == EROFS || open_error == EACCES) {
    // Some drivers refuse a write-protected card at the open (EROFS), others
    // leave it to the writes: opened for reading, the kernel tells which.
    UniqueFd reading(::open(path.c_str(), O_RDONLY | O_DIRECT | O_EXCL | O_CLOEXEC));
    int ro = 0;
    // EROFS already says write-protected. EACCES can also mean missing permission, so the kernel
    // must confirm the read-only state; otherwise the first error is reported.
    if (reading.get() >= 0 &&
        (open_error == EROFS || (::ioctl(reading.get(), BLKROGET, &ro) == 0 && ro != 0))) {
      fd = std::move(reading);
      read_only = true;
    }
  }
  if (fd.get() < 0) {
    const int code = open_error;
    if (code == EBUSY)
      return std::unexpected(make_error(
          ErrorKind::ResourceBusy,
          fmt("{} is in use: a partition is mounted or another program holds it; unmount or close it first",
              path)));
    return std::unexpected(file_error("open", path, os_error(code)));
  }
  // Checked on the open descriptor, before the device is asked for its size or handed to a caller.
  if (const Result<void> same = check_same_device(fd.get(), path, checked); !same)
    return std::unexpected(same.error());
  int ro = 0;
  // If this query fails, the device counts as writable.
  if (!read_only && ::ioctl(fd.get(), BLKROGET, &ro) == 0) read_only = ro != 0;
  std::uint64_t size = 0;
  int sector = 0;
  if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0 || ::ioctl(fd.get(), BLKSSZGET, &sector) != 0)
    return std::unexpected(file_error("ask the size of", path, os_error(errno)));
  // sector <= 0 has to come first: a zero would divide by zero in the modulo, and a negative value
  // would turn into a huge unsigned one.
  if (sector <= 0 || size == 0 || size % static_cast<std::uint64_t>(sector) != 0)
    return std::unexpected(
        make_error(ErrorKind::InvalidData,
                   fmt("{} reports an unusable geometry: {} bytes in sectors of {}", path, size, sector)));
  return std::make_unique<BlockDevice>(std::move(fd), size, static_cast<std::uint32_t>(sector), read_only);
}

}  // namespace capsleuth
