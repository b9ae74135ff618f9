/*
 * Exercises partition tables at three levels: sparse images in memory for what is written and
 * wiped, loop devices over a simulated drive for write errors and the kernel's part, and hand-made
 * sysfs and /dev trees for the search for a partition's node. A successful write is checked along
 * one path: a plan is computed, written, read back and compared by expect_table. The loop device
 * tests skip themselves where the simulated drive is unavailable, and the node search does so
 * without root. Each test builds its own image, drive or tree, so no test depends on what another
 * left behind.
 */
#include "device/partition_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/unique_fd.h"
#include "support/fake_block_device.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::FakeBlockDevice;
using testing::FakeDriveSetup;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A disk image in memory; `path` reaches it from other programs too.
struct Image {
  // Owns the memory: the image vanishes once this is closed, and `path`, which spells out this
  // descriptor's number, is good only until then.
  UniqueFd fd;
  std::string path;
};

Image make_image(std::uint64_t bytes) {
  // Close-on-exec keeps the descriptor out of child programs. They reach the image through the
  // path below instead, which is why that names this process by its pid: /proc/self would mean the
  // child.
  Image image{UniqueFd(::memfd_create("disk", MFD_CLOEXEC)), {}};
  EXPECT_GE(image.fd.get(), 0);
  // Only sets the length. The image is sparse and reads as zeros, so even one of 16 TiB takes
  // memory just for the pages that get written.
  EXPECT_EQ(::ftruncate(image.fd.get(), static_cast<off_t>(bytes)), 0);
  image.path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(image.fd.get());
  return image;
}

std::string bytes_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  // pread leaves the file offset alone, so looking at the bytes never disturbs the code under
  // test. A short read fails the expectation, and the rest of the string stays zero.
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  return out;
}

int run_tool(const std::string& program, std::vector<std::string> args) {
  testing::RunOptions options;
  options.program = program;
  options.args = std::move(args);
  return testing::run(options).status;
}

PartitionPlan plan_for(std::uint64_t device_bytes, std::uint64_t usable_bytes, std::uint32_t sector_size,
                       LabelKind label, bool wraps = false) {
  // Turns bytes into sectors: 16 TiB in sectors of 512 is 34359738368, and 64 MiB is 131072. For a
  // wrapping drive the modulus equals the usable sectors; 0 stands for a drive that does not wrap.
  const auto plan = plan_partition({.device_sectors = device_bytes / sector_size,
                                    .sector_size = sector_size,
                                    .usable_sectors = usable_bytes / sector_size,
                                    .label = label,
                                    .wrap_modulus = wraps ? usable_bytes / sector_size : 0});
  EXPECT_TRUE(plan.has_value()) << plan.error().text;
  // ASSERT cannot be used in a function that returns a value, so after a refused plan the caller
  // goes on with a default one and the test is already marked as failed.
  return plan.value_or(PartitionPlan{});
}

PartitionPlan genuine_plan(std::uint64_t bytes, std::uint32_t sector_size, LabelKind label) {
  return plan_for(bytes, bytes, sector_size, label);
}

// The table read back holds exactly the planned partition, typed for `type`.
void expect_table(const Result<TableContents>& table, const PartitionPlan& plan, PartitionType type) {
  // A failed ASSERT leaves only this helper, not the test that called it. The check on the number
  // of partitions below must likewise come before the first one is indexed.
  ASSERT_TRUE(table.has_value()) << table.error().text;
  EXPECT_EQ(table->label, plan.label);
  ASSERT_EQ(table->partitions.size(), 1u);
  EXPECT_EQ(table->partitions[0].first, plan.first);
  EXPECT_EQ(table->partitions[0].count, plan.count);
  // Each kind of table fills only its own type field: dos_type is 0 in a GPT and gpt_type is empty
  // in an MBR, so just the matching one is compared.
  if (plan.label == LabelKind::Dos) {
    EXPECT_EQ(table->partitions[0].dos_type, dos_type_code(type));
  } else {
    EXPECT_EQ(table->partitions[0].gpt_type, gpt_type_guid(type));
  }
}

// One row of the round trip test. The defaults describe a genuine 64 MiB disk; rows for a drive
// that claims more set the last three fields.
struct RoundTripCase {
  std::string name;
  LabelKind label;
  std::uint32_t sector_size;
  PartitionType type;
  std::uint64_t device_bytes = 64 * MiB;
  std::uint64_t usable_bytes = 64 * MiB;
  bool wraps = false;
};

