#include "device/private_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "core/text.h"
#include "device/fuse_daemon.h"
#include "device/mountinfo.h"
#include "device/spawn.h"

namespace capsleuth {

namespace {

constexpr int BUSY_TRIES = 50;  // a tenth of a second apart
constexpr auto BUSY_PAUSE = std::chrono::milliseconds(100);
constexpr auto DAEMON_LIMIT = std::chrono::seconds(10);

// A fresh 0700 directory in the first of `parents` that takes one (under
// /run, else $TMPDIR, else /tmp, when none are given), as a canonical path.
Result<std::string> make_private_dir(std::vector<std::string> parents) {
  if (parents.empty()) {
    parents.emplace_back("/run");
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') parents.emplace_back(tmp);
    parents.emplace_back("/tmp");
  }
  Error last;
  for (const std::string& parent : parents) {
    std::string dir = parent + "/capsleuth-fs-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      last = file_error("create a directory in", parent, last_os_error());
      continue;
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
      last = file_error("resolve", dir, last_os_error());
      ::rmdir(dir.c_str());
      continue;
    }
    std::string canonical(real);
    std::free(real);
    return canonical;
  }
  return fail(last);
}

// The mount on top at `dir` in this process's mount table.
std::optional<MountLine> top_mount(const std::string& dir) {
  std::ifstream table("/proc/self/mountinfo");
  std::optional<MountLine> top;
  for (std::string line; std::getline(table, line);) {
    std::optional<MountLine> mount = parse_mount_line(line);
    if (mount && mount->mount_point == dir) top = std::move(mount);
  }
  return top;
}

std::optional<dev_t> device_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::string parent_of(const std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

Error mount_error(const std::string& partition, FsKind kind, const std::string& dir, std::string_view text) {
  return make_error(ErrorKind::Other, "Failed to mount " + partition + " (" + std::string(fs_name(kind)) +
                                          ") on " + dir + ": " + std::string(text));
}

struct FuseProgram {
  std::string_view name;
  std::string_view package;
};

// Runs the FUSE program, which returns once the file system is mounted and its
// daemon has gone to the background. The mount flags asked for here are set
// again afterwards: not every program passes them on.
FuseProgram fuse_program(FsKind kind) {
  return kind == FsKind::Vfat ? FuseProgram{"fusefat", "fusefat"}
                              : FuseProgram{"mount.exfat-fuse", "exfat-fuse"};
}

// Whether the kernel has a driver for `name`: /proc/filesystems lists the
// loaded ones, each name after a tab; modules.dep of the running kernel
// names the ones it could load.
bool kernel_has_driver(std::string_view name, const PrivateMountOptions& options) {
  std::ifstream listed(options.kernel_file_systems);
  for (std::string line; std::getline(listed, line);)
    if (line.substr(line.find('\t') + 1) == name) return true;
  utsname system{};
  if (::uname(&system) != 0) return false;
  std::ifstream modules(options.kernel_modules + "/" + system.release + "/modules.dep");
  const std::string file = "/" + std::string(name) + ".ko";
  for (std::string line; std::getline(modules, line);) {
    const std::string_view module = std::string_view(line).substr(0, line.find(':'));
    if (module.ends_with(file) || module.find(file + ".") != std::string_view::npos) return true;
  }
  return false;
}

Result<void> mount_through_fuse(const std::string& partition, FsKind kind, const std::string& dir,
                                const PrivateMountOptions& options) {
  const FuseProgram fuse = fuse_program(kind);
  const Result<std::string> program = require_program(fuse.name, fuse.package, options.program_dirs);
  if (!program) return fail(program.error());
  const std::string flags = kind == FsKind::Vfat ? "rw+,nosuid,nodev,noexec" : "nosuid,nodev,noexec";
  const Result<ProgramExit> ran = run_collecting_stderr({*program, "-o", flags, partition, dir});
  if (!ran)
    return fail(file_error(std::string("run ") + std::string(fuse.name) + " on", partition, ran.error()));
  if (ran->succeeded()) return {};
  std::string text =
      std::string(fuse.name) + (ran->signal != 0 ? " was killed by signal " + std::to_string(ran->signal)
                                                 : " ended with status " + std::to_string(ran->status));
  if (const std::string_view why = last_line(ran->stderr_text); !why.empty()) text += ": " + std::string(why);
  return fail(mount_error(partition, kind, dir, text));
}

// Whether the directory is now a mount point of the partition: the mount on
// top names it as its source (the kernel's driver), or is a FUSE mount; and
// either way the directory is on a device other than its parent's.
bool mounted_as_asked(const std::string& dir, const std::string& partition, bool fuse) {
  const std::optional<MountLine> top = top_mount(dir);
  const std::optional<dev_t> own = device_of(dir);
  const std::optional<dev_t> parent = device_of(parent_of(dir));
  if (!top || !own || !parent || *own == *parent) return false;
  return fuse ? top->fs_type.starts_with("fuse") : top->source == partition;
}

// umount2, retried while the file system is busy; the errno of the last try, 0 when it went.
int unmount_retrying(const std::string& dir) {
  for (int attempt = 1;; ++attempt) {
    if (::umount2(dir.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
    const int code = errno;
    if (code != EBUSY || attempt == BUSY_TRIES) return code;
    std::this_thread::sleep_for(BUSY_PAUSE);
  }
}

}  // namespace

PrivateMount::PrivateMount(PrivateMount&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      partition_(std::move(other.partition_)),
      layers_(std::exchange(other.layers_, 0)),
      fuse_(other.fuse_),
      daemon_(std::move(other.daemon_)) {}

PrivateMount& PrivateMount::operator=(PrivateMount&& other) noexcept {
  if (this != &other) {
    const PrivateMount dropped(std::move(*this));  // unmounts what this held
    path_ = std::exchange(other.path_, {});
    partition_ = std::move(other.partition_);
    layers_ = std::exchange(other.layers_, 0);
    fuse_ = other.fuse_;
    daemon_ = std::move(other.daemon_);
  }
  return *this;
}

PrivateMount::~PrivateMount() {
  if (path_.empty()) return;
  if (unmount()) return;
  // Nothing is left mounted on a directory that goes: what stays busy is detached.
  for (; layers_ > 0; --layers_) ::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  ::rmdir(path_.c_str());
}

Result<void> PrivateMount::unmount() {
  if (path_.empty()) return {};
  Result<void> outcome;
  if (layers_ == 2) {
    if (const UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
      ::syncfs(dir.get());  // closed again before the unmount, which it would keep busy
    // EINVAL: not mounted any more (unmounted by hand, or its daemon's end
    // took it); ENOENT: the directory went with it. Either way it is gone.
    if (const int code = unmount_retrying(path_); code != 0 && code != EINVAL && code != ENOENT)
      return fail(file_error("unmount", path_, os_error(code)));
    layers_ = 1;
    if (fuse_) {
      if (daemon_.get() >= 0 && !wait_for_process_end(daemon_, DAEMON_LIMIT))
        outcome = fail(make_error(ErrorKind::TimedOut, "The FUSE daemon of " + partition_ + " did not end"));
      daemon_ = UniqueFd();
      // The daemon wrote through the page cache of the partition: out to the drive with it.
      const UniqueFd device(::open(partition_.c_str(), O_RDONLY | O_CLOEXEC));
      if (device.get() >= 0) ::fsync(device.get());
    }
  }
  if (layers_ == 1) {
    // EINVAL: the bind went already, with a daemon that unmounted by itself.
    if (::umount2(path_.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT)
      return fail(file_error("unmount", path_, last_os_error()));
    layers_ = 0;
  }
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT)
    return fail(file_error("remove", path_, last_os_error()));
  path_.clear();
  return outcome;
}

Result<void> check_mountable(FsKind kind, const PrivateMountOptions& options) {
  if (options.kernel_driver && kernel_has_driver(fs_name(kind), options)) return {};
  if (kind == FsKind::Ext4)
    return fail(
        make_error(ErrorKind::NotFound, "the kernel has no ext4 driver, and ext4 has no FUSE driver here"));
  const FuseProgram fuse = fuse_program(kind);
  const Result<std::string> program = require_program(fuse.name, fuse.package, options.program_dirs);
  if (!program) return fail(program.error());
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return fail(make_error(ErrorKind::NotFound,
                           fmt("the kernel has no {} driver and /dev/fuse cannot be used for {}: {}",
                               fs_name(kind), fuse.name, errno_description(errno))));
  return {};
}

Result<PrivateMount> mount_privately(const std::string& partition_path, FsKind kind,
                                     const PrivateMountOptions& options) {
  struct stat partition {};
  if (::stat(partition_path.c_str(), &partition) != 0)
    return fail(file_error("find", partition_path, last_os_error()));
  Result<std::string> dir = make_private_dir(options.directory_parents);
  if (!dir) return fail(dir.error());
  PrivateMount mount;  // from here on, dropping it undoes what is done
  mount.path_ = *dir;
  mount.partition_ = partition_path;

  // The directory bound on itself and made private first: the file system
  // mounted on it is private from its first moment, never copied to the
  // peers of a shared parent.
  if (::mount(dir->c_str(), dir->c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail(file_error("bind", *dir, last_os_error()));
  mount.layers_ = 1;
  if (::mount(nullptr, dir->c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
    return fail(file_error("make private", *dir, last_os_error()));

  const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  const std::string type(fs_name(kind));
  bool through_kernel = false;
  if (options.kernel_driver) {
    if (::mount(partition_path.c_str(), dir->c_str(), type.c_str(), flags, nullptr) == 0) {
      through_kernel = true;
    } else if (errno != ENODEV || kind == FsKind::Ext4) {
      return fail(mount_error(partition_path, kind, *dir, errno_description(errno)));
    }
  } else if (kind == FsKind::Ext4) {
    return fail(mount_error(partition_path, kind, *dir, "ext4 has no FUSE driver here"));
  }
  if (!through_kernel) {
    const Result<void> mounted = mount_through_fuse(partition_path, kind, *dir, options);
    // Undone whenever something came to be mounted there, even by a program that then failed.
    if (mounted_as_asked(*dir, partition_path, true)) mount.layers_ = 2;
    mount.fuse_ = true;
    if (!mounted) return fail(mounted.error());
    if (mount.layers_ == 2) {
      if (::mount(nullptr, dir->c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0)
        return fail(file_error("set nosuid, nodev and noexec on", *dir, last_os_error()));
      if (Result<UniqueFd> daemon = find_fuse_daemon(partition_path)) mount.daemon_ = std::move(*daemon);
    }
  } else {
    mount.layers_ = 2;
  }
  if (!mounted_as_asked(*dir, partition_path, mount.fuse_))
    return fail(mount_error(partition_path, kind, *dir, "the directory is no mount point of it afterwards"));
  return mount;
}

}  // namespace capsleuth
