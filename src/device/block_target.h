#pragma once
// Deciding whether a block device may be probed: the whole disk, not in use,
// not the system's own, removable (or the user said so), and the user root.
// Every refusal says what to do instead.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "device/system_disk.h"

namespace capsleuth {

/// A whole disk that passed the checks, with what the kernel tells of it.
struct BlockTarget {
  std::string path;         // as the user gave it: "/dev/sdb"
  std::string name;         // the kernel's name: "sdb"
  std::string dev_numbers;  // "8:16"
  bool loop = false;        // a loop device (allowed for testing)
  bool usb = false;         // hangs from a USB device
  bool removable = false;   // the kernel's removable flag, a USB or an MMC drive
  bool partitions = true;   // the kernel reads partition tables on it (a loop device may not)
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> usb_id;        // "0781:5583"
  std::optional<std::string> loop_backing;  // the file behind a loop device
};

/// What the checks read of the system; tests hand in their own.
struct BlockChecks {
  uid_t euid = 0;
  bool force = false;  // --force: a disk that is not removable may be probed
  std::string sysfs_root = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
  std::vector<SystemDevice> system{};  // the block devices the running system stands on
  std::string command = "capsleuth";  // how the errors spell the command to run instead
};

/// The real system: geteuid, /sys, /proc/self/mountinfo, the devices under
/// the system's places and swap.
BlockChecks real_block_checks(bool force);

/// The device number of the block device at `path` (symbolic links such as
/// /dev/disk/by-id/... followed); NotFound, or InvalidInput when it is no
/// block device.
Result<dev_t> block_device_number(const std::string& path);

/// Checks the block device `rdev` that the user named `path`, in this order:
/// a disk the running system stands on, or a partition of one
/// (PermissionDenied "… holds the running system (PLACE) …"), root
/// (PermissionDenied "needs root: sudo capsleuth <path>"), a partition
/// (InvalidInput naming its disk), in use: the disk or a partition mounted
/// or held by another device such as LVM (ResourceBusy naming the mount),
/// not removable without force (InvalidInput, saying --force). Opening the device with O_EXCL later
/// catches what the tables do not show.
Result<BlockTarget> check_block_target(const std::string& path, dev_t rdev, const BlockChecks& checks);

}  // namespace capsleuth
