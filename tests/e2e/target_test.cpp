// Where a run may write: never on the disk that holds the system or on a
// kernel file system, never where a link at FILE_PATH points the plan, never
// a directory made for a drive that is not mounted. The refusals run on
// directories of the system disk and check that nothing was written there;
// the runs that write use small tmpfs mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_block_device.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::file_exists;
using testing::names_in;
using testing::RunResult;
using testing::TempDir;

using testing::run_capsleuth;

const std::string MOUNT_HINT = "is the drive mounted? Give its mount point, e.g. /media/USER/LABEL";

// A run aimed at the system disk or a kernel file system stops before it
// writes, names the file system and says what to do; even --allow-system-disk
// makes no directory for a drive that is not there.
TEST(Target, RefusedBeforeAnythingIsWritten) {
  TempDir system_dir;  // under /tmp, on the file system that holds /
  struct stat root {};
  struct stat here {};
  ASSERT_EQ(::stat("/", &root), 0);
  ASSERT_EQ(::stat(system_dir.path().c_str(), &here), 0);
  if (root.st_dev != here.st_dev) GTEST_SKIP() << "/tmp is not on the root file system here";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string missing = system_dir / "usb/testfile.dat";
  const Case cases[] = {
      {{system_dir.path()}, " is on the system disk ("},
      {{system_dir / "t.dat", "1M"}, " is on the system disk ("},
      {{system_dir.path(), "1M", "--skip-verify", "-k"}, " is on the system disk ("},
      {{missing, "1M"}, system_dir / "usb does not exist: " + MOUNT_HINT},
      {{missing, "1M", "--allow-system-disk"}, system_dir / "usb does not exist: " + MOUNT_HINT},
      {{"/proc/capsleuth-test.dat", "1M"}, "/proc is on proc mounted at /proc, a file system of the kernel"},
      {{"/dev/capsleuth-test/t.dat", "1M"},
       "/dev/capsleuth-test is on devtmpfs mounted at /dev, a file system of the kernel"},
      {{"/sys/capsleuth", "1M", "--allow-system-disk"}, "/sys is on sysfs mounted at /sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const RunResult r = run_capsleuth(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Press Ctrl+C at any time to interrupt...\n\n\nTest failed - no verdict\n"))
        << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(MOUNT_HINT), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Creating file"), std::string::npos);
    EXPECT_TRUE(names_in(system_dir.path()).empty()) << "nothing written, no directory made";
  }
  EXPECT_FALSE(file_exists("/dev/capsleuth-test"));
}

// A link named FILE_PATH that points at a directory on another, small file
// system: the plan measures the file system the files really go to.
TEST(Target, ALinkAtFilePathCannotSteerThePlan) {
  CAPSLEUTH_TMPFS(big, 64 << 20);
  CAPSLEUTH_TMPFS(small, 8 << 20);
  std::filesystem::create_directory(small / "dir");
  std::filesystem::create_directory_symlink(small / "dir", big / "testfile.dat");
  const RunResult r = run_capsleuth({"testfile.dat", "-s", "-k", "-a"}, big.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[T] Target filesystem: " + small / "dir" +
                       "\n  -> Files: testfile.dat/testfile_1.dat ... on " + small.path() +
                       " (tmpfs: memory, not a drive)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [D] Total: 0.01 GB, used: "), std::string::npos)
      << "the small file system's figures";
  EXPECT_TRUE(file_exists(small / "dir/testfile_1.dat"));
  EXPECT_EQ(names_in(big.path()), std::vector<std::string>{"testfile.dat"}) << "the link alone";
}

