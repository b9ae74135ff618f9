#pragma once
// A file system mounted for one run alone, on a directory of its own.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_system_kind.h"
#include "device/find_program.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// How mount_privately goes about it; the defaults are the real system's.
struct PrivateMountOptions {
  /// Tries mount(2) with the kernel's driver first; false goes to FUSE at once.
  bool kernel_driver = true;
  /// Where FUSE programs are looked for after PATH.
  std::vector<std::string> program_dirs = SYSTEM_PROGRAM_DIRS;
  /// Where the directory is made, the first that takes it; none: /run, $TMPDIR, /tmp.
  std::vector<std::string> directory_parents{};
  /// The file systems the kernel has drivers for, loaded or as modules.
  std::string kernel_file_systems = "/proc/filesystems";
  std::string kernel_modules = "/lib/modules";
};

/// A file system mounted on a fresh 0700 directory, nosuid, nodev, noexec and
/// private (no other mount namespace sees it). Move-only; dropped while still
/// mounted, it unmounts and removes the directory.
class PrivateMount {
 public:
  PrivateMount(PrivateMount&& other) noexcept;
  PrivateMount& operator=(PrivateMount&& other) noexcept;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount();

  /// The mounted directory; empty once unmounted.
  const std::string& path() const { return path_; }
  /// True when a FUSE daemon serves the file system.
  bool through_fuse() const { return fuse_; }

  /// Syncs, unmounts (retrying for a few seconds while the file system is
  /// busy), waits for a FUSE daemon to let go of the partition and flushes
  /// what it wrote, then removes the directory. ResourceBusy when it stays
  /// busy, TimedOut when the daemon does not end; the directory is removed
  /// whenever nothing is mounted on it any more.
  Result<void> unmount();

 private:
  friend Result<PrivateMount> mount_privately(const std::string&, FsKind, const PrivateMountOptions&);
  PrivateMount() = default;

  std::string path_;       // the directory; empty when there is nothing to undo
  std::string partition_;  // the device mounted
  int layers_ = 0;         // mounts stacked on path_: the private bind, then the file system
  bool fuse_ = false;
  UniqueFd daemon_;  // a pidfd of the FUSE daemon, when it was found
};

/// Whether mount_privately could mount a file system of `kind`, asked before
/// anything is made: the kernel has a driver for it (loaded, or a module of
/// that name), or else its FUSE program is there and /dev/fuse exists.
/// NotFound naming what is missing (a FUSE program with its package).
Result<void> check_mountable(FsKind kind, const PrivateMountOptions& options = {});

/// Mounts the file system of `kind` on `partition_path` on a fresh directory
/// (under /run, else $TMPDIR, else /tmp), through the kernel's driver, or
/// through FUSE when the kernel has none (ENODEV): fusefat for vfat,
/// mount.exfat-fuse for exfat. Checked afterwards: the directory must be a
/// mount point on a device of its own, of the partition or of the FUSE
/// daemon. Fails with the reason (a missing FUSE program names its package;
/// one that fails is quoted) and leaves no directory behind.
Result<PrivateMount> mount_privately(const std::string& partition_path, FsKind kind,
                                     const PrivateMountOptions& options = {});

}  // namespace capsleuth
