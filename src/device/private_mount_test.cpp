/*
 * Mounts freshly made file systems on scratch disks and checks what stands while they are mounted
 * and what is left after unmount(), a drop or a failure. The helpers ask the system itself,
 * through the mount table, stat and an exclusive open, so the results do not rest on what
 * PrivateMount reports. Tests that look at the directory afterwards copy path() first, because
 * unmounting or moving empties it. Where a program or driver has to be missing, PATH and the
 * options point at directories the test filled or left empty.
 */
#include "device/private_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "device/make_fs.h"
#include "device/mountinfo.h"
#include "device/spawn.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/scratch_disk.h"

namespace capsleuth {
namespace {

using testing::TempDir;

constexpr std::uint64_t DISK_BYTES = std::uint64_t{64} << 20;

// The lines of this process's mount table whose mount point is `dir`.
int mounts_on(const std::string& dir) {
  std::ifstream table("/proc/self/mountinfo");
  int found = 0;
  for (std::string line; std::getline(table, line);) {
    // Mounts stack, so one directory can have several lines: the private bind and the file system
    // on it count as 2. A line that does not parse is skipped.
    const std::optional<MountLine> mount = parse_mount_line(line);
    if (mount && mount->mount_point == dir) ++found;
  }
  return found;
}

// Gives 0 when the path cannot be looked at.
dev_t device_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// "/run/x" gives "/run"; a path without a slash comes back whole, since npos as a length takes
// everything.
std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Nobody holds the disk any more: the kernel grants an exclusive open.
bool free_to_take(const std::string& device) {
  // Without O_CREAT, O_EXCL on a block device asks for sole use: the open fails with EBUSY while
  // the device is mounted or held exclusively.
  const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// With kernel_driver false the mount must go through FUSE; with true, FUSE may still step in when
// the kernel has no driver.
struct MountCase {
  FsKind kind;
  bool kernel_driver;
  std::string label;
};

class MountsPrivately : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountsPrivately, WritesReadsBackAndLeavesNothing) {
  const MountCase& c = GetParam();
  CAPSLEUTH_SCRATCH_DISK(disk, DISK_BYTES);
  ASSERT_TRUE(make_file_system(disk, c.kind, c.label));
  // Read from the disk before any mount, so a file system that was not made as asked shows here
  // and not as a mount failure.
  EXPECT_EQ(run_collecting_stdout({"blkid", "-s", "LABEL", "-o", "value", disk}), c.label + "\n");

  PrivateMountOptions options;
  options.kernel_driver = c.kernel_driver;
  Result<PrivateMount> mounted = mount_privately(disk, c.kind, options);
  ASSERT_TRUE(mounted.has_value()) << mounted.error().text;
  const std::string dir = mounted->path();
  EXPECT_GE(mounts_on(dir), 1);
  // A directory with nothing mounted on it has its parent's device number.
  EXPECT_NE(device_of(dir), device_of(parent_of(dir)));
  // Nothing is asserted for the other cases: whether they end in FUSE depends on the running
  // kernel.
  if (!c.kernel_driver) {
    EXPECT_TRUE(mounted->through_fuse());
  }
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(dir.c_str(), &figures), 0);
  // The mask drops whatever other flags the mount has, so just these three are compared.
  EXPECT_EQ(figures.f_flag & (ST_NOSUID | ST_NODEV | ST_NOEXEC), ST_NOSUID | ST_NODEV | ST_NOEXEC);

  // 300000 bytes are 585 sectors of 512 and 480 bytes more, so the file ends inside a sector.
  const std::string data(300000, 'x');
  testing::write_file(dir + "/probe.bin", data);
  EXPECT_EQ(testing::read_file(dir + "/probe.bin"), data);

  const Result<void> unmounted = mounted->unmount();
  ASSERT_TRUE(unmounted.has_value()) << unmounted.error().text;
  EXPECT_TRUE(mounted->path().empty());
  EXPECT_EQ(mounts_on(dir), 0);
  EXPECT_FALSE(testing::file_exists(dir));
  // Catches a FUSE daemon that still holds the partition after the directory is gone.
  EXPECT_TRUE(free_to_take(disk));

