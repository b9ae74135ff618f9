// Where a run may write: never on the disk that holds the system or on a
// kernel file system, never where a link at FILE_PATH points the plan, never
// a directory made for a drive that is not mounted. The refusals run on
// directories of the system disk and check that nothing was written there;
// the runs that write use small tmpfs mounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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
      {{"/dev/sdz", "1M"}, "/dev is on devtmpfs mounted at /dev, a file system of the kernel"},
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
  EXPECT_FALSE(file_exists("/dev/sdz_1"));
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
  EXPECT_NE(r.out.find("  [D] Total: 0.01 GB\n"), std::string::npos) << "the small file system's figures";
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

}  // namespace
}  // namespace capsleuth
