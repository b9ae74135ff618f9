/*
 * Tests the checks on a block device against a made-up sysfs tree in a temporary directory, and
 * the raw device itself on a real loop device. make_sysfs builds the tree, and a table of cases
 * runs check_block_target over it with varying user, force flag, mount table and system devices,
 * comparing the full error texts. Those tests need no root and no hardware. The last test does
 * need root and loop support, and skips itself where either is missing.
 */
#include "device/block_target.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/block_device.h"
#include "support/process.h"

namespace capsleuth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void put(const fs::path& file, std::string_view text) { testing::put_file(file.string(), text); }

// Makes root/dev/block/MAJ:MIN point to the device's directory, the way sysfs maps a number to a
// device. The link is relative, so it starts with "../../devices", and its parent directory must
// exist before it can be created.
void link_dev(const fs::path& root, const std::string& numbers, const fs::path& node) {
  fs::create_directories(root / "dev/block");
  fs::create_directory_symlink(fs::relative(node, root / "dev/block"), root / "dev/block" / numbers);
}

// A sysfs tree: a USB stick sdb (partition sdb1) and an internal disk sda
// (sda1, sda2; sda2 held by a device-mapper device), an SD card in a built-in
// reader (mmcblk0, removable 0 as the kernel says of them) and loop3.
void make_sysfs(const fs::path& root) {
  // The USB ids sit on the 2-1 directory, several levels above the disk, so finding them means
  // walking up from the disk's "device" link.
  const fs::path stick = root / "devices/pci0000:00/0000:00:14.0/usb2/2-1";
  put(stick / "idVendor", "0781\n");
  put(stick / "idProduct", "5583\n");
  put(stick / "serial", "4C530001231231109192\n");
  const fs::path scsi = stick / "2-1:1.0/host6/target6:0:0/6:0:0:0";
  // The trailing blanks imitate SCSI strings padded to a fixed width; NamesTheDrive expects them
  // trimmed.
  put(scsi / "vendor", "SanDisk \n");
  put(scsi / "model", "Ultra Fit       \n");
  const fs::path sdb = scsi / "block/sdb";
  put(sdb / "removable", "1\n");
  put(sdb / "dev", "8:16\n");
  put(sdb / "sdb1/partition", "1\n");
  put(sdb / "sdb1/dev", "8:17\n");
  // Resolved from inside sdb: three levels up is target6:0:0, and from there down again to
  // 6:0:0:0, the directory that holds "block".
  fs::create_directory_symlink("../../../6:0:0:0", sdb / "device");
  link_dev(root, "8:16", sdb);
  link_dev(root, "8:17", sdb / "sdb1");

  // No directory on this path has USB ids or is named mmc_host, so with removable 0 the disk
  // counts as internal.
  const fs::path ata = root / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  put(ata / "vendor", "ATA\n");
  put(ata / "model", "Samsung SSD\n");
  const fs::path sda = ata / "block/sda";
  put(sda / "removable", "0\n");
  put(sda / "dev", "8:0\n");
  put(sda / "sda1/partition", "1\n");
  put(sda / "sda1/dev", "8:1\n");
  put(sda / "sda2/partition", "2\n");
  put(sda / "sda2/dev", "8:2\n");
  fs::create_directory_symlink("../../../0:0:0:0", sda / "device");
  link_dev(root, "8:0", sda);
  link_dev(root, "8:1", sda / "sda1");
  link_dev(root, "8:2", sda / "sda2");

  // The mmc_host directory in this path is what makes the card count as removable, as its flag
  // below is 0.
  const fs::path card = root / "devices/platform/fe300000.mmc/mmc_host/mmc0/mmc0:aaaa";
  put(card / "name", "SD32G\n");
  put(card / "serial", "0x1234abcd\n");
  const fs::path mmcblk = card / "block/mmcblk0";
  put(mmcblk / "removable", "0\n");
  fs::create_directory_symlink("../../../mmc0:aaaa", mmcblk / "device");
  link_dev(root, "179:0", mmcblk);

  // There is no "device" link here, and partscan 0 stands for a loop device attached without
  // partition scanning.
  const fs::path loop = root / "devices/virtual/block/loop3";
  put(loop / "removable", "0\n");
  put(loop / "loop/backing_file", "/mnt/fake/disk.img\n");
  put(loop / "loop/partscan", "0\n");
  link_dev(root, "7:3", loop);
}

