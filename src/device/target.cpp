#include "device/target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/naming.h"
#include "core/text.h"
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

// Kernel file systems that are no place for test files, by the mount table's name.
constexpr std::array<std::string_view, 22> PSEUDO_TYPES = {
    "proc",       "sysfs",       "devtmpfs", "devpts",   "cgroup",     "cgroup2",  "debugfs",   "tracefs",
    "securityfs", "pstore",      "bpf",      "configfs", "fusectl",    "mqueue",   "hugetlbfs", "ramfs",
    "efivarfs",   "binfmt_misc", "nsfs",     "autofs",   "rpc_pipefs", "selinuxfs"};

// The same by statfs magic, for when the mount table cannot be read.
constexpr std::array<long, 17> PSEUDO_MAGICS = {PROC_SUPER_MAGIC,
                                                SYSFS_MAGIC,
                                                DEVPTS_SUPER_MAGIC,
                                                CGROUP_SUPER_MAGIC,
                                                CGROUP2_SUPER_MAGIC,
                                                DEBUGFS_MAGIC,
                                                TRACEFS_MAGIC,
                                                SECURITYFS_MAGIC,
                                                PSTOREFS_MAGIC,
                                                BPF_FS_MAGIC,
                                                0x62656570 /* configfs */,
                                                0x65735543 /* fusectl */,
                                                0x19800202 /* mqueue */,
                                                HUGETLBFS_MAGIC,
                                                RAMFS_MAGIC,
                                                EFIVARFS_MAGIC,
                                                NSFS_MAGIC};

}  // namespace

std::vector<SystemPlace> system_places() {
  std::vector<SystemPlace> places;
  for (const std::string& path : system_place_paths()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) places.push_back(SystemPlace{path, st.st_dev});
  }
  return places;
}

RunningSystem running_system() {
  RunningSystem system;
  system.places = system_places();
  system.devices = system_devices(system_place_paths(), system.tree);
  return system;
}

bool system_memory_place(std::string_view mount_point) {
  const auto at_or_below = [&](std::string_view dir) {
    return mount_point == dir || (mount_point.starts_with(dir) && mount_point[dir.size()] == '/');
  };
  return mount_point == "/tmp" || at_or_below("/dev/shm") || at_or_below("/run") || at_or_below("/sys");
}

TargetKind kind_of_file_system(std::string_view fs_type, long magic, dev_t dev,
                               const std::vector<SystemPlace>& system) {
  if (std::ranges::find(PSEUDO_TYPES, fs_type) != PSEUDO_TYPES.end() || fs_type.starts_with("cgroup"))
    return TargetKind::Pseudo;
  if (fs_type.empty() && std::ranges::find(PSEUDO_MAGICS, magic) != PSEUDO_MAGICS.end())
    return TargetKind::Pseudo;
  if (std::ranges::any_of(system, [&](const SystemPlace& p) { return p.dev == dev; }))
    return TargetKind::SystemDisk;
  if (fs_type == "tmpfs" || (fs_type.empty() && magic == TMPFS_MAGIC)) return TargetKind::Memory;
  return TargetKind::Drive;
}

Target examine_target(int dir_fd, const RunningSystem& system) {
  Target target;
  struct stat st {};
  struct statfs fs {};
  if (::fstat(dir_fd, &st) != 0 || ::fstatfs(dir_fd, &fs) != 0) return target;
  target.drive = describe_drive(st.st_dev);
  target.kind =
      kind_of_file_system(target.drive.fs_type, static_cast<long>(fs.f_type), st.st_dev, system.places);
  if (target.kind == TargetKind::SystemDisk) {
    const auto place = std::ranges::find(system.places, st.st_dev, &SystemPlace::dev);
    target.system_path = place->path;
  } else if (target.kind == TargetKind::Memory) {
    if (system_memory_place(target.drive.mount_point)) target.kind = TargetKind::SystemMemory;
  } else if (target.kind == TargetKind::Drive) {
    const std::vector<dev_t> below = file_system_devices(st.st_dev, system.tree, ThroughLoops::no);
    if (const SystemDevice* held = find_system_device(below, system.devices)) {
      target.kind = TargetKind::SystemDisk;
      target.system_path = held->place;
    }
  }
  return target;
}

std::string placement_text(const Target& target) {
  const DriveInfo& d = target.drive;
  const std::string point = d.mount_point.empty() ? "an unknown mount" : printable(d.mount_point);
  std::string what = d.fs_type.empty() ? "unknown file system" : d.fs_type;
  switch (target.kind) {
    case TargetKind::Memory:
    case TargetKind::SystemMemory: what += ": memory, not a drive"; break;
    case TargetKind::SystemDisk:
      if (!d.device.empty()) what += ", " + printable(d.device);
      what += ", the system disk";
      break;
    case TargetKind::Drive:
    case TargetKind::Pseudo:
      if (!d.device.empty() && d.device != d.fs_type) what += ", " + printable(d.device);
      break;
  }
  return fmt("on {} ({})", point, what);
}

std::string refusal_text(const Target& target, std::string_view dir) {
  const DriveInfo& d = target.drive;
  const std::string shown = printable(dir);
  const std::string point = d.mount_point.empty() ? "an unknown mount" : printable(d.mount_point);
  const std::string type = d.fs_type.empty() ? "a file system" : d.fs_type;
  switch (target.kind) {
    case TargetKind::SystemDisk:
      return fmt(
          "{} is on the system disk ({}{} mounted at {}, which holds {}): is the drive mounted? Give its "
          "mount point, e.g. /media/USER/LABEL (--allow-system-disk tests this file system anyway)",
          shown, type, d.device.empty() ? "" : " on " + printable(d.device), point,
          printable(target.system_path));
    case TargetKind::Pseudo:
      return fmt(
          "{} is on {} mounted at {}, a file system of the kernel, not a drive: is the drive mounted? "
          "Give its mount point, e.g. /media/USER/LABEL",
          shown, type, point);
    case TargetKind::SystemMemory:
      return fmt(
          "{} is on {} mounted at {}, memory the system uses, not a drive: is the drive mounted? Give its "
          "mount point, e.g. /media/USER/LABEL",
          shown, type, point);
    case TargetKind::Drive:
    case TargetKind::Memory: return "";
  }
  return "";
}

Result<std::string> check_series_target(const TestSeries& series, bool allow_system_disk) {
  const bool missing = series.dir_fd.get() < 0;
  const std::string& where = missing ? series.anchor : series.dir;
  const UniqueFd opened(missing ? ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  const int fd = missing ? opened.get() : series.dir_fd.get();
  if (fd < 0) return fail(file_error("open directory", printable(where), last_os_error()));
  const Target target = examine_target(fd);
  if (missing && target.kind == TargetKind::SystemDisk) {
    return fail(make_error(ErrorKind::InvalidInput,
                           fmt("{} does not exist: is the drive mounted? Give its mount point, e.g. "
                               "/media/USER/LABEL",
                               printable(series.dir))));
  }
  if (target.kind == TargetKind::Pseudo || target.kind == TargetKind::SystemMemory ||
      (target.kind == TargetKind::SystemDisk && !allow_system_disk))
    return fail(make_error(ErrorKind::InvalidInput, refusal_text(target, series.dir)));
  return fmt("Files: {} ... {}", printable(test_file_name(series.file_path, 1)), placement_text(target));
}

}  // namespace capsleuth
