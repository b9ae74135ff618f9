/*
 * Runs the series functions against real files, links, FIFOs and mounts, so the kernel's own
 * answers are part of what is checked. The path rules come first, then the recognition of test
 * blocks, then opening, locking, creating, reading and removing. Most tests put entries into a
 * temporary directory, open a series on it and compare both the returned value and what is left on
 * disk. The cases that need a precise moment or a refused system call swap the series' directory
 * operations for a fake.
 */
#include "device/series.h"

#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#undef BLOCK_SIZE  // the kernel's, from <sys/mount.h>; the test block's size is ours

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/block.h"
#include "device/fake_dir_ops.h"
#include "support/blocks.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::FakeDirOps;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::test_blocks;
using testing::writer_blocks;

TEST(TestBasePath, ADirectoryGetsTheDefaultName) {
  TempDir tmp;
  // The directory's name has a dot in it, so a rule that took anything with an extension for a
  // file would fail here. The inner directory must exist for "usb.stick/sub/.." to name a
  // directory; that path is expected back with its ".." still in it, because this step does not
  // canonicalise.
  std::filesystem::create_directories(tmp / "usb.stick/sub");
  write_file(tmp / "notes.txt", "x");
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "usb.stick", tmp / "usb.stick/testfile.dat"},
      {tmp / "usb.stick/", tmp / "usb.stick/testfile.dat"},
      {tmp / "usb.stick//", tmp / "usb.stick/testfile.dat"},
      {tmp / "usb.stick/sub/..", tmp / "usb.stick/sub/../testfile.dat"},
      {tmp / "notes.txt", tmp / "notes.txt"},  // a file names the series itself
      {tmp / "new.dat", tmp / "new.dat"},
      {tmp / "new/", tmp / "new/"},
      {".", "./testfile.dat"},
      {"..", "../testfile.dat"},
      {"/", "/testfile.dat"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(test_base_path(path), expected) << path;
}

