/*
 * Builds a loop device over a sparse image on a private tmpfs. The object owns the mount from the
 * start, so each early return unmounts it, and the open descriptor keeps the device attached.
 */
#include "support/scratch_disk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace capsleuth::testing {

std::unique_ptr<ScratchDisk> ScratchDisk::create(std::uint64_t bytes, std::string* why) {
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    *why = std::string("/dev/loop-control: ") + std::strerror(errno);
    return nullptr;
  }
  std::optional<TmpfsMount> tmpfs = TmpfsMount::create(bytes + (1 << 20), why);
  if (!tmpfs) return nullptr;
  std::unique_ptr<ScratchDisk> disk(new ScratchDisk(std::move(*tmpfs)));
  const std::string image = disk->tmpfs_ / "disk.img";
  const int file = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Extending the empty file leaves a hole, which reads as zeros.
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(bytes)) != 0) {
    *why = image + ": " + std::strerror(errno);
    if (file >= 0) ::close(file);
    return nullptr;
  }
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  // Another process may take the free number first: then ask again.
  for (int attempt = 0; attempt < 20 && control >= 0 && disk->fd_ < 0; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // Binding fails if another process took the number meanwhile; the loop then asks for a new
    // one, up to 20 times.
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      disk->fd_ = fd;
      disk->device_ = device;
    } else {
      *why = device + ": " + std::strerror(errno);
      ::close(fd);
    }
  }
  // The loop driver holds its own reference to the image, so both descriptors can go.
  if (control >= 0) ::close(control);
  ::close(file);
  if (disk->fd_ < 0) return nullptr;
  return disk;
}

ScratchDisk::~ScratchDisk() {
  // Runs before the member tmpfs_ is destroyed, so the image is released ahead of the unmount; fd_
  // is still -1 if create() gave up.
  if (fd_ >= 0) {
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
  }
}

}  // namespace capsleuth::testing
