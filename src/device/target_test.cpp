#include "device/target.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include "support/process.h"

namespace capsleuth {
namespace {

TEST(KindOfFileSystem, KernelSystemMemoryAndDrives) {
  const std::vector<SystemPlace> system = {{"/", 2049}, {"/home", 2050}};
  struct Case {
    const char* fs_type;
    long magic;
    dev_t dev;
    TargetKind kind;
  };
  const Case cases[] = {
      {"proc", PROC_SUPER_MAGIC, 4, TargetKind::Pseudo},
      {"sysfs", SYSFS_MAGIC, 5, TargetKind::Pseudo},
      {"devtmpfs", TMPFS_MAGIC, 6, TargetKind::Pseudo},  // memory too, but no place for files
      {"cgroup2", CGROUP2_SUPER_MAGIC, 7, TargetKind::Pseudo},
      {"cgroup_v3", 0, 7, TargetKind::Pseudo},
      {"", PROC_SUPER_MAGIC, 8, TargetKind::Pseudo},  // no mount table: the magic tells
      {"ext4", EXT4_SUPER_MAGIC, 2049, TargetKind::SystemDisk},
      {"btrfs", BTRFS_SUPER_MAGIC, 2050, TargetKind::SystemDisk},
      {"tmpfs", TMPFS_MAGIC, 2049, TargetKind::SystemDisk},  // / itself in memory is still the system
      {"tmpfs", TMPFS_MAGIC, 40, TargetKind::Memory},
      {"", TMPFS_MAGIC, 40, TargetKind::Memory},
      {"vfat", MSDOS_SUPER_MAGIC, 2065, TargetKind::Drive},
      {"fuseblk", FUSE_SUPER_MAGIC, 2066, TargetKind::Drive},
      {"ext4", EXT4_SUPER_MAGIC, 1792, TargetKind::Drive},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kind_of_file_system(c.fs_type, c.magic, c.dev, system), c.kind) << c.fs_type << " " << c.dev;
}

Target target_of(TargetKind kind, std::string mount_point, std::string fs_type, std::string device,
                 std::string system_path = "") {
  Target target;
  target.kind = kind;
  target.drive.mount_point = std::move(mount_point);
  target.drive.fs_type = std::move(fs_type);
  target.drive.device = std::move(device);
  target.system_path = std::move(system_path);
  return target;
}

TEST(PlacementText, SaysWhereTheFilesGo) {
  const Target drive = target_of(TargetKind::Drive, "/media/usb", "vfat", "/dev/sdb1");
  EXPECT_EQ(placement_text(drive), "on /media/usb (vfat, /dev/sdb1)");
  const Target memory = target_of(TargetKind::Memory, "/tmp/t", "tmpfs", "tmpfs");
  EXPECT_EQ(placement_text(memory), "on /tmp/t (tmpfs: memory, not a drive)");
  const Target system = target_of(TargetKind::SystemDisk, "/", "ext4", "/dev/sda2", "/");
  EXPECT_EQ(placement_text(system), "on / (ext4, /dev/sda2, the system disk)");
  EXPECT_EQ(refusal_text(drive, "/media/usb"), "");
  EXPECT_EQ(refusal_text(system, "/media/usb"),
            "/media/usb is on the system disk (ext4 on /dev/sda2 mounted at /, which holds /): is the drive "
            "mounted? Give its mount point, e.g. /media/USER/LABEL (--allow-system-disk tests this file "
            "system anyway)");
}

// A directory of the file system that holds / is refused unless allowed; a
// directory still to be made there is refused even then.
TEST(CheckSeriesTarget, TheSystemDisk) {
  testing::TempDir tmp;
  struct stat root {};
  struct stat here {};
  ASSERT_EQ(::stat("/", &root), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &here), 0);
  if (root.st_dev != here.st_dev) GTEST_SKIP() << "/tmp is not on the root file system here";

  Result<TestSeries> there = open_series(tmp / "t.dat");
  ASSERT_TRUE(there.has_value());
  const Result<std::string> refused = check_series_target(*there, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().text.find(" is on the system disk ("), std::string::npos);
  const Result<std::string> allowed = check_series_target(*there, true);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().text;
  EXPECT_TRUE(allowed->starts_with("Files: " + tmp / "t_1.dat ... on /")) << *allowed;
  EXPECT_TRUE(allowed->ends_with(", the system disk)")) << *allowed;

  Result<TestSeries> missing = open_series(tmp / "usb/t.dat");
  ASSERT_TRUE(missing.has_value());
  const Result<std::string> made = check_series_target(*missing, true);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text.find("usb does not exist: is the drive mounted?"), std::string::npos);
}

}  // namespace
}  // namespace capsleuth
