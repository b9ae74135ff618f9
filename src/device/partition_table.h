#pragma once
// The partition table of a whole disk: a new one with the one partition of a
// plan written through libfdisk, read back, handed to the kernel, and the
// partition's device node waited for.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/partition_plan.h"

namespace capsleuth {

/// Replaces whatever partition table `fd` holds with a new one of
/// `plan.label` holding the one partition of `plan`, typed for `type`
/// (0x0c, 0x07 or 0x83; "Microsoft basic data" or "Linux filesystem"). `fd`
/// is the whole disk (or an image file, whose sectors are then
/// `plan.sector_size`), opened O_RDWR without O_DIRECT: libfdisk reads and
/// writes through it unaligned. Old partition table and file system
/// signatures at the table's place and at the partition's start are wiped.
/// Ends with fsync: a failed write or fsync is an error (`path` names the
/// disk in it), never a table that merely seems written. InvalidInput when
/// the disk's sector size is not the plan's or the plan does not fit it.
Result<void> write_partition_table(int fd, const std::string& path, const PartitionPlan& plan,
                                   PartitionType type);

/// One partition as a table holds it, in sectors.
struct TableEntry {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint32_t dos_type = 0;  // the MBR type code (0 in a GPT)
  std::string gpt_type{};      // the type GUID in upper case (empty in an MBR)
};

/// A partition table: its kind and its partitions in the order of their numbers.
struct TableContents {
  LabelKind label = LabelKind::Dos;
  std::vector<TableEntry> partitions;
};

/// Reads the partition table of `fd` through libfdisk: the proof that a new
/// one took. An image file is read in sectors of `image_sector_size` (a
/// block device tells its own). InvalidData when `fd` holds no table, or one
/// that is neither dos nor gpt.
Result<TableContents> read_partition_table(int fd, const std::string& path,
                                           std::uint32_t image_sector_size = 512);

/// Has the kernel read the partition table of the disk `fd` again (BLKRRPART),
/// so that its partitions appear. ResourceBusy when the kernel still holds
/// the old partitions (the text says that unplugging and plugging the drive
/// in again makes it read the new table); InvalidInput for a device without
/// partitions, such as a loop device attached without partition scanning
/// (the text names losetup -P).
Result<void> reread_partitions(int fd);

/// Tells the kernel of partition `number` where `plan` puts it (BLKPG), for
/// a kernel built without a reader for this kind of table: after
/// reread_partitions() a kernel that read the table knows the partition
/// already, and that is no error.
Result<void> announce_partition(int fd, int number, const PartitionPlan& plan);

/// Where the kernel describes block devices and where their nodes appear;
/// tests hand in trees of their own.
struct DeviceTrees {
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
};

/// The device node of partition `number` of the disk `disk_path`
/// (/dev/sdb: /dev/sdb1, /dev/loop3: /dev/loop3p1, /dev/mmcblk0: /dev/mmcblk0p1),
/// found through the disk's directory in sysfs, once it is a block device
/// with the partition's device number. Polls until `timeout`, then TimedOut
/// saying whether the kernel showed no such partition or its node did not come.
Result<std::string> wait_for_partition(const std::string& disk_path, int number,
                                       std::chrono::milliseconds timeout, const DeviceTrees& trees = {});

}  // namespace capsleuth
