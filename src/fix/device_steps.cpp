#include "fix/device_steps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>

#include "core/text.h"
#include "device/make_fs.h"
#include "device/partition_table.h"
#include "device/same_device.h"
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

// How long udev may take to make the new partition's device node.
constexpr std::chrono::milliseconds PARTITION_WAIT{15000};

// Whether the table read back holds exactly the one planned partition.
bool as_planned(const TableContents& table, const PartitionPlan& plan) {
  return table.label == plan.label && table.partitions.size() == 1 &&
         table.partitions.front().first == plan.first && table.partitions.front().count == plan.count;
}

PartitionType type_of(FsKind fs) {
  switch (fs) {
    case FsKind::Vfat: return PartitionType::Fat32;
    case FsKind::Exfat: return PartitionType::ExFat;
    case FsKind::Ext4: return PartitionType::Linux;
  }
  return PartitionType::Linux;
}

Result<void> write_table(const FixPlan& plan) {
  UniqueFd fd(::open(plan.disk_path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
  if (fd.get() < 0) return fail(file_error("open", plan.disk_path, last_os_error()));
  if (const Result<void> same = check_same_device(fd.get(), plan.disk_path, plan.disk_device); !same)
    return same;
  const Result<void> written =
      write_partition_table(fd.get(), plan.disk_path, plan.partition, type_of(plan.fs));
  // What was written stays in the page cache, also what the drive refused:
  // dropped, so that the table is read back from the drive, and nothing on
  // this machine reads a table the drive does not hold.
  (void)::ioctl(fd.get(), BLKFLSBUF, 0);
  if (!written) return written;
  const Result<TableContents> table = read_partition_table(fd.get(), plan.disk_path);
  if (!table) return fail(table.error());
  if (!as_planned(*table, plan.partition))
    return fail(
        make_error(ErrorKind::InvalidData, "the partition table does not read back as it was written"));
  if (const Result<void> reread = reread_partitions(fd.get()); !reread) return reread;
  return announce_partition(fd.get(), 1, plan.partition);
}

}  // namespace

FixSystem device_fix_system(DeviceSteps& held, std::function<Result<ProofResult>(const std::string&)> prove) {
  return FixSystem{
      .write_table = write_table,
      .find_partition = [](const FixPlan& plan) -> Result<std::string> {
        // Its partition is looked for by the disk's name: that must still be the disk.
        const UniqueFd disk(::open(plan.disk_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (disk.get() < 0) return fail(file_error("open", plan.disk_path, last_os_error()));
        if (const Result<void> same = check_same_device(disk.get(), plan.disk_path, plan.disk_device); !same)
          return fail(same.error());
        return wait_for_partition(plan.disk_path, 1, PARTITION_WAIT);
      },
      .make_file_system =
          [](const std::string& partition, const FixPlan& plan) {
            return make_file_system(partition, plan.fs, plan.fs_label);
          },
      .mount = [&held](const std::string& partition, const FixPlan& plan) -> Result<std::string> {
        Result<PrivateMount> mounted = mount_privately(partition, plan.fs);
        if (!mounted) return fail(mounted.error());
        held.mounted.emplace(std::move(*mounted));
        return held.mounted->path();
      },
      .prove = std::move(prove),
      .unmount = [&held]() -> Result<void> {
        if (!held.mounted) return {};
        const Result<void> done = held.mounted->unmount();
        if (done) held.mounted.reset();
        return done;
      },
  };
}

}  // namespace capsleuth
