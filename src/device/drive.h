#pragma once
// What the kernel tells about the drive under a directory: the mount it lives
// on (from the mount table) and, where the block layer offers them, the
// drive's vendor, model and serial. Best effort: what cannot be found is left out.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace capsleuth {

struct TestSeries;

/// The mount and the drive under a directory.
struct DriveInfo {
  /// The mount point, the file system type and the source ("/dev/sdb1") of
  /// the mount whose device is the directory's; empty when none matches. Of
  /// bind mounts sharing the device, the whole file system's (root "/") wins,
  /// then the one listed last (the newest).
  std::string mount_point;
  std::string fs_type;
  std::string device;
  /// The device number, "MAJ:MIN".
  std::string dev_numbers;
  /// From the block device (the whole disk for a partition): absent when the kernel has none.
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  /// The whole disk the file system lies on ("/dev/sdb" for "/dev/sdb1"),
  /// from sysfs: absent when no mount matches, for a file system on no
  /// block device (tmpfs, FUSE, a btrfs volume's own numbers) and for a
  /// mapped one (LVM, encryption, RAID).
  std::optional<std::string> disk{};
};

/// Describes the drive of device number `dev` from `mountinfo` (a file in
/// the format of /proc/self/mountinfo) and the sysfs tree at `sysfs_root`.
/// Never fails: fields it cannot find stay empty or absent.
DriveInfo describe_drive(dev_t dev, const std::string& mountinfo = "/proc/self/mountinfo",
                         const std::string& sysfs_root = "/sys");

/// The same for the file system holding `path` (or its nearest existing ancestor).
DriveInfo describe_drive_of(const std::string& path);

/// The same for the series' directory, through the descriptor it holds (by
/// path while the directory is still to be made).
DriveInfo describe_drive_of(const TestSeries& series);

/// A file system in user space on a block device (fuseblk, such as exFAT or
/// NTFS through FUSE) reads that device through its page cache: what the
/// flash lost would come back from memory. Flushes the device's cached
/// pages and forgets them, so the next reads of the series reach the flash.
/// Reads and syncs only; needs the right to open the device (root). Nothing
/// for any other file system.
void drop_fuse_device_cache(const TestSeries& series);

/// Bytes free for an unprivileged writer on the file system holding `path`
/// (or its nearest existing ancestor); none when it cannot be measured.
std::optional<std::uint64_t> free_space_of(const std::string& path);

/// The same for the series' directory, through the descriptor it holds.
std::optional<std::uint64_t> free_space_of(const TestSeries& series);

/// Whether the file system of the open directory `dir_fd` keeps its files in
/// memory (tmpfs, ramfs): no device behind it, so the order of reads does not
/// matter to it.
bool held_in_memory(int dir_fd);

}  // namespace capsleuth
