/*
 * Finds out which mount and disk a directory lies on and how much room is left there. A path or an
 * open series is first turned into a device number, which describe_drive looks up in the mount
 * table and then in sysfs. A path that does not exist yet is answered for its nearest existing
 * ancestor. Where the series holds a directory descriptor, that is used instead of the path, so
 * the answer stays with the same directory even if its name changes.
 */
#include "device/drive.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "device/mountinfo.h"
#include "device/series.h"
#include "device/sysfs.h"
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

// A mount table larger than this is read no further.
constexpr std::size_t MOUNTINFO_LIMIT = std::size_t{64} << 20;

// The mount of device MAJ:MIN. Bind mounts share the device: the one of the
// whole file system (root "/") wins over a mounted subdirectory, and among
// equals the last line, the newest mount stacked on a point being listed last.
std::optional<MountLine> find_mount(const std::string& mountinfo, unsigned major_number,
                                    unsigned minor_number) {
  const std::optional<std::string> table = read_small_file(mountinfo, MOUNTINFO_LIMIT);
  if (!table) return std::nullopt;
  std::optional<MountLine> chosen;
  for (MountLine& mount : parse_mount_table(*table)) {
    if (mount.major != major_number || mount.minor != minor_number) continue;
    // With root "/" listed first and "/photos" later, the later line is skipped. A subdirectory
    // chosen first gives way to any later line of the device.
    if (chosen && chosen->root == "/" && mount.root != "/") continue;
    chosen = std::move(mount);
  }
  return chosen;
}

}  // namespace

DriveInfo describe_drive(dev_t dev, const std::string& mountinfo, const std::string& sysfs_root) {
  DriveInfo info;
  info.dev_numbers = fmt("{}:{}", major(dev), minor(dev));
  if (std::optional<MountLine> mount = find_mount(mountinfo, major(dev), minor(dev))) {
    info.mount_point = std::move(mount->mount_point);
    info.fs_type = std::move(mount->fs_type);
    info.device = std::move(mount->source);
  }
  if (const std::optional<fs::path> disk = disk_of(info.dev_numbers, sysfs_root)) {
    // The disk is named only when a mount matched. The vendor, model and serial below are filled
    // in even for an unmounted disk.
    if (!info.device.empty()) info.disk = disk_node(*disk);
    DiskStrings strings = describe_disk(*disk, sysfs_root);
    info.vendor = std::move(strings.vendor);
    info.model = std::move(strings.model);
    info.serial = std::move(strings.serial);
  }
  return info;
}

// The descriptor's file system type is checked first, so other file systems return before the
// mount table is read.
void drop_fuse_device_cache(const TestSeries& series) {
  constexpr long FUSE_MAGIC = 0x65735546;
  struct statfs fs {};
  struct stat st {};
  if (series.dir_fd.get() < 0 || ::fstatfs(series.dir_fd.get(), &fs) != 0 || fs.f_type != FUSE_MAGIC ||
      ::fstat(series.dir_fd.get(), &st) != 0)
    return;
  const DriveInfo drive = describe_drive(st.st_dev);
  // The magic number is the same for all FUSE file systems; only the type in the mount table tells
  // that a block device lies below. A source such as "host:/" is no path to open.
  if (drive.fs_type != "fuseblk" || !drive.device.starts_with('/')) return;
  // O_NONBLOCK keeps the open from waiting, should the name belong to something like a FIFO. What
  // was opened is then checked to be a block device through the same descriptor.
  const UniqueFd device(::open(drive.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat device_st {};
  if (device.get() < 0 || ::fstat(device.get(), &device_st) != 0 || !S_ISBLK(device_st.st_mode)) return;
  // Dirty pages stay cached: what the driver wrote goes to the device first.
  ::fdatasync(device.get());
  ::posix_fadvise(device.get(), 0, 0, POSIX_FADV_DONTNEED);
}

DriveInfo describe_drive_of(const std::string& path) {
  struct stat st {};
  const std::optional<std::string> existing = nearest_existing(path);
  return existing && ::stat(existing->c_str(), &st) == 0 ? describe_drive(st.st_dev) : DriveInfo{};
}

std::optional<std::uint64_t> free_space_of(const std::string& path) {
  struct statvfs fs {};
  const std::optional<std::string> existing = nearest_existing(path);
  if (!existing || ::statvfs(existing->c_str(), &fs) != 0) return std::nullopt;
  // The count is in units of f_frsize and is widened before multiplying, so the product is formed
  // in 64 bits: 1000 units of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

DriveInfo describe_drive_of(const TestSeries& series) {
  if (series.dir_fd.get() < 0) return describe_drive_of(series.dir);
  struct stat st {};
  return ::fstat(series.dir_fd.get(), &st) == 0 ? describe_drive(st.st_dev) : DriveInfo{};
}

std::optional<std::uint64_t> free_space_of(const TestSeries& series) {
  if (series.dir_fd.get() < 0) return free_space_of(series.dir);
  struct statvfs fs {};
  if (::fstatvfs(series.dir_fd.get(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool held_in_memory(int dir_fd) {
  struct statfs fs {};
  // When the type cannot be read, the directory is treated as having a device behind it.
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace capsleuth