// One row of the table: what the user asks for, the state of the system, and the expected outcome.
// `kind` is compared only when `error` is not empty.
struct Case {
  std::string name;
  std::string path;
  dev_t rdev;
  uid_t euid = 0;
  bool force = false;
  std::string mountinfo;
  std::vector<SystemDevice> system;
  bool held = false;  // sda2 has a holder
  ErrorKind kind = ErrorKind::Other;
  std::string error;  // empty: accepted
};

// What a shell command prints on stdout, without the trailing newline.
std::string command_output(const std::string& command) {
  // Stays empty when the command cannot be started or prints nothing, so a caller can treat an
  // empty string as failure. The exit status is not looked at.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The system as the walk finds it: / on sda1, and so on sda.
const std::vector<SystemDevice> ROOT_ON_SDA = {{makedev(8, 1), "/"}, {makedev(8, 0), "/"}};
// 9:9 is no device of the tree, so no disk in it counts as the system's and the later checks on
// sda can be reached.
const std::vector<SystemDevice> ELSEWHERE = {{makedev(9, 9), "/"}};

TEST(CheckBlockTarget, RefusesWhatItMustAndDescribesTheRest) {
  const TempDir tmp;
  const fs::path sys = fs::path(tmp.path()) / "sys";
  make_sysfs(sys);
  // The third field is the device number and the fifth the mount point. For /dev/sdb the 8:1 line
  // matches no piece, while 8:17 matches sdb1.
  const std::string mounted_stick =
      "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "101 30 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw\n";
  // Several rows would fail more than one check and so pin the order: "system disk, mounted" runs
  // as user 1000 on a mounted disk, yet expects the system refusal. The forced rows show that
  // force overrides neither the system check nor a holder.
  const std::vector<Case> cases = {
      {"not root", "/dev/sdb", makedev(8, 16), 1000, false, "", ROOT_ON_SDA, false,
       ErrorKind::PermissionDenied, "needs root: sudo capsleuth /dev/sdb"},
      {"partition", "/dev/sdb1", makedev(8, 17), 0, false, "", ROOT_ON_SDA, false, ErrorKind::InvalidInput,
       "/dev/sdb1 is a partition of /dev/sdb: the probe tests the whole disk: sudo capsleuth /dev/sdb"},
      {"mounted partition", "/dev/sdb", makedev(8, 16), 0, false, mounted_stick, ROOT_ON_SDA, false,
       ErrorKind::ResourceBusy,
       "/dev/sdb is in use: /dev/sdb1 is mounted on /media/u/STICK; unmount it first (umount "
       "/media/u/STICK)"},
      {"system disk, mounted", "/dev/sda", makedev(8, 0), 1000, false, mounted_stick, ROOT_ON_SDA, false,
       ErrorKind::PermissionDenied, "/dev/sda holds the running system (/): it is never probed"},
      {"partition of the system disk", "/dev/sda2", makedev(8, 2), 0, false, "", ROOT_ON_SDA, false,
       ErrorKind::PermissionDenied,
       "/dev/sda2 is a partition of /dev/sda, which holds the running system (/): it is never probed"},
      {"system disk, forced", "/dev/sda", makedev(8, 0), 0, true, "", ROOT_ON_SDA, false,
       ErrorKind::PermissionDenied, "/dev/sda holds the running system (/): it is never probed"},
      {"held partition", "/dev/sda", makedev(8, 0), 0, true, "", ELSEWHERE, true, ErrorKind::ResourceBusy,
       "/dev/sda is in use: /dev/sda2 is held by another device (LVM, RAID or encryption)"},
      {"internal disk", "/dev/sda", makedev(8, 0), 0, false, "", ELSEWHERE, false, ErrorKind::InvalidInput,
       "/dev/sda is not a removable drive; if it is the drive to test, add --force: sudo capsleuth --force "
       "/dev/sda"},
      {"internal disk, forced", "/dev/sda", makedev(8, 0), 0, true, "", ELSEWHERE, false, {}, ""},
      {"usb stick",
       "/dev/sdb",
       makedev(8, 16),
       0,
       false,
       "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       ROOT_ON_SDA,
       false,
       {},
       ""},
      {"sd card", "/dev/mmcblk0", makedev(179, 0), 0, false, "", ROOT_ON_SDA, false, {}, ""},
      {"loop device", "/dev/loop3", makedev(7, 3), 0, false, "", ROOT_ON_SDA, false, {}, ""},
      {"unknown device", "/dev/sdz", makedev(65, 0), 0, false, "", ROOT_ON_SDA, false, ErrorKind::NotFound,
       "/dev/sdz: the kernel does not describe device 65:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is shared by the rows, so the holder is removed before each one and put back only
    // where `held` asks for it. Otherwise the forced internal disk, which comes after the held
    // one, would be refused too.
    const fs::path holders =
        sys / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2/holders";
    fs::remove_all(holders);
    if (c.held) put(holders / "dm-0", "");
    const fs::path mountinfo = fs::path(tmp.path()) / "mountinfo";
    write_file(mountinfo.string(), c.mountinfo);
    // `command` keeps its default "capsleuth", which the expected texts spell out.
    BlockChecks checks{c.euid, c.force, sys.string(), mountinfo.string(), c.system};
    const Result<BlockTarget> target = check_block_target(c.path, c.rdev, checks);
    // ASSERT stops the test at the first wrong outcome, since reading the error of a success, or
    // the value of a failure, would be undefined.
    if (!c.error.empty()) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().kind, c.kind);
      EXPECT_EQ(target.error().text, c.error);
    } else {
      ASSERT_TRUE(target.has_value()) << target.error().text;
      EXPECT_EQ(target->path, c.path);
    }
  }
}

