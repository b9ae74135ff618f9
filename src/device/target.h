#pragma once
// Whether the file system under the test files may be filled: a drive, or
// memory (tmpfs), yes; the disk that holds the system, or a pseudo file system
// of the kernel, no. A mount that failed silently leaves the mount point a
// plain directory of the system disk, and a MAX run there would fill it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "device/drive.h"
#include "device/series.h"
#include "device/system_disk.h"

namespace capsleuth {

enum class TargetKind {
  Drive,         // anything else: the drive under test
  Memory,        // tmpfs: allowed (tests use it), but named as what it is
  SystemDisk,    // on a disk that holds the system: /, /usr, /var, /home, /boot, /srv, a home, swap
  Pseudo,        // proc, sysfs, devtmpfs, cgroup and their kin: no place for files
  SystemMemory,  // a tmpfs the system uses: /dev/shm, /run, /sys, /tmp itself
};

/// A place whose file system counts as the system disk.
struct SystemPlace {
  std::string path;
  dev_t dev = 0;
};

/// The places of system_place_paths() that exist, with their devices.
std::vector<SystemPlace> system_places();

/// What counts as the running system: its places' file systems, and the
/// block devices under them and under the swap areas.
struct RunningSystem {
  std::vector<SystemPlace> places;
  std::vector<SystemDevice> devices;
  SystemTree tree;
};

/// The running system as this machine shows it.
RunningSystem running_system();

/// Whether the memory file system mounted at `mount_point` is one the
/// system uses: /dev/shm, /run, /sys and what lies below them, and /tmp.
bool system_memory_place(std::string_view mount_point);

/// The kind of a file system from its type name (as the mount table spells
/// it, "" when unknown), its statfs magic and its device.
TargetKind kind_of_file_system(std::string_view fs_type, long magic, dev_t dev,
                               const std::vector<SystemPlace>& system);

/// The file system under the test files, as the run names it.
struct Target {
  TargetKind kind = TargetKind::Drive;
  DriveInfo drive;          // its mount: point, type and device
  std::string system_path;  // SystemDisk: the system place it holds
};

/// Examines the file system of the open directory `dir_fd`: the system disk
/// when its file system is a system place's or lies on a block device the
/// system stands on (a loop device's file is not followed). Never fails:
/// what cannot be found leaves the target a Drive.
Target examine_target(int dir_fd, const RunningSystem& system = running_system());

/// "on /media/usb (vfat, /dev/sdb1)", "on /tmp/t (tmpfs: memory, not a drive)",
/// "on / (ext4, /dev/sda2, the system disk)": where the files go.
std::string placement_text(const Target& target);

/// The refusal of a target that is the system disk or a pseudo file system,
/// naming the file system and its mount point and saying what to do; empty
/// for a target that may be tested.
std::string refusal_text(const Target& target, std::string_view dir);

/// Whether the series may be written where it stands: its directory, or,
/// when that is still to be made, its nearest existing ancestor. Returns the
/// line that says where the files go ("Files: DIR/t_1.dat ... on ..."). Fails
/// with InvalidInput and the refusal for a pseudo file system, for the system
/// disk unless `allow_system_disk`, and for a directory that would have to be
/// made on the system disk (a drive that is not mounted) in any case.
Result<std::string> check_series_target(const TestSeries& series, bool allow_system_disk);

}  // namespace capsleuth
