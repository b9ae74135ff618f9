/*
 * Checks the drive description against an invented mount table and sysfs tree in a temporary
 * directory, so the results do not depend on the machine's hardware; the last test alone asks the
 * running system. The device number ties the two sources together: it is the third field of a
 * mount line and the name of a link under dev/block. The table tests share MOUNTINFO and
 * make_sysfs, so a change to either can alter what several rows expect.
 */
#include "device/drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace capsleuth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A mount table with the escapes, optional fields and bind mounts the kernel writes.
constexpr std::string_view MOUNTINFO =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "101 30 8:17 / /media/user/USB\\040STICK rw,nosuid shared:60 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
    "102 30 8:17 /photos /home/user/photos rw,relatime shared:60 - vfat /dev/sdb1 rw\n"
    "103 30 179:1 / /mnt/sd rw master:5 - exfat /dev/mmcblk0p1 rw\n"
    "104 30 179:1 / /mnt/sd-again rw - exfat /dev/mmcblk0p1 rw\n"
    "105 30 0:45 / /tmp/ram rw - tmpfs tmpfs rw,size=1024k\n"
    "106 30 8:16 / /mnt/tab\\011and\\134slash rw - vfat /dev/sdb rw\n"
    "107 30 0:60 /@ /srv rw - btrfs /dev/sda3 rw\n"
    "108 30 0:60 /@data /data rw - btrfs /dev/sda3 rw\n"
    "109 30 0:70 / /broken rw shared:1\n"  // no "-": skipped
    "110 30 0:70 / /also-broken - tmpfs\n";

// Writes a file, making its directories first.
void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  write_file(file, text);
}

constexpr std::string_view USB_CONTROLLER = "devices/pci0000:00/0000:00:14.0";

// A sysfs tree under `root`: a USB stick (sdb, partition sdb1) under a root
// hub, an SD card (mmcblk0p1), and a second USB stick (sdc) whose SCSI
// strings are blank and whose USB device has no serial.
void make_sysfs(const fs::path& root) {
  const fs::path controller = root / USB_CONTROLLER;
  const fs::path hub = controller / "usb2";
  // The hub has a vendor id and a serial of its own, just like a stick. A search that climbed past
  // the stick would find this serial instead.
  put(hub / "idVendor", "1d6b\n");
  put(hub / "serial", "0000:00:14.0\n");
  const fs::path stick = hub / "2-1";
  put(stick / "idVendor", "0781\n");
  put(stick / "serial", "4C530001231231109192\n");
  // These USB strings must not appear in the result, since the SCSI vendor and model below are not
  // blank and win.
  put(stick / "manufacturer", " USB\n");
  put(stick / "product", " SanDisk 3.2Gen1\n");
  const fs::path scsi = stick / "2-1:1.0/host6/target6:0:0/6:0:0:0";
  // The SCSI strings are padded with spaces, which the description trims: "Ultra Fit" is expected.
  put(scsi / "vendor", "SanDisk \n");
  put(scsi / "model", "Ultra Fit       \n");
  const fs::path sdb = scsi / "block/sdb";
  fs::create_directories(sdb / "sdb1");
  // The link resolves from inside sdb: three steps up lead to target6:0:0, and from there back
  // down to the SCSI device's directory.
  fs::create_directory_symlink("../../../6:0:0:0", sdb / "device");
  // The kernel puts a "partition" file only into a partition's directory, which tells sdb1 apart
  // from the whole disk sdb above it.
  put(sdb / "sdb1/partition", "1\n");

  const fs::path card = root / "devices/platform/fe300000.mmc/mmc_host/mmc0/mmc0:aaaa";
  // An SD card offers a name and a serial but no vendor here, so the name is expected as the model
  // and the vendor stays absent.
  put(card / "name", "SD32G\n");
  put(card / "serial", "0x1234abcd\n");
  const fs::path mmcblk = card / "block/mmcblk0";
  fs::create_directories(mmcblk / "mmcblk0p1");
  fs::create_directory_symlink("../../../mmc0:aaaa", mmcblk / "device");
  put(mmcblk / "mmcblk0p1/partition", "1\n");

  const fs::path reader = controller / "usb1/1-3";
  put(controller / "usb1/idVendor", "1d6b\n");
  put(controller / "usb1/serial", "0000:00:14.0\n");
  put(reader / "idVendor", "058f\n");
  put(reader / "manufacturer", "Generic\n");
  // The control character is expected as "?" and the text cut to 128 characters. "Mass?Storage "
  // takes 13 of them, which leaves 115 of the 300 X's.
  put(reader / "product", "Mass\x07Storage " + std::string(300, 'X') + "\n");
  const fs::path scsi2 = reader / "1-3:1.0/host7/target7:0:0/7:0:0:0";
  // A vendor of blanks counts as missing, and there is no model file at all, so the USB
  // manufacturer and product stand in for both.
  put(scsi2 / "vendor", "        \n");
  const fs::path sdc = scsi2 / "block/sdc";
  fs::create_directories(sdc);
  fs::create_directory_symlink("../../../7:0:0:0", sdc / "device");

  // Above <root>/devices nothing belongs to a device: the search for the USB device stops below.
  put(root / "idVendor", "ffff\n");
  put(root / "manufacturer", "Outside\n");

  // Relative links as the kernel makes them, and absolute ones as a copied tree may hold.
  fs::create_directories(root / "dev/block");
  fs::create_directory_symlink(fs::relative(sdb / "sdb1", root / "dev/block"), root / "dev/block/8:17");
  fs::create_directory_symlink(sdb, root / "dev/block/8:16");
  fs::create_directory_symlink(mmcblk / "mmcblk0p1", root / "dev/block/179:1");
  // This disk is in sysfs but on no line of the mount table, which gives the case of a stick that
  // is plugged in and not mounted.
  fs::create_directory_symlink(fs::relative(sdc, root / "dev/block"), root / "dev/block/8:32");
}

