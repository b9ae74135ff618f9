/*
 * Checks the choice, preparation and vetting of journal directories against real temporary
 * directories and a made-up sysfs tree. The device tests mix the two: the temporary directory's
 * true st_dev is read first, then entered in a FakeSysfs at the top of a chosen stack, so that
 * check_journal_off_device starts from a real number and walks invented links. Each stack is tried
 * with a device it contains and with one it does not.
 */
#include "device/journal_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace capsleuth {
namespace {

using testing::TempDir;

// Each row feeds root flag, XDG value and HOME straight to the function, so the test does not
// depend on the environment it runs in. Relative and empty XDG values must give the same result as
// an unset one.
TEST(JournalPlace, DefaultDirectory) {
  struct Case {
    bool root;
    const char* xdg;
    const char* home;
    const char* expected;  // null: no place
  };
  const Case cases[] = {
      {true, "/x/state", "/home/u", "/var/lib/capsleuth"},
      {false, "/x/state", "/home/u", "/x/state/capsleuth"},
      {false, nullptr, "/home/u", "/home/u/.local/state/capsleuth"},
      {false, "relative", "/home/u", "/home/u/.local/state/capsleuth"},
      {false, "", "/home/u", "/home/u/.local/state/capsleuth"},
      {false, nullptr, nullptr, nullptr},
      {false, nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> directory = journal_directory_for(c.root, c.xdg, c.home);
    if (c.expected) {
      // value_or turns a failure into a readable mismatch instead of reading a value that is not
      // there.
      EXPECT_EQ(directory.value_or("(none)"), c.expected);
    } else {
      ASSERT_FALSE(directory);
      EXPECT_EQ(directory.error().kind, ErrorKind::NotFound);
    }
  }
}

TEST(JournalPlace, PreparedDirectoryIsPrivate) {
  TempDir dir;
  const std::string nested = dir / "state/capsleuth";
  ASSERT_TRUE(prepare_journal_directory(nested));
  // The parent is checked too, because it was missing and had to be made by the recursion.
  for (const std::string& made : {dir / "state", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(prepare_journal_directory(nested));  // already there

  ASSERT_EQ(::symlink(nested.c_str(), (dir / "link").c_str()), 0);
  // The target just passed as private, so the link alone is the reason for this refusal.
  EXPECT_EQ(prepare_journal_directory(dir / "link").error().kind, ErrorKind::PermissionDenied);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0700), 0);
  // mkdir's mode is filtered by the umask (0777 under 022 becomes 0755), so the open mode needs a
  // chmod.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
  const Result<void> shared = prepare_journal_directory(dir / "shared");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, ErrorKind::PermissionDenied);
  // A shared place (a fresh tmpfs is mode 1777) is refused with the way out.
  EXPECT_TRUE(
      shared.error().text.ends_with("others may write to the directory; give --journal a private one, "
                                    "e.g. " +
                                    dir / "shared/capsleuth (made with mode 0700)"))
      << shared.error().text;
  // The parent is still 0777 here: only the last directory is judged, not those above it.
  EXPECT_TRUE(prepare_journal_directory(dir / "shared/capsleuth")) << "the suggested room is taken";
  testing::write_file(dir / "file", "");
  // Creation lets an existing file through with EEXIST; the directory test after it must refuse
  // it.
  EXPECT_FALSE(prepare_journal_directory(dir / "file"));
}

// A sysfs of our own: the directory's file system sits on the block device
// of the test's choice, and that one on others (a partition on its disk, a
// mapped device on its slaves).
class FakeSysfs {
 public:
  explicit FakeSysfs(const TempDir& dir) : root_(dir / "sys") {
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/dev").c_str(), 0755);
    ::mkdir((root_ + "/dev/block").c_str(), 0755);
    ::mkdir((root_ + "/devices").c_str(), 0755);
  }
  const std::string& root() const { return root_; }

