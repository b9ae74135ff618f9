/*
 * Runs the cleanup on real files in a temporary directory and checks the returned result, the text
 * printed on stdout and stderr, and which files remain. The clean() helpers connect the cleanup to
 * the console printer while its output is captured. The one that takes a path opens a new series
 * first, so that series has created nothing and the files have to be recognised by their content.
 * Tests about files the run made itself, or about several runs, reuse one series or one directory.
 */
#include "device/cleanup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#undef BLOCK_SIZE  // the kernel's, from <sys/mount.h>; the test block's size is ours

#include "core/block.h"
#include "support/blocks.h"
#include "support/process.h"
#include "ui/cleanup_console.h"
#include "ui/style.h"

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

// The result leaves the lambda by reference, because capture() hands back only the printed text.
Outcome clean(TestSeries& series, bool styled = false) {
  Result<void> result;
  ConsoleCleanupEvents console(OutputStyle{.styled = styled});
  testing::Captured captured = capture([&] { result = cleanup_test_files(series, console); });
  return {result, captured};
}

// A series that cannot be opened comes back as a failed result with nothing captured, so the
// caller's check of the result reports it.
Outcome clean(const std::string& path, bool styled = false) {
  Result<TestSeries> series = open_series(path);
  if (!series) return {fail(series.error()), {}};
  return clean(*series, styled);
}

using testing::test_blocks;

// Index 6 is the gap: t_7.dat holds a valid test block and still stays, because the search by name
// ends at the first missing index. The three deleted files are t_1, t_2 and t_5.
TEST(CleanupTestFiles, DeletesOurFilesOnlyAndNamesTheOthers) {
  TempDir dir;
  write_file(dir / "t.dat", test_blocks(0, 2));  // FILE_PATH itself is never a test file
  write_file(dir / "t_1.dat", test_blocks(0, 2));
  // An empty file counts as a test file and is deleted.
  write_file(dir / "t_2.dat", "");
  write_file(dir / "t_3.dat", "the user's notes");
  write_file(dir / "outside", "x");
  // A link at a test file's name is left in place, and so is the file it points to.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "t_4.dat").c_str()), 0);
  write_file(dir / "t_5.dat", test_blocks(16384, 2));
  write_file(dir / "t_7.dat", test_blocks(0, 1));  // beyond the gap
  const Outcome outcome = clean(dir / "t.dat");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.captured.out,
            "\nCleaning up test files...\n[OK] 3 file(s) deleted\n"
            "[!] Left alone (not a test file): " +
                dir / "t_3.dat" +
                "\n"
                "[!] Left alone (not a test file): " +
                dir / "t_4.dat" + "\n");
  EXPECT_EQ(outcome.captured.err, "");
  for (const char* gone : {"t_1.dat", "t_2.dat", "t_5.dat"}) EXPECT_FALSE(file_exists(dir / gone)) << gone;
  for (const char* kept : {"t.dat", "t_3.dat", "t_4.dat", "outside", "t_7.dat"})
    EXPECT_TRUE(file_exists(dir / kept)) << kept;
}

TEST(CleanupTestFiles, NothingToDelete) {
  TempDir dir;
  const Outcome outcome = clean(dir / "t.dat");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\nNo test files found to delete\n");
}

// A file this run created is its own whatever the drive made of its content,
// also beyond a gap that a skipped file left.
TEST(CleanupTestFiles, FilesThisRunCreated) {
  // Index 2 is missing, so only the series' own record of what it created leads the cleanup to
  // t_3.dat.
  TempDir dir;
  Result<TestSeries> series = open_series(dir / "t.dat");
  ASSERT_TRUE(series.has_value());
  for (const std::uint64_t index : {1, 3}) {
    Result<UniqueFd> file = create_series_file(*series, index);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    // These 7 bytes are not in the test-file format, so the content cannot be what marks the file
    // as ours.
    ASSERT_EQ(::write(file->get(), "garbled", 7), 7);
  }
  const Outcome outcome = clean(*series);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\n[OK] 2 file(s) deleted\n");
  EXPECT_FALSE(file_exists(dir / "t_3.dat"));
}

// The first run deletes t_1.dat, which opens a gap at index 1. The second run therefore does not
// reach t_2.dat and prints no "Left alone" line for it.
TEST(CleanupTestFiles, StyledLines) {
  TempDir dir;
  write_file(dir / "t_1.dat", "");
  write_file(dir / "t_2.dat", "x");
  // The switch outlives the calls, so it is turned off again before the checks to keep the output
  // of later tests plain.
  set_colors_enabled(true);
  const Outcome deleted = clean(dir / "t.dat", true);
  const Outcome none = clean(dir / "t.dat", true);
  set_colors_enabled(false);
  EXPECT_EQ(deleted.captured.out,
            "\n\x1b[2mCleaning up test files...\x1b[0m\n\x1b[32m✓\x1b[0m 1 file(s) deleted\n"
            "\x1b[33m⚠️\x1b[0m Left alone (not a test file): " +
                dir / "t_2.dat" + "\n");
  EXPECT_EQ(none.captured.out,
            "\n\x1b[2mCleaning up test files...\x1b[0m\n\x1b[2mNo test files found to delete\x1b[0m\n");
}

// A file with something mounted on it cannot be unlinked, even by root.
class Pinned {
 public:
  explicit Pinned(const std::string& path) : path_(path) {
    write_file(path + ".src", "");
    capsleuth::testing::private_mount_namespace();  // a killed test leaves no mount behind
    ok_ = ::mount((path + ".src").c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  // Detaching works even while the file is in use. It happens only after a successful mount, and
  // before the TempDir outside the block removes its files.
  ~Pinned() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The bind mount shows the empty ".src" file at t_1.dat, so the cleanup takes it for a test file
// and tries to delete it. The unlink fails with EBUSY, yet t_2.dat after it is still deleted.
TEST(CleanupTestFiles, UndeletableFiles) {
  CAPSLEUTH_REQUIRE_ROOT();
  TempDir dir;
  write_file(dir / "t_1.dat", "");
  write_file(dir / "t_2.dat", "");
  {
    Pinned pinned(dir / "t_1.dat");
    if (!pinned.ok()) GTEST_SKIP() << "cannot bind-mount here";
    const Outcome outcome = clean(dir / "t.dat");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::Other);
    EXPECT_EQ(outcome.result.error().text,
              "Cleanup failed: 1 test file(s) could not be deleted and remain on the drive");
    EXPECT_EQ(outcome.captured.out, "\nCleaning up test files...\n[OK] 1 file(s) deleted\n");
    EXPECT_EQ(outcome.captured.err,
              "Failed to delete " + (dir / "t_1.dat") + ": Device or resource busy (os error 16)\n");

    // Only the pinned file is left now, so this run has one failure and no deletion to report.
    const Outcome alone = clean(dir / "t.dat");
    ASSERT_FALSE(alone.result);
    // Nothing was deleted, but a file remains: never "No test files found".
    EXPECT_EQ(alone.captured.out, "\nCleaning up test files...\n");
    EXPECT_EQ(alone.captured.err,
              "Failed to delete " + (dir / "t_1.dat") + ": Device or resource busy (os error 16)\n");
  }
}

}  // namespace
}  // namespace capsleuth