// The expected values follow the field order of DriveInfo: mount point, type, source, numbers,
// vendor, model, serial. The disk is left out of the rows and is not compared with them; it has a
// test of its own.
struct DriveCase {
  std::string name;
  dev_t dev;
  DriveInfo expected;
};

// Three rows show how a mount is chosen. For 8:17 the line with root "/" wins over the later
// "/photos"; for 179:1 both roots are "/", so the later line wins; for 0:60 neither root is "/",
// so again the last line counts.
TEST(DescribeDrive, FakeMountTableAndSysfs) {
  TempDir tmp;
  write_file(tmp / "mountinfo", MOUNTINFO);
  make_sysfs(tmp / "sys");
  const std::optional<std::string> none;
  const DriveCase cases[] = {
      {"USB stick partition, its bind-mounted subdirectory listed later",
       makedev(8, 17),
       {"/media/user/USB STICK", "vfat", "/dev/sdb1", "8:17", "SanDisk", "Ultra Fit",
        "4C530001231231109192"}},
      {"USB stick as a whole disk, absolute link, tab and backslash escaped",
       makedev(8, 16),
       {"/mnt/tab\tand\\slash", "vfat", "/dev/sdb", "8:16", "SanDisk", "Ultra Fit", "4C530001231231109192"}},
      {"SD card partition mounted twice: the last one",
       makedev(179, 1),
       {"/mnt/sd-again", "exfat", "/dev/mmcblk0p1", "179:1", none, "SD32G", "0x1234abcd"}},
      {"tmpfs: no block device", makedev(0, 45), {"/tmp/ram", "tmpfs", "tmpfs", "0:45", none, none, none}},
      {"only subvolumes mounted: the last one",
       makedev(0, 60),
       {"/data", "btrfs", "/dev/sda3", "0:60", none, none, none}},
      {"unmounted stick: USB strings stand in, no hub's serial",
       makedev(8, 32),
       {"", "", "", "8:32", "Generic", "Mass?Storage " + std::string(128 - 13, 'X'), none}},
      {"malformed lines only", makedev(0, 70), {"", "", "", "0:70", none, none, none}},
      {"no mount, no block device", makedev(0, 99), {"", "", "", "0:99", none, none, none}},
  };
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveInfo got = describe_drive(c.dev, tmp / "mountinfo", tmp / "sys");
    EXPECT_EQ(got.mount_point, c.expected.mount_point);
    EXPECT_EQ(got.fs_type, c.expected.fs_type);
    EXPECT_EQ(got.device, c.expected.device);
    EXPECT_EQ(got.dev_numbers, c.expected.dev_numbers);
    EXPECT_EQ(got.vendor, c.expected.vendor);
    EXPECT_EQ(got.model, c.expected.model);
    EXPECT_EQ(got.serial, c.expected.serial);
  }
}