TEST(CheckBlockTarget, NamesTheDrive) {
  const TempDir tmp;
  const fs::path sys = fs::path(tmp.path()) / "sys";
  make_sysfs(sys);
  write_file(tmp / "mountinfo", "");
  const BlockChecks checks{0, false, sys.string(), (fs::path(tmp.path()) / "mountinfo").string(),
                           ROOT_ON_SDA};

  // The path is a by-id name that need not exist: the check works from the device number, so the
  // name "sdb" comes from the sysfs directory and not from the path.
  const Result<BlockTarget> stick = check_block_target("/dev/disk/by-id/usb-stick", makedev(8, 16), checks);
  ASSERT_TRUE(stick.has_value()) << stick.error().text;
  EXPECT_EQ(stick->name, "sdb");
  EXPECT_EQ(stick->dev_numbers, "8:16");
  EXPECT_TRUE(stick->usb && stick->removable && !stick->loop);
  EXPECT_EQ(stick->vendor, "SanDisk");
  EXPECT_EQ(stick->model, "Ultra Fit");
  EXPECT_EQ(stick->serial, "4C530001231231109192");
  EXPECT_EQ(stick->usb_id, "0781:5583");

  // A card has no vendor or model file in this tree; its model comes from "name".
  const Result<BlockTarget> card = check_block_target("/dev/mmcblk0", makedev(179, 0), checks);
  ASSERT_TRUE(card.has_value()) << card.error().text;
  EXPECT_EQ(card->model, "SD32G");
  EXPECT_EQ(card->serial, "0x1234abcd");
  EXPECT_TRUE(card->removable);

  const Result<BlockTarget> loop = check_block_target("/dev/loop3", makedev(7, 3), checks);
  ASSERT_TRUE(loop.has_value()) << loop.error().text;
  EXPECT_TRUE(loop->loop);
  // partscan is "0" for loop3. The stick has neither partscan nor ext_range, and missing
  // attributes leave `partitions` true.
  EXPECT_FALSE(loop->partitions);
  EXPECT_TRUE(stick->partitions);
  EXPECT_EQ(loop->loop_backing, "/mnt/fake/disk.img");
}

