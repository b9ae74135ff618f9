/*
 * Runs cleanup_test_files on real files in temporary directories and checks its result, the exact
 * text it prints and what is left on disk. The cases go through clean, which captures the output.
 * The failure case needs root, since it pins a file with a bind mount.
 */
#include "verify/cleanup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "console/style.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::file_exists;
using testing::TempDir;
using testing::write_file;

struct Outcome {
  Result<void> result;
  testing::Captured captured;
};

// The lambda stores the result through its reference capture, since capture itself hands back only
// the output.
Outcome clean(const std::string& path, bool styled = false) {
  Result<void> result;
  testing::Captured captured = capture([&] { result = cleanup_test_files(path, styled); });
  return {result, captured};
}

// There is no t_3.dat, so the search ends after t_2.dat: t.dat, t_1.dat and t_2.dat make the count
// of 3.
TEST(CleanupTestFiles, DeletesEveryTestFile) {
  TempDir dir;
  for (const char* name : {"t.dat", "t_1.dat", "t_2.dat", "t_4.dat"}) write_file(dir / name, "x");
  const Outcome outcome = clean(dir / "t.dat");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\n[OK] 3 file(s) deleted\n");
  EXPECT_EQ(outcome.captured.err, "");
  EXPECT_FALSE(file_exists(dir / "t.dat"));
  EXPECT_FALSE(file_exists(dir / "t_2.dat"));
  EXPECT_TRUE(file_exists(dir / "t_4.dat"));  // beyond the gap
}

TEST(CleanupTestFiles, NothingToDelete) {
  TempDir dir;
  const Outcome outcome = clean(dir / "t.dat");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\nNo test files found to delete\n");
}

// The link is listed because discovery follows it to a regular file, but unlink takes away only
// the link's own name.
TEST(CleanupTestFiles, RemovesLinksNotTargets) {
  TempDir dir;
  write_file(dir / "target", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "t_1.dat").c_str()), 0);
  const Outcome outcome = clean(dir / "t.dat");
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(file_exists(dir / "t_1.dat"));
  EXPECT_TRUE(file_exists(dir / "target"));
}

TEST(CleanupTestFiles, StyledLines) {
  TempDir dir;
  write_file(dir / "t_1.dat", "x");
  // The first call removes t_1.dat, so the second finds nothing and gives the other styled line.
  // Colors are off again before the checks, so a failed one cannot leave them on for other tests.
  set_colors_enabled(true);
  const Outcome deleted = clean(dir / "t.dat", true);
  const Outcome none = clean(dir / "t.dat", true);
  set_colors_enabled(false);
  EXPECT_EQ(deleted.captured.out,
            "\n\x1b[2mCleaning up test files...\x1b[0m\n\x1b[32m✓\x1b[0m 1 file(s) deleted\n");
  EXPECT_EQ(none.captured.out,
            "\n\x1b[2mCleaning up test files...\x1b[0m\n\x1b[2mNo test files found to delete\x1b[0m\n");
}

// A file with something mounted on it cannot be unlinked, even by root.
class Pinned {
 public:
  explicit Pinned(const std::string& path) : path_(path) {
    write_file(path + ".src", "");
    capsleuth::testing::private_mount_namespace();  // a killed test leaves no mount behind
    // The bind mount turns path into a mount point, for which unlink fails with EBUSY. When the
    // mount itself fails, ok_ is false and the destructor has nothing to detach.
    ok_ = ::mount((path + ".src").c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~Pinned() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(CleanupTestFiles, UndeletableFiles) {
  CAPSLEUTH_REQUIRE_ROOT();
  TempDir dir;
  write_file(dir / "t_1.dat", "x");
  write_file(dir / "t_2.dat", "x");
  {
    // The inner scope ends the mount before dir is destroyed, so the pinned file can be removed
    // again by then.
    Pinned pinned(dir / "t_1.dat");
    if (!pinned.ok()) GTEST_SKIP() << "cannot bind-mount here";
    const Outcome outcome = clean(dir / "t.dat");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::Other);
    EXPECT_EQ(outcome.result.error().text, "Failed to delete some files");
    EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\n[OK] 1 file(s) deleted\n");
    EXPECT_EQ(outcome.captured.err,
              "Failed to delete " + (dir / "t_1.dat") + ": Device or resource busy (os error 16)\n");

    // The first call got past the failure on t_1.dat and deleted t_2.dat. Only the pinned file is
    // left, so the line about no files found and the error now come together.
    const Outcome alone = clean(dir / "t.dat");
    ASSERT_FALSE(alone.result);
    EXPECT_EQ(alone.captured.out, "\nCleaning up test files...\nNo test files found to delete\n");
    EXPECT_EQ(alone.captured.err,
              "Failed to delete " + (dir / "t_1.dat") + ": Device or resource busy (os error 16)\n");
  }
}

}  // namespace
}  // namespace capsleuth