  // What was written is on the disk: mounted again, the file is there.
  Result<PrivateMount> again = mount_privately(disk, c.kind, options);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  // This second mount is left to the destructor.
  EXPECT_EQ(testing::read_file(again->path() + "/probe.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountsPrivately,
                         ::testing::Values(MountCase{FsKind::Vfat, true, "CAPSLEUTH"},
                                           MountCase{FsKind::Exfat, true, "CAPS exFAT"},
                                           MountCase{FsKind::Ext4, true, "capsleuth-ext4"},
                                           MountCase{FsKind::Vfat, false, "FUSE FAT"},
                                           MountCase{FsKind::Exfat, false, "FUSE exFAT"}),
                         [](const ::testing::TestParamInfo<MountCase>& info) {
                           // The suffix keeps the names unique, as Vfat and Exfat appear twice.
                           // The labels could not serve: GoogleTest takes no spaces in a test
                           // name.
                           return std::string(fs_name(info.param.kind)) +
                                  (info.param.kernel_driver ? "_kernel_first" : "_fuse");
                         });

TEST(MountPrivately, DroppedWhileMountedItUnmountsAndRemovesTheDirectory) {
  CAPSLEUTH_SCRATCH_DISK(disk, DISK_BYTES);
  ASSERT_TRUE(make_file_system(disk, FsKind::Ext4, ""));
  std::string dir;
  {
    Result<PrivateMount> mounted = mount_privately(disk, FsKind::Ext4);
    ASSERT_TRUE(mounted.has_value()) << mounted.error().text;
    dir = mounted->path();
    // `moved` is destroyed first and undoes the mount; `mounted`, its path emptied by the move,
    // then has nothing to undo.
    PrivateMount moved = std::move(*mounted);
    EXPECT_TRUE(mounted->path().empty());
    EXPECT_EQ(moved.path(), dir);
  }
  EXPECT_EQ(mounts_on(dir), 0);
  EXPECT_FALSE(testing::file_exists(dir));
  EXPECT_TRUE(free_to_take(disk));
}

// Unmounted from outside (by hand, or a FUSE daemon that ended): the mount is
// gone, and saying it is still there would send the user after nothing.
TEST(MountPrivately, AMountGoneAlreadyIsUnmounted) {
  CAPSLEUTH_SCRATCH_DISK(disk, DISK_BYTES);
  ASSERT_TRUE(make_file_system(disk, FsKind::Ext4, ""));
  Result<PrivateMount> mounted = mount_privately(disk, FsKind::Ext4);
  ASSERT_TRUE(mounted.has_value()) << mounted.error().text;
  const std::string dir = mounted->path();
  // Each call takes off one layer, so it repeats until umount2 fails because nothing is mounted
  // there. MNT_DETACH works even while the mount is busy.
  while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
  ASSERT_EQ(mounts_on(dir), 0);
  const Result<void> unmounted = mounted->unmount();
  ASSERT_TRUE(unmounted.has_value()) << unmounted.error().text;
  EXPECT_TRUE(mounted->path().empty());
  EXPECT_FALSE(testing::file_exists(dir));
}

// A disk of zeros: every way of mounting it fails, and no directory stays.
TEST(MountPrivately, NoFileSystemIsAnErrorThatLeavesNoDirectory) {
  CAPSLEUTH_SCRATCH_DISK(disk, DISK_BYTES);
  const TempDir parent;
  const MountCase cases[] = {{FsKind::Vfat, true, ""},
                             {FsKind::Exfat, true, ""},
                             {FsKind::Ext4, true, ""},
                             {FsKind::Vfat, false, ""},
                             {FsKind::Exfat, false, ""}};
  for (const MountCase& c : cases) {
    SCOPED_TRACE(std::string(fs_name(c.kind)) + (c.kernel_driver ? "" : " through FUSE"));
    PrivateMountOptions options;
    options.kernel_driver = c.kernel_driver;
    // A parent of the test's own, so any name found in it was left by the mount attempt.
    options.directory_parents = {parent.path()};
    const Result<PrivateMount> mounted = mount_privately(disk, c.kind, options);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_NE(mounted.error().text.find("Failed to mount " + disk), std::string::npos)
        << mounted.error().text;
    EXPECT_TRUE(testing::names_in(parent.path()).empty());
    // The disk is shared by the cases: one that kept hold of it would spoil the next.
    EXPECT_TRUE(free_to_take(disk));
  }
}

TEST(MountPrivately, MissingFuseProgramNamesItsPackage) {
  CAPSLEUTH_SCRATCH_DISK(disk, DISK_BYTES);
  const TempDir empty;
  const TempDir parent;
  // Together with the empty program_dirs this hides FUSE programs installed on the machine running
  // the test.
  const testing::ScopedEnv path("PATH", empty.path());
  const std::pair<FsKind, std::string> cases[] = {
      {FsKind::Vfat, "fusefat is not installed (package fusefat)"},
      {FsKind::Exfat, "mount.exfat-fuse is not installed (package exfat-fuse)"},
  };
  for (const auto& [kind, text] : cases) {
    PrivateMountOptions options;
    // Skips the kernel's driver, which could otherwise be tried before any program is looked for.
    options.kernel_driver = false;
    options.program_dirs = {};
    options.directory_parents = {parent.path()};
    const Result<PrivateMount> mounted = mount_privately(disk, kind, options);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mounted.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(mounted.error().text, text);
    EXPECT_TRUE(testing::names_in(parent.path()).empty());
  }
}

// Asked before anything is made: a kernel driver (loaded or a module) is
// enough; without one the FUSE program must be there; ext4 has no other way.
TEST(CheckMountable, TheKernelsDriverOrTheFuseProgram) {
  const TempDir tables;
  const TempDir empty;
  const testing::ScopedEnv path("PATH", empty.path());
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  testing::write_file(tables / "filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n");
  // Modules are kept in a directory named after the running kernel's release, so the made-up tree
  // has to use the real one.
  const std::filesystem::path release = std::filesystem::path(tables / "modules") / system.release;
  std::filesystem::create_directories(release);
  // Lists vfat but neither exfat nor ext4: vfat passes as a module, ext4 through the table above,
  // and exfat has neither.
  testing::write_file(release / "modules.dep",
                      "kernel/fs/fat/fat.ko.xz:\nkernel/fs/fat/vfat.ko.xz: kernel/fs/fat/fat.ko.xz\n");
  PrivateMountOptions options;
  options.program_dirs = {};
  options.kernel_file_systems = tables / "filesystems";
  options.kernel_modules = tables / "modules";
  EXPECT_TRUE(check_mountable(FsKind::Ext4, options).has_value());
  EXPECT_TRUE(check_mountable(FsKind::Vfat, options).has_value()) << "a module the kernel can load";
  const Result<void> exfat = check_mountable(FsKind::Exfat, options);
  ASSERT_FALSE(exfat.has_value());
  EXPECT_EQ(exfat.error().text, "mount.exfat-fuse is not installed (package exfat-fuse)");
  // With no such table ext4 loses its one proof, and modules.dep does not name it either.
  options.kernel_file_systems = tables / "none";
  const Result<void> ext4 = check_mountable(FsKind::Ext4, options);
  ASSERT_FALSE(ext4.has_value());
  EXPECT_EQ(ext4.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace capsleuth