TEST(PartitionTable, WrittenTablesReadBackAsPlanned) {
  // An MBR counts sectors in 32 bits, which at 512 bytes each ends at 2 TiB, so this size lies
  // well beyond it.
  constexpr std::uint64_t TB16 = std::uint64_t{16} << 40;  // what fakes like to claim
  const RoundTripCase cases[] = {
      {"dos_fat32", LabelKind::Dos, 512, PartitionType::Fat32},
      {"gpt_fat32", LabelKind::Gpt, 512, PartitionType::Fat32},
      {"gpt_exfat", LabelKind::Gpt, 512, PartitionType::ExFat},
      {"dos_linux_4k", LabelKind::Dos, 4096, PartitionType::Linux},
      {"gpt_linux_4k", LabelKind::Gpt, 4096, PartitionType::Linux},
      // A claimed 16 TiB, past what an MBR reaches: the partition is still within it.
      {"dos_claiming_16t", LabelKind::Dos, 512, PartitionType::Fat32, TB16, 64 * MiB, true},
      {"gpt_claiming_16t", LabelKind::Gpt, 512, PartitionType::ExFat, TB16, 64 * MiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = make_image(c.device_bytes);
    const PartitionPlan plan = plan_for(c.device_bytes, c.usable_bytes, c.sector_size, c.label, c.wraps);
    Result<void> written;
    // Captures both output streams during the write, since a successful one has to stay silent.
    // The result leaves the lambda through the reference to `written`.
    const auto printed =
        testing::capture([&] { written = write_partition_table(image.fd.get(), image.path, plan, c.type); });
    ASSERT_TRUE(written.has_value()) << written.error().text;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    // fcntl would return -1 with EBADF had the write closed the descriptor along with its libfdisk
    // context.
    EXPECT_NE(::fcntl(image.fd.get(), F_GETFD), -1) << "the descriptor stays the caller's";
    // An image cannot tell its sector size, so it is passed in. With the default of 512, a GPT
    // made for 4096-byte sectors would be looked for at byte 512 instead of byte 4096.
    expect_table(read_partition_table(image.fd.get(), image.path, c.sector_size), plan, c.type);
    if (c.label == LabelKind::Gpt) {  // the backup header: in the very last sector of the device
      // Measured from the claimed size, not the usable one: for the 16 TiB row this is byte
      // 17592186043904, although only 64 MiB are usable.
      EXPECT_EQ(bytes_at(image.fd.get(), c.device_bytes - c.sector_size, 8), "EFI PART");
    }
  }
}

// What the disk held before: another table, a file system on the whole disk,
// a file system at the new partition's start. None of it shows through.
TEST(PartitionTable, ReplacesWhatTheDiskHeld) {
  const std::uint64_t bytes = 64 * MiB;
  const std::string mkfs_ext4 = "/usr/sbin/mkfs.ext4", mkfs_vfat = "/usr/sbin/mkfs.vfat";
  const bool tools = ::access(mkfs_ext4.c_str(), X_OK) == 0 && ::access(mkfs_vfat.c_str(), X_OK) == 0;

  {  // a GPT replaced by an MBR: neither GPT header is left
    Image image = make_image(bytes);
    // Spelled out by hand rather than planned: sectors 4096 to 12287, which is 2 MiB up to 6 MiB.
    const PartitionPlan old_plan{.label = LabelKind::Gpt, .sector_size = 512, .first = 4096, .count = 8192};
    ASSERT_TRUE(
        write_partition_table(image.fd.get(), image.path, old_plan, PartitionType::Linux).has_value());
    const PartitionPlan plan = genuine_plan(bytes, 512, LabelKind::Dos);
    const auto written = write_partition_table(image.fd.get(), image.path, plan, PartitionType::Fat32);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    expect_table(read_partition_table(image.fd.get(), image.path), plan, PartitionType::Fat32);
    // The MBR itself takes up only sector 0, so writing it does not overwrite the header in sector
    // 1 or the backup in the last sector. Both have to be cleared on purpose, or a tool that looks
    // for a GPT could still find the old one.
    EXPECT_NE(bytes_at(image.fd.get(), 512, 8), "EFI PART");
    EXPECT_NE(bytes_at(image.fd.get(), bytes - 512, 8), "EFI PART");
  }
  // Placed after the first case so that it runs on every machine; the skip leaves the test here.
  if (!tools) GTEST_SKIP() << "mkfs.ext4 and mkfs.vfat are needed for the file system cases";

  {  // ext4 over the whole disk: its magic at byte 1080 goes
    Image image = make_image(bytes);
    ASSERT_EQ(run_tool(mkfs_ext4, {"-q", "-F", image.path}), 0);
    // Makes sure the magic is there to begin with, as otherwise its absence later would prove
    // nothing. The superblock starts at byte 1024 and has the magic 56 bytes in, beyond the sector
    // the MBR occupies.
    ASSERT_EQ(bytes_at(image.fd.get(), 1080, 2), "\x53\xef");
    const PartitionPlan plan = genuine_plan(bytes, 512, LabelKind::Dos);
    ASSERT_TRUE(write_partition_table(image.fd.get(), image.path, plan, PartitionType::Fat32).has_value());
    EXPECT_NE(bytes_at(image.fd.get(), 1080, 2), "\x53\xef");
    expect_table(read_partition_table(image.fd.get(), image.path), plan, PartitionType::Fat32);
  }
  {  // FAT32 where the new partition starts: its signature goes
    Image image = make_image(bytes);
    // The offset counts sectors of 512 bytes, so the file system starts at 1 MiB; the size counts
    // blocks of 1 KiB and makes it 32 MiB. The case depends on the plan putting its partition at
    // that same 1 MiB, because the wipe happens at the partition's start.
    ASSERT_EQ(run_tool(mkfs_vfat, {"-F", "32", "--offset", "2048", image.path, "32768"}), 0);
    ASSERT_EQ(bytes_at(image.fd.get(), MiB + 0x52, 5), "FAT32");
    const PartitionPlan plan = genuine_plan(bytes, 512, LabelKind::Gpt);
    ASSERT_TRUE(write_partition_table(image.fd.get(), image.path, plan, PartitionType::Fat32).has_value());
    EXPECT_NE(bytes_at(image.fd.get(), MiB + 0x52, 5), "FAT32");
    expect_table(read_partition_table(image.fd.get(), image.path), plan, PartitionType::Fat32);
  }
}

TEST(PartitionTable, RefusesWhatCannotBeRead) {
  Image image = make_image(8 * MiB);
  const auto empty = read_partition_table(image.fd.get(), image.path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ErrorKind::InvalidData);

  // 8 MiB are 16384 sectors, so the count alone would just fit. Starting at 2048 it would end at
  // 18432, past the disk.
  const PartitionPlan too_long{.label = LabelKind::Dos, .sector_size = 512, .first = 2048, .count = 16384};
  const auto written = write_partition_table(image.fd.get(), image.path, too_long, PartitionType::Fat32);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::InvalidInput);
  // The image began as zeros, so an MBR written before the plan was refused would show up here.
  EXPECT_EQ(bytes_at(image.fd.get(), 0, 512), std::string(512, '\0')) << "nothing written";
}