TEST(BlockDeviceNumber, RefusesWhatIsNoBlockDevice) {
  const TempDir tmp;
  write_file(tmp / "plain", "x");
  const Result<dev_t> plain = block_device_number(tmp / "plain");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, ErrorKind::InvalidInput);
  // A missing path is told apart from one that exists but is a plain file.
  EXPECT_EQ(block_device_number(tmp / "missing").error().kind, ErrorKind::NotFound);
}

// A loop device over a file on a tmpfs: sector I/O through O_DIRECT, the
// exclusive open and the bounds.
TEST(BlockDevice, ReadsAndWritesSectorsExclusively) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and attach a loop device";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices on this machine";
  std::string why;
  // 8 MiB of tmpfs leaves room for the 4 MiB image.
  std::optional<testing::TmpfsMount> mnt = testing::TmpfsMount::create(std::uint64_t{8} << 20, &why);
  if (!mnt) GTEST_SKIP() << why;
  const std::string image = *mnt / "disk.img";
  // The fill byte 0x5a differs from the 0x21 written later, so the test can tell untouched sectors
  // from written ones.
  write_file(image, std::string(std::size_t{4} << 20, '\x5a'));
  std::string loop = command_output("losetup --find --show " + image);
  if (loop.empty()) GTEST_SKIP() << "losetup could not attach a loop device";
  // Detaches the device on every way out, failed assertions included. Locals are destroyed in
  // reverse order, so the devices opened below are closed before the detach, and the tmpfs
  // declared above goes after it.
  struct Detach {
    std::string device;
    ~Detach() { command_output("losetup -d " + device); }
  } detach{loop};

  const Result<dev_t> rdev = block_device_number(loop);
  ASSERT_TRUE(rdev.has_value());
  // A number one higher than the real one stands for a path that came to name another device
  // between the check and the open.
  const Result<std::unique_ptr<BlockDevice>> other = open_block_device(loop, *rdev + 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().text.find(" is no longer the device that was checked ("), std::string::npos)
      << other.error().text;
  Result<std::unique_ptr<BlockDevice>> opened = open_block_device(loop, *rdev);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  BlockDevice& device = **opened;
  EXPECT_EQ(device.size(), std::uint64_t{4} << 20);
  ASSERT_TRUE(device.sector_size() == 512 || device.sector_size() == 4096);

  // `opened` is still alive here, so its exclusive hold makes the second open fail.
  const Result<std::unique_ptr<BlockDevice>> again = open_block_device(loop, *rdev);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::ResourceBusy);

  // O_DIRECT needs an aligned buffer, and 8192 bytes are a whole number of sectors at either
  // accepted size, 512 or 4096.
  alignas(DEVICE_BUFFER_ALIGNMENT) std::array<std::byte, 8192> buffer{};
  buffer.fill(std::byte{0x21});
  ASSERT_TRUE(device.write(4096, buffer).has_value());
  ASSERT_TRUE(device.flush().has_value());
  // Cleared so that the bytes checked below must come from the device and not from the earlier
  // fill.
  buffer.fill(std::byte{0});
  // The write covered bytes 4096 to 12287 and this read covers 0 to 8191, so the first half shows
  // the image's fill and the second half the new data.
  ASSERT_TRUE(device.read(0, buffer).has_value());
  EXPECT_EQ(buffer[0], std::byte{0x5a});
  EXPECT_EQ(buffer[4096], std::byte{0x21});
  EXPECT_EQ(buffer[8191], std::byte{0x21});
  // Starts 4096 bytes before the end with 8192 bytes to write, so the second half would lie past
  // the end.
  EXPECT_EQ(device.write((std::uint64_t{4} << 20) - 4096, buffer).error().kind, ErrorKind::InvalidInput);
  // The length is one whole sector; the offset 100 is what breaks the sector alignment.
  EXPECT_EQ(device.read(100, std::span(buffer).first(device.sector_size())).error().kind,
            ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace capsleuth