TEST(SeriesDirectory, IsTheDirectoryPartOfTheNames) {
  // The expected values follow from the text of the path alone, so none of these paths has to
  // exist. A trailing slash does not make the last component a directory: "a/b/" still splits into
  // "a" and the name "b".
  const std::pair<std::string, std::string> cases[] = {
      {"/media/usb/testfile.dat", "/media/usb"},
      {"testfile.dat", "."},
      {"/testfile.dat", "/"},
      {"a/b/", "a"},  // names from "a/b/" are a/b_1, ...
      {"./t.dat", "."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(series_directory(path), expected) << path;
}

TEST(ResolveTargetDir, Rules) {
  TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(tmp / "usb.stick");
  write_file(tmp / "old.dat", "x");
  write_file(tmp / "plain", "x");
  std::filesystem::create_symlink(tmp / "plain", tmp / "link");
  char cwd[4096];
  // The path "." exists, so it is canonicalised to the absolute working directory. The bare
  // "testfile.dat" is expected to be missing there, so it gives an unresolved "." instead.
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));

  const std::pair<std::string, std::string> cases[] = {
      {tmp / "testfile.dat", root},              // not there yet, has an extension
      {tmp / "usb.stick", root + "/usb.stick"},  // an existing directory is its own target
      {tmp / "usb.stick/", root + "/usb.stick"},
      {tmp / "old.dat", root},
      {tmp / "plain", root},  // an existing file, even without an extension
      {tmp / "link", root},
      {tmp / "nothing/probe", tmp / "nothing"},  // a test file's path: its files stand beside it
      {tmp / "nothing/deeper.d/", tmp / "nothing"},
      {"testfile.dat", "."},
      {"data.", "."},
      {"/", "/"},
      {".", cwd},
      {"/no-such-dir-here/t.bin", "/no-such-dir-here"},
      {"/t.bin", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(resolve_target_dir(path), expected) << path;
}

TEST(NearestExisting, WalksUpByTheDirectoryRule) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  // For "a/b/c.dat" the walk tries a/b/c.dat, a/b and a before it reaches the temporary directory.
  // Below the regular file "f" the lookups fail with ENOTDIR rather than ENOENT, and the walk has
  // to go on past that too until it stands at "f". Relative paths end at ".", the empty one
  // included.
  const std::pair<std::string, std::string> cases[] = {
      {tmp.path(), tmp.path()},
      {tmp / "a/b/c.dat", tmp.path()},
      {tmp / "a/b/", tmp.path()},
      {tmp / "f", tmp / "f"},
      {tmp / "f/x/y", tmp / "f"},  // past a look that fails otherwise than "not there"
      {"", "."},
      {"no-such-name-here/t.dat", "."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(nearest_existing(path), expected) << path;
}

TEST(HoldsTestBlocks, RecognisesOnlyWhatTheWriterProduces) {
  struct Case {
    const char* name;
    std::string data;
    bool ours;
  };
  const RunId run = new_run_id();
  // A second run id gives blocks that are valid in themselves but belong to another run, which a
  // tail must not.
  const RunId other = new_run_id();
  std::string lookalike(BLOCK_SIZE, '\0');  // a user's file with the header mask's top bytes
  lookalike[5] = '\x96';
  lookalike[6] = '\x3c';
  lookalike[7] = '\x5a';
  // Lengths decide many of these cases. With blocks of 65536 bytes, the file cut short by a crash
  // has 132072 bytes: two whole blocks and 1000 bytes of the third. Inside a first block, 1000
  // bytes are enough to recognise the writer's prefix, while 20 fall below the minimum of 32.
  // Old-format data needs at least two whole blocks whose numbers follow on, so block 0 followed
  // by block 5 is refused, and so is a single block.
  const Case cases[] = {
      {"one block", writer_blocks(run, 0, 1), true},
      {"a later file's blocks", writer_blocks(run, 49152, 3), true},
      {"cut short by a crash", writer_blocks(run, 16384, 3).substr(0, 2 * BLOCK_SIZE + 1000), true},
      {"cut short inside its first block", writer_blocks(run, 16384, 1).substr(0, 1000), true},
      {"a tail that is not the next block",
       writer_blocks(run, 16384, 2) + writer_blocks(run, 7, 1).substr(0, 1000), false},
      {"a tail of another run", writer_blocks(run, 0, 1) + writer_blocks(other, 1, 1).substr(0, 1000), false},
      {"too little to tell", writer_blocks(run, 0, 1).substr(0, 20), false},
      {"a changed byte in the first block",
       [&] {
         std::string d = writer_blocks(run, 0, 2);
         // Offset 40000 lies inside the first block of 65536 bytes. The second block stays intact,
         // so the refusal has to come from the first block failing its own check.
         d[40000] ^= 1;
         return d;
       }(),
       false},
      {"old format, blocks that follow on", test_blocks(49152, 3), true},
      {"old format, one block", test_blocks(0, 1), false},
      {"old format, cut short", test_blocks(0, 2).substr(0, BLOCK_SIZE + 8), false},
      {"a user's 64 KiB file that looks like a header", lookalike, false},
      {"empty", "", false},
      {"a partial block", test_blocks(0, 1).substr(0, 1000), false},
      {"blocks that do not follow on", test_blocks(0, 1) + test_blocks(5, 1), false},
      // Every header counts: the first, and each one after the second.
      {"old format, a last block that does not follow on", test_blocks(0, 2) + test_blocks(9, 1), false},
      {"old format, a first block of the user's",
       "%PDF-1.7" + std::string(BLOCK_SIZE - 8, ' ') + test_blocks(1, 2), false},
      {"zeros", std::string(2 * BLOCK_SIZE, '\0'), false},
      {"ones", std::string(2 * BLOCK_SIZE, '\xff'), false},
      {"a user's document", "%PDF-1.7" + std::string(BLOCK_SIZE - 8, ' '), false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "f", c.data);
    const UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(holds_test_blocks(fd.get(), c.data.size()), c.ours) << c.name;
  }
}

TEST(ExamineEntry, WhatStandsAtAName) {
  struct Case {
    const char* name;
    // Puts the entry at `path`; `tmp` is there for a case that needs a second file beside it. An
    // ASSERT inside one of these functions returns from that function only, and the test body goes
    // on.
    std::function<void(const std::string& path, const TempDir& tmp)> make;
    EntryKind kind;
  };
  // The FIFO has no writer, so a look that opened it for reading in blocking mode would hang the
  // test. An empty file counts as ours here although holds_test_blocks refuses empty data: the two
  // functions answer different questions.
  const Case cases[] = {
      {"nothing", [](const std::string&, const TempDir&) {}, EntryKind::Missing},
      {"test blocks", [](const std::string& p, const TempDir&) { write_file(p, test_blocks(0, 2)); },
       EntryKind::Ours},
      {"empty file", [](const std::string& p, const TempDir&) { write_file(p, ""); }, EntryKind::Ours},
      {"user's file", [](const std::string& p, const TempDir&) { write_file(p, "notes"); },
       EntryKind::Foreign},
      {"link to test blocks",
       [](const std::string& p, const TempDir& tmp) {
         write_file(tmp / "blocks", test_blocks(0, 1));
         ASSERT_EQ(::symlink((tmp / "blocks").c_str(), p.c_str()), 0);
       },
       EntryKind::Link},
      {"directory", [](const std::string& p, const TempDir&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
       EntryKind::Foreign},
      {"fifo", [](const std::string& p, const TempDir&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       EntryKind::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The series' base is t.dat and the number goes in front of the extension, so test file 1 is
    // t_1.dat. The base name itself never has to exist.
    c.make(tmp / "t_1.dat", tmp);
    Result<TestSeries> series = open_series(tmp / "t.dat");
    ASSERT_TRUE(series.has_value());
    EXPECT_EQ(examine_entry(*series, 1), c.kind);
  }
}

TEST(ListSeriesFiles, RegularFilesUpToTheFirstGap) {
  TempDir tmp;
  write_file(tmp / "t.dat", "never one of them");
  // One byte is no test block, yet the file is listed: listing goes by name and file type, and
  // does not judge the contents.
  write_file(tmp / "t_1.dat", "x");
  write_file(tmp / "t_2.dat", "x");
  // The link's target is a regular file, but the link still ends the list at number 3. That also
  // keeps t_4.dat out, although it is a regular file.
  ASSERT_EQ(::symlink((tmp / "t_1.dat").c_str(), (tmp / "t_3.dat").c_str()), 0);
  write_file(tmp / "t_4.dat", "x");
  Result<TestSeries> series = open_series(tmp / "t.dat");
  ASSERT_TRUE(series.has_value());
  const std::vector<SeriesFile> files = list_series_files(*series);
  // An ASSERT, because files[1] below would be out of range on a shorter list.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].index, 2u);
  EXPECT_EQ(files[1].path, tmp / "t_2.dat");
}

TEST(OpenSeries, OneRunADirectory) {
  TempDir tmp;
  Result<TestSeries> first = open_series(tmp.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->file_path, tmp / "testfile.dat");
  // A different base name in the same directory is refused as well, since the lock belongs to the
  // directory. Both opens happen in one process, so the lock must conflict between two descriptors
  // of the same process, as flock does and classic fcntl record locks do not.
  const Result<TestSeries> second = open_series(tmp / "other.dat");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::ResourceBusy);
  EXPECT_EQ(second.error().text, "Another capsleuth run is testing " + tmp.path() +
                                     "; wait for it to end or test another directory");
  // Overwriting the result with an error destroys the series it held. That closes the directory's
  // descriptor and with it gives up the lock, so the next open succeeds.
  first = fail(make_error(ErrorKind::Other, "released"));
  EXPECT_TRUE(open_series(tmp / "other.dat").has_value());
}

// Nothing is made before the write phase asks for it.
TEST(OpenSeries, MissingDirectoryIsMadeOnRequest) {
  TempDir tmp;
  Result<TestSeries> series = open_series(tmp / "a/b/t.dat");
  ASSERT_TRUE(series.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
  // No directory is open at this point, and the look must report a missing entry rather than fail
  // on the absent descriptor.
  EXPECT_EQ(examine_entry(*series, 1), EntryKind::Missing);
  ASSERT_TRUE(make_series_directory(*series).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b"));
  EXPECT_TRUE(create_series_file(*series, 1).has_value());
  EXPECT_TRUE(std::filesystem::exists(tmp / "a/b/t_1.dat"));
}

// The nearest existing ancestor must be a directory, and every look on the
// way up must find nothing there or the directory itself.
TEST(OpenSeries, WhereNoDirectoryCanBe) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  // The directory part is "f", which exists but is a regular file, so the walk up stops there at
  // once.
  const Result<TestSeries> in_a_file = open_series(tmp / "f/t.dat");
  ASSERT_FALSE(in_a_file.has_value());
  EXPECT_EQ(in_a_file.error().kind, ErrorKind::NotADirectory);
  EXPECT_EQ(in_a_file.error().text,
            tmp / "f" +
                " is not a directory: FILE_PATH names the drive's mount point or a test "
                "file in a directory on it");
  // Looking up "f/sub" fails with ENOTDIR, not with "not there". open_series reports that error
  // and names the path it failed on, whereas nearest_existing walks on past the same failure.
  const Result<TestSeries> below_a_file = open_series(tmp / "f/sub/t.dat");
  ASSERT_FALSE(below_a_file.has_value());
  EXPECT_EQ(below_a_file.error().os_code, ENOTDIR);
  EXPECT_EQ(below_a_file.error().text,
            "Failed to open directory " + tmp / "f/sub" + ": " + os_error(ENOTDIR).text);
}

TEST(CheckDrive, NoticesAnUnmountedOrCoveredDrive) {
  CAPSLEUTH_REQUIRE_ROOT();
  for (const bool cover : {false, true}) {
    SCOPED_TRACE(cover ? "another file system mounted over it" : "unmounted");
    std::string why;
    std::optional<testing::TmpfsMount> drive = testing::TmpfsMount::create(1 << 20, &why);
    if (!drive) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    Result<TestSeries> series = open_series(drive->path());
    ASSERT_TRUE(series.has_value());
    // Shows that the check passes while the drive is in place, so the failure below can only come
    // from the change made in between.
    ASSERT_TRUE(check_drive(*series).has_value());
    if (cover) {
      // The path now leads to the new tmpfs, while the series' descriptor still refers to the
      // directory underneath it.
      ASSERT_EQ(::mount("tmpfs", drive->path().c_str(), "tmpfs", 0, "size=1m"), 0);
    } else {
      // The series holds the directory open, so a plain unmount would fail with EBUSY. MNT_DETACH
      // takes the mount out of the tree at once and leaves the open descriptor usable.
      ASSERT_EQ(::umount2(drive->path().c_str(), MNT_DETACH), 0);
    }
    const Result<void> checked = check_drive(*series);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, ErrorKind::NotConnected);
    // Creation has to check the drive before it makes anything. Otherwise the file would land on a
    // file system that is no longer the one at the path.
    const Result<UniqueFd> created = create_series_file(*series, 1);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, ErrorKind::NotConnected);
    EXPECT_FALSE(std::filesystem::exists(drive->path() + "/testfile_1.dat"));
    // Takes off only the topmost mount, the one this test put there itself.
    if (cover) ::umount2(drive->path().c_str(), MNT_DETACH);
  }
}

// The removal moves a test file to a private name and judges it again
// there before the unlink: what another program put at the name between the
// first look and the rename goes back where it was, whole.
TEST(RemoveSeriesFiles, JudgesEachFileAgainAtItsPrivateName) {
  struct Case {
    const char* name;
    bool user_moves_in;         // the user's notes land on the name just before the rename
    std::optional<int> refuse;  // the unlink fails with this errno
    std::uint64_t removed;
    bool left_alone;
    std::size_t failures;
  };
  // In the second case the file that was ours is replaced by the notes just before the rename, so
  // nothing is removed and the name is reported as left alone. In the third the file is ours, but
  // the unlink fails with EACCES, which counts as one failure and not as an entry left alone.
  const Case cases[] = {
      {"nothing moves", false, std::nullopt, 1, false, 0},
      {"a user's file moved onto the name", true, std::nullopt, 0, true, 0},
      {"the unlink is refused", false, EACCES, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string earlier = writer_blocks(new_run_id(), 0, 2);
    write_file(tmp / "testfile_1.dat", earlier);
    write_file(tmp / "notes.txt", "the user's notes");
    Result<TestSeries> series = open_series(tmp.path());
    ASSERT_TRUE(series.has_value());
    FakeDirOps fake;
    fake.before_rename = [&](int dir, const std::string& from, const std::string&) {
      // The source name limits this to the move away from the public name, so the rename back does
      // not set it off. Once the notes have moved they no longer exist under their old name, so it
      // happens at most once.
      if (c.user_moves_in && from == "testfile_1.dat" && testing::file_exists(tmp / "notes.txt")) {
        ASSERT_EQ(::renameat(dir, "notes.txt", dir, "testfile_1.dat"), 0);
      }
    };
    if (c.refuse) fake.refuse_unlink = [&](const std::string&) { return c.refuse; };
    // The series only borrows this pointer, so `fake` must outlive the calls made through the
    // series. It is set after open_series, which starts every series on the real operations.
    series->ops = &fake.ops;

    const RemovalReport report = remove_series_files(*series);
    EXPECT_EQ(report.removed, c.removed);
    EXPECT_EQ(report.failures.size(), c.failures);
    EXPECT_EQ(report.left_alone,
              c.left_alone ? std::vector<std::string>{tmp / "testfile_1.dat"} : std::vector<std::string>{});
    if (c.user_moves_in) {
      EXPECT_EQ(read_file(tmp / "testfile_1.dat"), "the user's notes");
      // The notes must not even have been the subject of an unlink; finding them at the name
      // afterwards would not show that alone.
      EXPECT_TRUE(fake.unlinked.empty());
    } else if (c.removed == 0) {
      EXPECT_EQ(read_file(tmp / "testfile_1.dat"), earlier) << "back at its name";
    } else {
      // The full listing also shows that no file is left behind under a private name.
      EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"notes.txt"});
    }
  }
}

// A test file is read only while its name carries the very file the series
// holds: the one this run created, or the one found when it was listed.
TEST(OpenSeriesFile, ReadsOnlyTheFileTheSeriesHolds) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "created by this run" : "found on the drive");
    TempDir tmp;
    Result<TestSeries> series = open_series(tmp.path());
    ASSERT_TRUE(series.has_value());
    SeriesFile file;
    if (written) {
      // With this set, files_to_verify returns the files the run created instead of listing the
      // drive.
      series->written = true;
      ASSERT_TRUE(create_series_file(*series, 1).has_value());
      file = files_to_verify(*series).at(0);
    } else {
      write_file(tmp / "testfile_1.dat", test_blocks(0, 2));
      file = list_series_files(*series).at(0);
    }
    ASSERT_TRUE(open_series_file(*series, file).has_value());
    // Written while testfile_1.dat still exists, so the two files are bound to have different
    // inode numbers. The rename keeps the inode of user.txt, and that is how the replacement can
    // be told from the file the series holds.
    write_file(tmp / "user.txt", "the user's notes");
    ASSERT_EQ(::rename((tmp / "user.txt").c_str(), (tmp / "testfile_1.dat").c_str()), 0);
    const Result<UniqueFd> opened = open_series_file(*series, file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(opened.error().text, tmp / "testfile_1.dat" +
                                       " was replaced by another file during the test; that file was left "
                                       "alone, and no verdict is drawn from it");
  }
}

// A link at a test file's name is never removed to make room for the file.
TEST(CreateSeriesFile, LeavesALinkAtTheNameAlone) {
  TempDir tmp;
  write_file(tmp / "outside", "the user's notes");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "testfile_1.dat").c_str()), 0);
  Result<TestSeries> series = open_series(tmp.path());
  ASSERT_TRUE(series.has_value());
  const Result<UniqueFd> created = create_series_file(*series, 1);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, ErrorKind::AlreadyExists);
  // Both ends are checked: removing the entry would lose the link, and opening through it for
  // writing could change the user's file.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "testfile_1.dat"));
  EXPECT_EQ(read_file(tmp / "outside"), "the user's notes");
}

}  // namespace
}  // namespace capsleuth