// The whole disk under a mount: the partition's parent in sysfs, named as
// its device file; nothing for a file system on no disk of its own.
TEST(DescribeDrive, WholeDiskUnderTheMount) {
  TempDir tmp;
  const fs::path sys = tmp / "sys";
  make_sysfs(sys);
  const fs::path nvme = sys / "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
  // Writing this file also creates the directories above it, so the disk nvme0n1 exists as the
  // parent of its partition.
  put(nvme / "nvme0n1p1/partition", "1\n");
  const fs::path loop = sys / "devices/virtual/block/loop0";
  put(loop / "loop0p1/partition", "1\n");
  // Both loop0 and dm-0 lie under devices/virtual, yet only loop0 is expected as a disk, so that
  // location alone cannot decide it.
  const fs::path mapped = sys / "devices/virtual/block/dm-0";
  fs::create_directories(mapped / "slaves/sdb1");
  fs::create_directory_symlink(nvme / "nvme0n1p1", sys / "dev/block/259:1");
  fs::create_directory_symlink(loop / "loop0p1", sys / "dev/block/259:2");
  fs::create_directory_symlink(mapped, sys / "dev/block/254:0");
  // The table ends with a newline, so the added lines start cleanly after its malformed last one.
  write_file(tmp / "mountinfo", std::string(MOUNTINFO) +
                                    "120 30 259:1 / /mnt/nvme rw - ext4 /dev/nvme0n1p1 rw\n"
                                    "121 30 259:2 / /mnt/image rw - ext4 /dev/loop0p1 rw\n"
                                    "122 30 254:0 / /mnt/secret rw - ext4 /dev/mapper/secret rw\n"
                                    "123 30 0:50 / /mnt/fuse rw - fuse.sshfs host:/ rw\n");
  const std::optional<std::string> none;
  // A disk needs both sources. 0:50 has a mount but no link under dev/block, 8:32 has a link but
  // no mount, and both give none.
  const struct {
    std::string name;
    dev_t dev;
    std::optional<std::string> disk;
  } cases[] = {
      {"partition of a USB stick", makedev(8, 17), "/dev/sdb"},
      {"USB stick formatted as a whole", makedev(8, 16), "/dev/sdb"},
      {"NVMe namespace's partition", makedev(259, 1), "/dev/nvme0n1"},
      {"SD card's partition", makedev(179, 1), "/dev/mmcblk0"},
      {"loop device's partition", makedev(259, 2), "/dev/loop0"},
      {"device-mapper: not one drive", makedev(254, 0), none},
      {"tmpfs", makedev(0, 45), none},
      {"FUSE", makedev(0, 50), none},
      {"btrfs: the volume's own numbers, whatever its source says", makedev(0, 60), none},
      {"a disk in sysfs that no mount lists", makedev(8, 32), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_drive(c.dev, tmp / "mountinfo", sys).disk, c.disk);
  }
}

// The numbers come from the device number passed in, so they are there even when neither source
// can be read.
TEST(DescribeDrive, MissingMountTableAndSysfsLeaveOnlyTheNumbers) {
  TempDir tmp;
  const DriveInfo got = describe_drive(makedev(8, 17), tmp / "no-mountinfo", tmp / "no-sys");
  EXPECT_EQ(got.mount_point, "");
  EXPECT_EQ(got.fs_type, "");
  EXPECT_EQ(got.dev_numbers, "8:17");
  EXPECT_EQ(got.vendor, std::nullopt);
  EXPECT_EQ(got.serial, std::nullopt);
}

// A failed stat is recorded as a test failure but does not stop the test; the zeroed structure
// then gives device number 0.
dev_t device_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

std::string numbers_of(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The running system's own mount table and sysfs.
TEST(DescribeDriveOf, TheRunningSystem) {
  if (!fs::exists("/proc/self/mountinfo")) GTEST_SKIP() << "no /proc/self/mountinfo here (proc not mounted)";
  EXPECT_EQ(describe_drive_of("/proc").fs_type, "proc");
  EXPECT_EQ(describe_drive_of("/proc").mount_point, "/proc");

  TempDir tmp;
  const std::string missing = tmp / "not/there/yet";
  const DriveInfo of_missing = describe_drive_of(missing);
  const DriveInfo of_tmp = describe_drive_of("/tmp");
  // The nearest existing ancestor of the missing path is the temporary directory itself, which is
  // expected to share a file system with /tmp.
  EXPECT_EQ(of_missing.dev_numbers, numbers_of(device_of("/tmp")));
  EXPECT_EQ(of_missing.mount_point, of_tmp.mount_point);
  EXPECT_EQ(of_missing.fs_type, of_tmp.fs_type);
  EXPECT_FALSE(of_tmp.fs_type.empty());
  EXPECT_FALSE(fs::exists(tmp / "not")) << "describing a missing path created it";
}

}  // namespace
}  // namespace capsleuth