// Directories made for the test files go again at the end when they are
// empty; a forced size far beyond the drive is refused before any name is
// looked at.
TEST(Target, MadeDirectoriesGoAndAbsurdSizesAreRefused) {
  CAPSLEUTH_TMPFS(drive, 16 << 20);
  const RunResult made = run_capsleuth({drive / "deep/er/t.dat", "1M"});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("Creating file 1: " + drive / "deep/er/t_1.dat"), std::string::npos);
  EXPECT_TRUE(names_in(drive.path()).empty()) << "deep/er removed";

  const RunResult kept = run_capsleuth({drive / "deep/er/t.dat", "1M", "-k"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_TRUE(file_exists(drive / "deep/er/t_1.dat")) << "kept files keep their directory";

  // Checking 2^34 names would take hours: the run's time-out would end it (-1).
  const RunResult absurd = run_capsleuth({drive / "x.dat", "15000000T", "-f"});
  EXPECT_EQ(absurd.status, 1);
  EXPECT_NE(absurd.err.find("is far beyond the whole file system (0.02 GB)"), std::string::npos)
      << absurd.err;
  EXPECT_FALSE(file_exists(drive / "x_1.dat"));
}

// The memory the system itself uses is no drive: a tmpfs at /dev/shm, /run
// or below /sys, or /tmp itself, is refused even with --allow-system-disk.
TEST(Target, MemoryOfTheSystemIsRefused) {
  std::vector<std::string> places;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string source, point, type, rest;
       mounts >> source >> point >> type && std::getline(mounts, rest);)
    if (type == "tmpfs" &&
        (point == "/dev/shm" || point == "/run" || point == "/sys/fs/cgroup" || point == "/tmp"))
      places.push_back(point);
  if (places.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm, /run, /sys/fs/cgroup or /tmp here";
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const std::string file = place + "/capsleuth-target-test.dat";
    const RunResult r = run_capsleuth({file, "1M", "--allow-system-disk"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(place + " is on tmpfs mounted at " + place +
                         ", memory the system uses, not a drive: " + MOUNT_HINT),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(place + "/capsleuth-target-test_1.dat"));
  }
}

// A DOS table of two partitions of `sectors` each from sector 2048, and the
// kernel told of them (BLKPG: a kernel may lack the reader for the table).
bool write_two_partitions(const std::string& device, std::uint32_t sectors) {
  std::array<unsigned char, 512> mbr{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    unsigned char* entry = mbr.data() + 446 + 16 * i;
    entry[4] = 0x83;
    const std::uint32_t first = 2048 + i * sectors;
    for (unsigned b = 0; b < 4; ++b) {
      entry[8 + b] = static_cast<unsigned char>(first >> (8 * b));
      entry[12 + b] = static_cast<unsigned char>(sectors >> (8 * b));
    }
  }
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::pwrite(fd, mbr.data(), mbr.size(), 0) == 512 && ::fsync(fd) == 0;
  for (int number = 1; number <= 2 && done; ++number) {
    blkpg_partition part{};
    part.start = (2048 + static_cast<long long>(number - 1) * sectors) * 512;
    part.length = static_cast<long long>(sectors) * 512;
    part.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    done = ::ioctl(fd, BLKPG, &arg) == 0 || errno == EBUSY;
  }
  ::close(fd);
  return done;
}

// Whether the node appeared within a few seconds (devtmpfs makes it, no udev needed).
bool appears(const std::string& node) {
  for (int i = 0; i < 100 && !file_exists(node); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return file_exists(node);
}

// The system disk by disk: in a mount namespace of its own, the first
// partition of a disk is mounted on /srv; then the other partition's file
// system, the disk itself and its fix are refused for holding the system,
// the disk before its mount is even looked at. Without /srv on it the same
// file system is a drive like any other.
TEST(Target, TheDiskOfASystemPlaceInAllItsFileSystems) {
  CAPSLEUTH_REQUIRE_ROOT();
  if (const std::string why = testing::FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!file_exists("/usr/bin/unshare") || !file_exists("/sbin/mkfs.ext4"))
    GTEST_SKIP() << "needs unshare (util-linux) and mkfs.ext4 (e2fsprogs)";
  testing::FakeDriveSetup setup;
  setup.advertised = 32 << 20;
  setup.partition_scan = true;
  std::string why;
  const auto drive = testing::FakeBlockDevice::create(setup, &why);
  ASSERT_TRUE(drive) << why;
  const std::string disk = drive->device();
  ASSERT_TRUE(write_two_partitions(disk, 16384)) << disk;
  const std::string first = disk + "p1";
  const std::string second = disk + "p2";
  ASSERT_TRUE(appears(first) && appears(second));
  for (const std::string& partition : {first, second}) {
    testing::RunOptions mkfs;
    mkfs.program = "/sbin/mkfs.ext4";
    mkfs.args = {"-q", "-F", partition};
    ASSERT_EQ(testing::run(mkfs).status, 0) << partition;
  }
  TempDir mnt;
  TempDir journals;
  struct Case {
    std::string srv;  // what goes on /srv; "-" for nothing
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string file = mnt / "t.dat";
  const Case cases[] = {
      {first,
       {file, "1M"},
       1,
       mnt.path() + " is on the system disk (ext4 on " + second + " mounted at " + mnt.path() +
           ", which holds /srv)"},
      {first,
       {"--journal", journals.path(), disk},
       1,
       disk + " holds the running system (/srv): it is never probed"},
      {first, {"--fix", "--yes", disk}, 1, disk + " holds the running system (/srv): it is never probed"},
      {"-", {file, "1M"}, 0, "Test completed successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srv + " " + c.args.front());
    testing::RunOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "if [ \"$1\" != - ]; then mount \"$1\" /srv || exit 99; fi; mount \"$2\" \"$3\" || exit 98; "
              "shift 3; exec \"$@\"",
              "sh",
              c.srv,
              second,
              mnt.path(),
              testing::capsleuth_binary()};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    const RunResult r = testing::run(o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("Creating file"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace capsleuth
