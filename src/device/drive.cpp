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
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

// Strings the kernel hands over for a drive are short; a longer one is cut.
constexpr std::size_t VALUE_LIMIT = 128;
// A sysfs attribute is at most a page; nothing beyond that is read.
constexpr std::size_t ATTRIBUTE_LIMIT = 4096;
// A mount table larger than this is read no further.
constexpr std::size_t MOUNTINFO_LIMIT = std::size_t{64} << 20;

// Up to `limit` bytes of a file; nullopt when it cannot be opened or read.
// O_NONBLOCK: a FIFO standing in a fake tree must not stall the run.
std::optional<std::string> read_text(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t got = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return text;
}

// The mount of device MAJ:MIN. Bind mounts share the device: the one of the
// whole file system (root "/") wins over a mounted subdirectory, and among
// equals the last line, the newest mount stacked on a point being listed last.
std::optional<MountLine> find_mount(const std::string& mountinfo, unsigned major_number,
                                    unsigned minor_number) {
  const std::optional<std::string> table = read_text(mountinfo, MOUNTINFO_LIMIT);
  if (!table) return std::nullopt;
  std::optional<MountLine> chosen;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::optional<MountLine> mount = parse_mount_line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!mount || mount->major != major_number || mount->minor != minor_number) continue;
    if (chosen && chosen->root == "/" && mount->root != "/") continue;
    chosen = std::move(mount);
  }
  return chosen;
}

// Cut to VALUE_LIMIT bytes, trimmed, control characters replaced and made
// valid UTF-8; nullopt when nothing is left.
std::optional<std::string> clean_value(std::string_view raw) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const std::size_t first = raw.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return std::nullopt;
  std::string value(raw.substr(first, VALUE_LIMIT));
  value.erase(value.find_last_not_of(SPACE) + 1);
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return lossy_utf8(value);
}

std::optional<std::string> attribute(const fs::path& dir, std::string_view name) {
  const std::optional<std::string> raw = read_text((dir / name).string(), ATTRIBUTE_LIMIT);
  return raw ? clean_value(*raw) : std::nullopt;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// True when `path` lies below `dir` (both canonical), `dir` itself excluded.
bool is_below(const fs::path& path, const fs::path& dir) {
  const auto [dir_end, path_end] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_end != path.end();
}

// The USB device a block device hangs from: the nearest directory above its
// `device` that has an idVendor, looked for no higher than <root>/devices.
// Only the nearest one counts: the hubs above it have serials of their own.
std::optional<fs::path> usb_device_of(const fs::path& device, const fs::path& sysfs_root) {
  std::error_code ec;
  fs::path bound = fs::canonical(sysfs_root / "devices", ec);
  if (ec) bound = fs::canonical(sysfs_root, ec);
  if (ec) return std::nullopt;
  for (fs::path dir = fs::canonical(device, ec); !ec && is_below(dir, bound); dir = dir.parent_path())
    if (present(dir / "idVendor")) return dir;
  return std::nullopt;
}

// The whole disk of block device MAJ:MIN in the tree at `sysfs_root`: the
// device's own directory, or its parent for a partition.
std::optional<fs::path> disk_of(const std::string& dev_numbers, const fs::path& sysfs_root) {
  std::error_code ec;
  const fs::path node = fs::canonical(sysfs_root / "dev" / "block" / dev_numbers, ec);
  if (ec) return std::nullopt;
  return present(node / "partition") ? node.parent_path() : node;
}

// Vendor and model from the SCSI layer (USB sticks, card readers) or the
// MMC card's name; the serial from the card or the NVMe controller, else
// from the USB device, which also stands in for a missing vendor or model.
void describe_disk(const fs::path& disk, const fs::path& sysfs_root, DriveInfo& info) {
  const fs::path device = disk / "device";
  info.vendor = attribute(device, "vendor");
  info.model = attribute(device, "model");
  if (!info.model) info.model = attribute(device, "name");
  info.serial = attribute(device, "serial");
  if (info.vendor && info.model && info.serial) return;
  const std::optional<fs::path> usb = usb_device_of(device, sysfs_root);
  if (!usb) return;
  if (!info.vendor) info.vendor = attribute(*usb, "manufacturer");
  if (!info.model) info.model = attribute(*usb, "product");
  if (!info.serial) info.serial = attribute(*usb, "serial");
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
  if (const std::optional<fs::path> disk = disk_of(info.dev_numbers, sysfs_root))
    describe_disk(*disk, sysfs_root, info);
  return info;
}

void drop_fuse_device_cache(const TestSeries& series) {
  constexpr long FUSE_MAGIC = 0x65735546;
  struct statfs fs {};
  struct stat st {};
  if (series.dir_fd.get() < 0 || ::fstatfs(series.dir_fd.get(), &fs) != 0 || fs.f_type != FUSE_MAGIC ||
      ::fstat(series.dir_fd.get(), &st) != 0)
    return;
  const DriveInfo drive = describe_drive(st.st_dev);
  if (drive.fs_type != "fuseblk" || !drive.device.starts_with('/')) return;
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
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool held_in_memory(int dir_fd) {
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace capsleuth