  // A device node under `parent` (a path below devices/, or empty).
  std::string add(dev_t device, const std::string& name, const std::string& parent = "",
                  bool partition = false) {
    // Nesting a partition below its disk matters: the code under test reaches the disk's dev file
    // through ".." from the partition's directory.
    const std::string path = root_ + "/devices/" + (parent.empty() ? "" : parent + "/") + name;
    ::mkdir(path.c_str(), 0755);
    testing::write_file(path + "/dev", number(device) + "\n");
    if (partition) testing::write_file(path + "/partition", "1\n");
    // Devices are looked up by number, so each one needs a link such as dev/block/8:17 to its
    // directory.
    EXPECT_EQ(::symlink(path.c_str(), (root_ + "/dev/block/" + number(device)).c_str()), 0);
    // The result is a path below devices/, ready to serve as a parent, a holder or a slave.
    return parent.empty() ? name : parent + "/" + name;
  }
  void add_slave(const std::string& holder, const std::string& slave) {
    ::mkdir((root_ + "/devices/" + holder + "/slaves").c_str(), 0755);
    // The link takes the last part of the slave's path: "sdb/sdb1" becomes "sdb1". Without a
    // slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    EXPECT_EQ(
        ::symlink((root_ + "/devices/" + slave).c_str(),
                  (root_ + "/devices/" + holder + "/slaves/" + slave.substr(slave.rfind('/') + 1)).c_str()),
        0);
  }

 private:
  static std::string number(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
  }
  std::string root_;
};

TEST(JournalPlace, RefusesADirectoryOnTheDeviceUnderTest) {
  TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  const dev_t here = st.st_dev;
  const dev_t disk = makedev(8, 16);
  // Never entered in a stack, so passing with it shows that the check does not simply refuse
  // everything.
  const dev_t other = makedev(8, 32);

  {
    FakeSysfs sysfs(dir);  // no entry for the directory's device
    EXPECT_EQ(check_journal_off_device(here, dir.path(), sysfs.root()).error().kind, ErrorKind::InvalidInput);
    // Without a sysfs entry only the directory's own number is compared, so the disk passes.
    EXPECT_TRUE(check_journal_off_device(disk, dir.path(), sysfs.root()));
  }
  // How the directory's device stands on `disk`.
  enum class Stack { Partition, MappedOverPartition, LoopOverFileOnPartition };
  for (const Stack stack : {Stack::Partition, Stack::MappedOverPartition, Stack::LoopOverFileOnPartition}) {
    SCOPED_TRACE(static_cast<int>(stack));
    TempDir fresh;
    FakeSysfs sysfs(fresh);
    const std::string sdb = sysfs.add(disk, "sdb");
    if (stack == Stack::Partition) sysfs.add(here, "sdb1", sdb, true);
    if (stack == Stack::MappedOverPartition) {
      const std::string part = sysfs.add(makedev(8, 17), "sdb1", sdb, true);
      // The walk must go from dm-0 by its slave link to 8:17, and from there as a partition to
      // 8:16.
      sysfs.add_slave(sysfs.add(here, "dm-0"), part);
    }
    if (stack == Stack::LoopOverFileOnPartition) {
      // The backing file is /proc/version; proc's device number stands for sdb1.
      struct stat proc {};
      ASSERT_EQ(::stat("/proc/version", &proc), 0);
      sysfs.add(proc.st_dev, "sdb1", sdb, true);
      const std::string loop = sysfs.root() + "/devices/" + sysfs.add(here, "loop0");
      ASSERT_EQ(::mkdir((loop + "/loop").c_str(), 0755), 0);
      // The walk takes this file's st_dev, which was entered above as sdb1, and so arrives at the
      // disk 8:16.
      testing::write_file(loop + "/loop/backing_file", "/proc/version\n");
    }
    const Result<void> refused = check_journal_off_device(disk, dir.path(), sysfs.root());
    ASSERT_FALSE(refused);
    // The message must name the device under test, not the directory's own device at the top of
    // the stack.
    EXPECT_NE(refused.error().text.find("lies on the device under test (8:16)"), std::string::npos)
        << refused.error().text;
    EXPECT_TRUE(check_journal_off_device(other, dir.path(), sysfs.root()));
  }
}

// A journal in memory does not outlive a power loss: the place tells.
TEST(JournalPlace, MemoryIsKnownByItsFileSystem) {
  const testing::TempDir disk;
  // The expectations for a place on disk cannot hold when the temporary directory is itself in
  // memory.
  if (memory_file_system(disk.path())) GTEST_SKIP() << "the temporary directory is in memory here";
  CAPSLEUTH_TMPFS(memory, 1 << 20);
  EXPECT_EQ(memory_file_system(memory.path()), "tmpfs");
  EXPECT_EQ(memory_file_system(disk.path()), std::nullopt);
  // A path that cannot be looked at gives the same answer as a disk, not an error.
  EXPECT_EQ(memory_file_system(disk / "missing"), std::nullopt);
}

}  // namespace
}  // namespace capsleuth
