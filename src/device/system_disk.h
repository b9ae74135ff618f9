#pragma once
// The block devices that hold the running system: from each system place
// (/, /usr, /var, /home, /boot, /srv, the user's home) and each active swap
// down through partitions, device-mapper (LVM, LUKS), md RAID, btrfs' devices
// and loop devices over files to the whole disks. The system's tables are
// parameters, so that tests can hand in a fake system.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace capsleuth {

/// What stat(2) tells of a path: the device of its file system and, for a
/// block device node, the device it stands for.
struct PathDevice {
  dev_t dev = 0;
  dev_t rdev = 0;
  bool block = false;
};

/// stat(2) of the real system; nullopt when the path cannot be looked at.
std::optional<PathDevice> stat_path_device(const std::string& path);

/// Where the walk reads the system; the defaults are the real one's.
struct SystemTree {
  std::filesystem::path sysfs_root = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
  std::function<std::optional<PathDevice>(const std::string& path)> stat_path = stat_path_device;
};

/// Whether the walk goes on from a loop device to the disk of its backing
/// file. The system's walk does (a live system's root in an image file); a
/// drive under test does not: an image on the system disk is a fine drive.
enum class ThroughLoops { yes, no };

/// The block devices under the block device `rdev`, itself first: its whole
/// disk when it is a partition, what device-mapper or md built it from, the
/// disk of a loop device's file, all the way down. Empty when the kernel
/// does not describe `rdev`.
std::vector<dev_t> block_devices_below(dev_t rdev, const SystemTree& tree, ThroughLoops loops);

/// The block devices under the file system of device `fs_dev` (a file's
/// st_dev): the device itself when it is a block device; for a file system
/// on no block device of its own (btrfs) the device its mount names, and
/// every other device of the same btrfs. Empty for memory and the kernel's
/// own file systems.
std::vector<dev_t> file_system_devices(dev_t fs_dev, const SystemTree& tree, ThroughLoops loops);

/// The places whose disks hold the system: /, /usr, /var, /home, /boot, /srv,
/// $HOME, the home of this user and of the user who ran sudo; as named, not
/// checked for existence.
std::vector<std::string> system_place_paths();

/// A block device the running system stands on, and the first place (a
/// path, or "swap PATH") found on it.
struct SystemDevice {
  dev_t device = 0;
  std::string place;
};

/// Every block device under `places` and under the active swap areas, each once.
std::vector<SystemDevice> system_devices(const std::vector<std::string>& places, const SystemTree& tree = {});

/// The first of `devices` that the system stands on; nullptr when none.
const SystemDevice* find_system_device(const std::vector<dev_t>& devices,
                                       const std::vector<SystemDevice>& system);

}  // namespace capsleuth