// The disk of a loop device over the simulated drive, opened as a run opens it.
UniqueFd open_disk(const FakeBlockDevice& device) {
  // Without O_CREAT, O_EXCL on a block device claims it for this opener: the open fails with EBUSY
  // while the disk or one of its partitions is mounted.
  return UniqueFd(::open(device.device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
}

std::unique_ptr<FakeBlockDevice> make_device(const FakeDriveSetup& setup) {
  std::string why;
  auto device = FakeBlockDevice::create(setup, &why);
  // Records the failure and still returns null, so callers must assert on the pointer before using
  // it.
  if (!device) ADD_FAILURE() << why;
  return device;
}

TEST(PartitionTableDevice, AFailedWriteIsAnError) {
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The descriptor is not O_DIRECT, so writes may merely reach the page cache and appear to
  // succeed; the drive's EIO can then surface as late as the final fsync. Either way it has to
  // come back as the error's os_code.
  const auto device =
      make_device({.advertised = 256 * MiB, .real = 64 * MiB, .mode = "wrap", .faults = "bad_wr_eio=0:4096"});
  ASSERT_TRUE(device);
  const UniqueFd fd = open_disk(*device);
  ASSERT_GE(fd.get(), 0);
  const auto plan = plan_partition({.device_sectors = 256 * MiB / 512,
                                    .usable_sectors = 64 * MiB / 512,
                                    .label = LabelKind::Dos,
                                    .wrap_modulus = 64 * MiB / 512});
  ASSERT_TRUE(plan.has_value());
  const auto written = write_partition_table(fd.get(), device->device(), *plan, PartitionType::Fat32);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code, EIO) << written.error().text;
  EXPECT_NE(written.error().text.find(device->device()), std::string::npos) << written.error().text;
}

TEST(PartitionTableDevice, WithoutPartitionScanningTheRereadSaysSo) {
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Partition scanning is left off, and the kernel then turns BLKRRPART down with EINVAL whatever
  // the disk holds. That is why no table is written first.
  const auto device = make_device({.advertised = 64 * MiB, .real = 0});
  ASSERT_TRUE(device);
  const UniqueFd fd = open_disk(*device);
  ASSERT_GE(fd.get(), 0);
  const auto reread = reread_partitions(fd.get());
  ASSERT_FALSE(reread.has_value());
  EXPECT_EQ(reread.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(reread.error().text.find("losetup -P"), std::string::npos) << reread.error().text;
}

// Whether this kernel reads MBRs and GPTs: a lean one, built without the
// readers, finds no partitions however good the table.
bool kernel_reads_tables() {
  // The `!` inverts grep's status, so the shell exits with 0 when neither reader is listed as
  // unset. Without a /proc/config.gz grep gets no input and the answer is also true; a single
  // missing reader makes it false for both kinds of table.
  return run_tool("sh", {"-c",
                         "! zcat /proc/config.gz 2>/dev/null | grep -Eq "
                         "'^# CONFIG_(MSDOS|EFI)_PARTITION is not set'"}) == 0;
}

// Tells the kernel of a partition as its table reader would (BLKPG).
bool add_partition(int fd, int number, std::uint64_t start, std::uint64_t length) {
  // BLKPG takes start and length in bytes, not sectors. On failure errno is left as the ioctl set
  // it, for the caller's message.
  blkpg_partition part{};
  part.start = static_cast<long long>(start);
  part.length = static_cast<long long>(length);
  part.pno = number;
  blkpg_ioctl_arg arg{};
  arg.op = BLKPG_ADD_PARTITION;
  arg.datalen = sizeof part;
  arg.data = &part;
  return ::ioctl(fd, BLKPG, &arg) == 0;
}

// A wrapping drive made usable: the table survives on the flash (the GPT's
// backup lands where the plan left room for it), the kernel reads it, the
// partition's node appears with the planned size, and while it is open the
// kernel keeps it.
TEST(PartitionTableDevice, TheKernelReadsTheNewTable) {
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const bool reads_tables = kernel_reads_tables();
  for (const LabelKind label : {LabelKind::Dos, LabelKind::Gpt}) {
    SCOPED_TRACE(label_name(label));
    // Declared before the descriptors, so at the end of each round they are closed before the
    // drive is taken down.
    const auto device =
        make_device({.advertised = 256 * MiB, .real = 64 * MiB, .mode = "wrap", .partition_scan = true});
    ASSERT_TRUE(device);
    const UniqueFd fd = open_disk(*device);
    ASSERT_GE(fd.get(), 0);
    // The drive claims 524288 sectors and has 131072, so sector n lands on n modulo 131072. The
    // GPT's backup header, in sector 524287, thus ends up in 131071, the last real one, and the
    // planned partition must stay clear of it.
    const auto plan = plan_partition({.device_sectors = 256 * MiB / 512,
                                      .usable_sectors = 64 * MiB / 512,
                                      .label = label,
                                      .wrap_modulus = 64 * MiB / 512});
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    const auto written = write_partition_table(fd.get(), device->device(), *plan, PartitionType::Fat32);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    ASSERT_EQ(::ioctl(fd.get(), BLKFLSBUF, 0), 0);  // read back from the flash, not the page cache
    expect_table(read_partition_table(fd.get(), device->device()), *plan, PartitionType::Fat32);

    const auto reread = reread_partitions(fd.get());
    ASSERT_TRUE(reread.has_value()) << reread.error().text;
    // For /dev/loop3 this gives loop3p1: a disk whose name ends in a digit gets a "p" before the
    // partition number.
    const std::string name = device->device().substr(device->device().rfind('/') + 1) + "p1";
    // On a kernel without the readers the reread succeeds but yields no partition. It is then
    // added by hand, so the wait and the busy check below run there too.
    if (!reads_tables) {
      ASSERT_FALSE(testing::file_exists("/sys/class/block/" + name));
      ASSERT_TRUE(add_partition(fd.get(), 1, plan->first * 512, plan->count * 512)) << std::strerror(errno);
    }
    // The node may appear some time after the kernel knows the partition, hence a wait rather than
    // a single look.
    const auto node = wait_for_partition(device->device(), 1, std::chrono::seconds(10));
    ASSERT_TRUE(node.has_value()) << node.error().text;
    EXPECT_EQ(*node, "/dev/" + name);
    // sysfs gives sizes in units of 512 bytes, which matches the plan's count because its sectors
    // are 512 bytes here.
    EXPECT_EQ(testing::read_file("/sys/class/block/" + name + "/size"), std::to_string(plan->count) + "\n");

    // An open partition makes the kernel refuse BLKRRPART with EBUSY, so the same call that
    // succeeded above must now fail.
    const UniqueFd held(::open(node->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    const auto busy = reread_partitions(fd.get());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, ErrorKind::ResourceBusy);
    EXPECT_NE(busy.error().text.find("plug"), std::string::npos) << busy.error().text;
  }
}

TEST(PartitionTableDevice, ANodeThatNeverComesTimesOut) {
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto device = make_device({.advertised = 64 * MiB, .real = 0, .partition_scan = true});
  ASSERT_TRUE(device);
  // Scanning is on, but no table was ever written, so the kernel has no partition to show and the
  // short wait must run out.
  const auto node = wait_for_partition(device->device(), 1, std::chrono::milliseconds(50));
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().kind, ErrorKind::TimedOut);
  EXPECT_NE(node.error().text.find(device->device()), std::string::npos) << node.error().text;
}

// A card reader's disk in trees of our own: the kernel lists partitions 1 and
// 2 of mmcblk0 (179:0); the nodes are made by hand.
TEST(WaitForPartition, TheNodeOfThatNumberWithThatDeviceNumber) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to make device nodes";
  namespace fs = std::filesystem;
  const testing::TempDir dir;
  const DeviceTrees trees{.sysfs_root = dir / "sys", .dev_root = dir / "dev"};
  // Laid out as in sysfs: each partition is a directory inside its disk's, with its number in
  // `partition` and its device number in `dev`.
  const fs::path disk =
      fs::path(trees.sysfs_root) / "devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
  for (const int number : {1, 2}) {
    const fs::path part = disk / ("mmcblk0p" + std::to_string(number));
    fs::create_directories(part);
    testing::write_file(part / "partition", std::to_string(number) + "\n");
    testing::write_file(part / "dev", "179:" + std::to_string(number) + "\n");
  }
  fs::create_directories(fs::path(trees.sysfs_root) / "dev/block");
  // Leads from a device number to the disk's directory, as /sys/dev/block does; 179:0 is the
  // number given to the mmcblk0 node below.
  fs::create_directory_symlink(disk, fs::path(trees.sysfs_root) / "dev/block/179:0");
  fs::create_directories(trees.dev_root);
  // Removes an old node first, since mknod fails with EEXIST on a name that is taken; this lets a
  // later call replace a node with one of another minor number.
  const auto node = [&](const std::string& name, unsigned minor) {
    const std::string path = trees.dev_root + "/" + name;
    ::unlink(path.c_str());
    ASSERT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(179, minor)), 0) << std::strerror(errno);
  };
  // Partition 1 is listed but gets no node yet, 2 has both, and 3 has neither, one state for each
  // outcome checked below.
  node("mmcblk0", 0);
  node("mmcblk0p2", 2);
  const std::string disk_node = trees.dev_root + "/mmcblk0";
  using std::chrono::milliseconds;

  // With a timeout of zero a node that is already there must still be found, so the search has to
  // look once before it gives up.
  const auto second = wait_for_partition(disk_node, 2, milliseconds(0), trees);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, trees.dev_root + "/mmcblk0p2");

  const auto not_listed = wait_for_partition(disk_node, 3, milliseconds(20), trees);
  ASSERT_FALSE(not_listed.has_value());
  EXPECT_EQ(not_listed.error().kind, ErrorKind::TimedOut);
  EXPECT_NE(not_listed.error().text.find("no partition 3"), std::string::npos) << not_listed.error().text;

  const auto no_node = wait_for_partition(disk_node, 1, milliseconds(20), trees);
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error().kind, ErrorKind::TimedOut);
  EXPECT_NE(no_node.error().text.find("/mmcblk0p1 did not appear"), std::string::npos)
      << no_node.error().text;

  node("mmcblk0p1", 9);  // a stale node of another device
  // The name fits, but the node is 179:9 while sysfs says 179:1. Returning it would hand the
  // caller a different device, so the wait has to time out instead.
  EXPECT_FALSE(wait_for_partition(disk_node, 1, milliseconds(20), trees).has_value());
  node("mmcblk0p1", 1);
  const auto first = wait_for_partition(disk_node, 1, milliseconds(0), trees);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(*first, trees.dev_root + "/mmcblk0p1");
}

}  // namespace
}  // namespace capsleuth
