// The run touches nothing that it did not create: the real binary against
// hostile entries at the test files' names, user files at FILE_PATH,
// directories and mount points as FILE_PATH, a drive that goes away, a second
// run, an earlier run's files, stop signals, a closed stdout and a hung read.
// Everything runs on small tmpfs mounts or the simulated drive (root only).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#undef BLOCK_SIZE  // the kernel's, from <sys/mount.h>; the test block's size is ours

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/block.h"
#include "fakedrive_mount.h"
#include "support/blocks.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::count_of;
using testing::file_exists;
using testing::read_file;
using testing::RunOptions;
using testing::RunResult;
using testing::write_file;
using testing::writer_blocks;

constexpr std::uint64_t MiB = 1 << 20;
const std::string FOREIGN = " already exists and is not a test file; choose another FILE_PATH";

RunResult capsleuth(std::vector<std::string> args, std::string cwd = "") {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = std::move(cwd);
  o.timeout = std::chrono::seconds(60);
  return testing::run(o);
}

// The names in a directory.
std::set<std::string> entries(const std::string& dir) {
  const std::vector<std::string> names = testing::names_in(dir);
  return {names.begin(), names.end()};
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Test files of an earlier run: `files` of `blocks` blocks each, numbered on
// across the files (only the headers are written; the bodies stay holes).
void write_earlier_run(const std::string& base, int files, std::uint64_t blocks) {
  for (int i = 0; i < files; ++i) {
    const std::string path = base + "_" + std::to_string(i + 1) + ".dat";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)), 0);
    for (std::uint64_t k = 0; k < blocks; ++k) {
      std::array<std::byte, 8> header{};
      encode_block_header(static_cast<std::uint64_t>(i) * blocks + k, header);
      ASSERT_EQ(::pwrite(fd, header.data(), 8, static_cast<off_t>(k * BLOCK_SIZE)), 8);
    }
    ::close(fd);
  }
}

// What stands at testfile_1.dat before a run decides what the run may do
// with it: an empty file is replaced, and anything else (a link too, never
// followed) ends the run before it writes, untouched.
TEST(Safety, EntriesAtATestFileName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& entry, const std::string& outside)> make;
    bool runs;
  };
  const Case cases[] = {
      {"link to a file off the drive",
       [](const std::string& e, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), e.c_str()), 0); },
       false},
      {"empty file", [](const std::string& e, const std::string&) { write_file(e, ""); }, true},
      {"hard link to a user's file",
       [](const std::string& e, const std::string&) {
         ASSERT_EQ(::link((e.substr(0, e.rfind('/')) + "/thesis.pdf").c_str(), e.c_str()), 0);
       },
       false},
      {"user's file", [](const std::string& e, const std::string&) { write_file(e, "my notes"); }, false},
      {"directory", [](const std::string& e, const std::string&) { ASSERT_EQ(::mkdir(e.c_str(), 0777), 0); },
       false},
      {"fifo", [](const std::string& e, const std::string&) { ASSERT_EQ(::mkfifo(e.c_str(), 0666), 0); },
       false},
      {"device node",
       [](const std::string& e, const std::string&) {
         ASSERT_EQ(::mknod(e.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAPSLEUTH_TMPFS(drive, 8 * MiB);
    testing::TempDir off_drive;
    const std::string outside = off_drive / "thesis.pdf";
    const std::string entry = drive / "testfile_1.dat";
    write_file(outside, "the thesis");
    write_file(drive / "thesis.pdf", "the thesis, on the drive");
    c.make(entry, outside);
    const ino_t before = inode_of(entry);

    const RunResult r = capsleuth({drive.path(), "1M"});
    EXPECT_EQ(read_file(outside), "the thesis");
    EXPECT_EQ(read_file(drive / "thesis.pdf"), "the thesis, on the drive");
    if (c.runs) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(entries(drive.path()), std::set<std::string>{"thesis.pdf"});
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Write phase failed: " + entry + FOREIGN + " [AlreadyExists]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Creating file"), std::string::npos);
    EXPECT_EQ(inode_of(entry), before);
    EXPECT_EQ(entries(drive.path()), (std::set<std::string>{"testfile_1.dat", "thesis.pdf"}));
  }
}

// FILE_PATH only names the series: the file at it is never read, written or
// deleted, and user files of the series' names stop the run untouched.
TEST(Safety, UserFilesAtAndAroundFilePath) {
  CAPSLEUTH_TMPFS(drive, 8 * MiB);
  write_file(drive / "notes.txt", "my notes");
  const RunResult notes = capsleuth({drive / "notes.txt", "1M"});
  EXPECT_EQ(notes.status, 0) << notes.err;
  EXPECT_NE(notes.out.find("Creating file 1: " + drive / "notes_1.txt"), std::string::npos);
  EXPECT_EQ(entries(drive.path()), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(read_file(drive / "notes.txt"), "my notes");

  std::set<std::string> photos;
  for (const char* name :
       {"photo.jpg", "photo_1.jpg", "photo_2.jpg", "photo_3.jpg", "photo_4.jpg", "photo_5.jpg"}) {
    write_file(drive / name, std::string("picture ") + name);
    photos.insert(name);
  }
  const RunResult photo = capsleuth({drive / "photo.jpg", "64K"});
  EXPECT_EQ(photo.status, 1);
  EXPECT_NE(photo.err.find(drive / "photo_1.jpg" + FOREIGN), std::string::npos) << photo.err;
  photos.insert("notes.txt");
  EXPECT_EQ(entries(drive.path()), photos);
  for (const char* name : {"photo.jpg", "photo_5.jpg"})
    EXPECT_EQ(read_file(drive / name), std::string("picture ") + name);
}

// A directory, however spelled, is tested itself: the files go inside it,
// and nothing lands on the file system around it.
TEST(Safety, DirectoryOrMountPointAsFilePath) {
  std::string why;
  auto mounted = testing::TmpfsMount::create(8 * MiB, &why, "usb");
  CAPSLEUTH_REQUIRE_ROOT();
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  const std::string usb = mounted->path();
  const std::string holder = usb.substr(0, usb.rfind('/'));
  std::filesystem::create_directory(usb + "/sub");
  const std::pair<std::string, std::string> cases[] = {
      {usb, ""}, {usb + "/", ""}, {".", usb}, {"..", usb + "/sub"}, {usb + "/sub/..", ""},
  };
  for (const auto& [path, cwd] : cases) {
    SCOPED_TRACE(path + " in " + cwd);
    const RunResult kept = capsleuth({path, "1M", "--keep-files", "--skip-verify"}, cwd);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(entries(usb), (std::set<std::string>{"sub", "testfile_1.dat"}));
    EXPECT_EQ(entries(holder), std::set<std::string>{"usb"});
    std::filesystem::remove(usb + "/testfile_1.dat");
  }
  // Verify-only and the cleanup find the files in the same place.
  ASSERT_EQ(capsleuth({usb + "/", "1M", "--keep-files", "--skip-verify"}).status, 0);
  const RunResult verified = capsleuth({usb + "/", "--verify-only"});
  EXPECT_NE(
      verified.out.find("\nFound 1 file(s) to verify\n\nVerifying file 1/1: " + usb + "/testfile_1.dat\n"),
      std::string::npos)
      << verified.out;
  const RunResult full = capsleuth({usb, "1M"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("[OK] Removed 1 test file(s) left by an earlier run\n"), std::string::npos);
  EXPECT_EQ(entries(usb), std::set<std::string>{"sub"});
}

// An earlier kept run of more files is removed before this run plans: it is
// neither verified, counted nor left behind.
TEST(Safety, EarlierKeptRunOfMoreFiles) {
  CAPSLEUTH_TMPFS(drive, 8 * MiB);
  write_earlier_run(drive / "t", 3, 32);
  const RunResult r = capsleuth({drive / "t.dat", "1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Removed 3 test file(s) left by an earlier run\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFound 1 file(s) to verify\n"), std::string::npos);
  EXPECT_NE(r.out.find("   -> Blocks written: 16\n"), std::string::npos);
  EXPECT_TRUE(entries(drive.path()).empty());
}

// A drive that goes while its last file or an earlier one is written: the
// phase says so, and nothing is measured or written on the file system the
// mount point stands on.
TEST(Safety, DriveUnmountedLazilyWhileWriting) {
  for (const char* size : {"1536M", "1G"}) {  // two files, or one: the drive goes during the first
    SCOPED_TRACE(size);
    std::string why;
    auto mounted = testing::TmpfsMount::create(1600 * MiB, &why, "usb");
    CAPSLEUTH_REQUIRE_ROOT();
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    const std::string usb = mounted->path();
    RunOptions o;
    o.args = {usb, size};
    o.interrupt_after = "Creating file 1";
    o.action = [&](pid_t) { ::umount2(usb.c_str(), MNT_DETACH); };
    const RunResult r = testing::run(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Write phase failed: The drive under test is gone: " + usb +
                         " is no longer the directory this run started on"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("All files generated successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Remaining space"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting verification"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nTest failed - no verdict\n")) << r.out;
    EXPECT_TRUE(entries(usb).empty()) << "written to the file system under the drive";
  }
}

// A test file replaced by the user's file while the run writes a later one:
// the user's bytes are neither graded nor deleted, and the run ends without a verdict.
TEST(Safety, TestFileReplacedWhileWritingGivesNoVerdict) {
  CAPSLEUTH_TMPFS(drive, 1600 * MiB);
  write_file(drive / "user.txt", std::string(4 * MiB, 'u'));
  RunOptions o;
  o.args = {drive.path(), "1536M"};
  o.interrupt_after = "Creating file 2";
  o.action = [&](pid_t) {
    ASSERT_EQ(::rename((drive / "user.txt").c_str(), (drive / "testfile_1.dat").c_str()), 0);
  };
  const RunResult r = testing::run(o);
  const std::string replaced =
      drive / "testfile_1.dat" +
      " was replaced by another file during the test; that file was left alone, and no "
      "verdict is drawn from it [AlreadyExists]\n";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: Verification failed: " + replaced)) << r.err;
  EXPECT_EQ(r.out.find("FRAUD ANALYSIS REPORT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Left alone (not a test file): " + drive / "testfile_1.dat"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nTest failed - no verdict\n")) << r.out;
  EXPECT_EQ(entries(drive.path()), std::set<std::string>{"testfile_1.dat"});
  EXPECT_EQ(read_file(drive / "testfile_1.dat"), std::string(4 * MiB, 'u'));
}

// A user's file at a test file's name is no test file: verify-only leaves it
// alone and draws no verdict from it.
TEST(Safety, VerifyOnlyOnAUsersFileAtATestName) {
  CAPSLEUTH_TMPFS(drive, 16 * MiB);
  std::string notes;
  while (notes.size() < 3 * BLOCK_SIZE) notes += "the user's own notes, line after line\n";
  write_file(drive / "testfile_1.dat", notes);
  const RunResult r = capsleuth({drive.path(), "--verify-only"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: Verification failed: " + drive / "testfile_1.dat" +
                       " is not a test file: it holds no block that this tool wrote; it was left alone, and "
                       "no verdict is drawn from it [InvalidData]\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("DAMAGED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FRAUD ANALYSIS REPORT"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nVerification failed - no verdict\n")) << r.out;
  EXPECT_EQ(read_file(drive / "testfile_1.dat"), notes);
}

TEST(Safety, SecondRunOnTheSameDirectoryFailsAtOnce) {
  CAPSLEUTH_TMPFS(drive, 1100 * MiB);
  RunResult second;
  RunOptions first;
  first.args = {drive.path(), "1G"};
  first.interrupt_after = "Creating file 1";
  first.action = [&](pid_t) { second = capsleuth({drive / "other.dat", "1M"}); };
  const RunResult r = testing::run(first);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   [OK] GENUINE"), std::string::npos);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: Another capsleuth run is testing " + drive.path() +
                            "; wait for it to end or test another directory [ResourceBusy]\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("Starting write test phase"), std::string::npos);
  EXPECT_TRUE(entries(drive.path()).empty());
}

// Every way out of a run that is not a forced one cleans up.
TEST(Safety, StopRequestsCleanUp) {
  struct Case {
    const char* name;
    int signal;  // 0: the reader of stdout goes away
    const char* when;
    bool blocked = false;  // the parent started the run with the stop signals blocked
  };
  const Case cases[] = {
      {"SIGTERM while writing", SIGTERM, "Creating file 1"},
      {"SIGHUP while writing", SIGHUP, "Creating file 1"},
      {"SIGTERM while verifying", SIGTERM, "Verifying file 1/1"},
      {"SIGHUP while verifying", SIGHUP, "Verifying file 1/1"},
      {"stdout closed while writing", 0, "Creating file 1"},
      {"stdout closed while verifying", 0, "Verifying file 1/1"},
      {"SIGTERM, blocked by the parent, while writing", SIGTERM, "Creating file 1", true},
      {"SIGINT, blocked by the parent, while verifying", SIGINT, "Verifying file 1/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAPSLEUTH_TMPFS(drive, 1100 * MiB);
    RunOptions o;
    o.args = {drive.path(), "1G"};
    o.interrupt_after = c.when;
    o.interrupt_signal = c.signal;
    o.close_stdout = c.signal == 0;
    o.block_stop_signals = c.blocked;
    const RunResult r = testing::run(o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_LT(r.status, 128) << "ended by the signal";
    if (c.signal != 0) {
      EXPECT_NE(r.status, 0) << "an interrupted run is no success";
    }
    EXPECT_TRUE(entries(drive.path()).empty());
    if (c.signal == 0) {
      EXPECT_EQ(r.err, "") << "nothing more is said";
    } else {
      EXPECT_NE(r.out.find("\nInterrupt signal received, stopping...\n"), std::string::npos);
      EXPECT_NE(r.out.find("\nCleaning up test files...\n[OK] 1 file(s) deleted\n"), std::string::npos)
          << r.out;
    }
  }
}

// Ctrl-C twice on a run whose read hangs: the first once the drive holds the
// read, the second once the run has taken the first (it prints its line
// after it noted the arrival) and then the three seconds after which a
// second one ends the run at once have passed.
std::function<void(pid_t, const RunResult&)> ctrl_c_twice_once_held(const fakedrive::testing::FakeMount& drive) {
  enum class Stage { Hanging, FirstSent, Waiting, Done };
  auto stage = std::make_shared<Stage>(Stage::Hanging);
  auto taken = std::make_shared<std::chrono::steady_clock::time_point>();
  return [&drive, stage, taken](pid_t pid, const RunResult& so_far) {
    const auto now = std::chrono::steady_clock::now();
    switch (*stage) {
      case Stage::Hanging:
        if (drive.log().find("fakedrive: holding a read") == std::string::npos) return;
        ::kill(pid, SIGINT);
        *stage = Stage::FirstSent;
        return;
      case Stage::FirstSent:
        if (so_far.out.find("Interrupt signal received") == std::string::npos) return;
        *taken = now;
        *stage = Stage::Waiting;
        return;
      case Stage::Waiting:
        if (now - *taken < std::chrono::seconds(3) + std::chrono::milliseconds(100)) return;
        ::kill(pid, SIGINT);
        *stage = Stage::Done;
        return;
      case Stage::Done: return;
    }
  };
}

// A read that never returns cannot notice Ctrl-C; a second one, three
// seconds after the first, ends the process at once and says what remains.
TEST(Safety, SecondCtrlCOnAHungReadEndsTheProcess) {
  struct Case {
    const char* hold_reads;  // reads past this hang
    const char* size;
  };
  // Every read hangs: the first sample, right after the first file is
  // written, never returns; or only the part of the sample past 20M does.
  for (const Case& c : {Case{"1", "1M"}, Case{"20M", "40M"}}) {
    SCOPED_TRACE(c.size);
    FAKEDRIVE_MOUNT(drive, std::string("advertised=64M,real=64M,mode=genuine,hold_reads=") + c.hold_reads);
    RunOptions o;
    o.args = {drive.path(), c.size};
    o.watch = ctrl_c_twice_once_held(drive);
    o.timeout = std::chrono::seconds(60);
    const RunResult r = testing::run(o);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "\nInterrupt signal received, stopping...\n"), 1u) << r.out;
    EXPECT_TRUE(r.err.ends_with("\nStopped at once by a second interrupt. Test files may remain: " +
                                drive / "testfile_*.dat\n"))
        << r.err;
  }
}

// The three seconds run from one request's arrival to the next: two quick
// Ctrl-Cs while a slow drive deletes the files stop nothing at once, and no
// interrupt line follows the run's last line.
TEST(Safety, TwoQuickCtrlCsDuringASlowCleanupLetItFinish) {
  FAKEDRIVE_MOUNT(drive, "advertised=64M,real=64M,mode=genuine,slow_unlink=3000");
  RunOptions o;
  o.args = {drive.path(), "1M"};
  o.interrupt_after = "Cleaning up test files...";
  o.interrupts = 2;
  o.interrupt_gap = std::chrono::milliseconds(800);
  o.timeout = std::chrono::seconds(60);
  const RunResult r = testing::run(o);
  EXPECT_NE(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("[OK] 1 file(s) deleted\n"), std::string::npos) << r.out;
  EXPECT_GT(r.out.rfind("\nTest completed successfully\n"), r.out.rfind("Interrupt signal received"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nTest completed successfully\n")) << r.out;
  EXPECT_TRUE(entries(drive.path()).empty());
}

// Standard streams closed by the parent: the run's messages go nowhere, and
// never into a test file or the results.
TEST(Safety, ClosedStandardStreamsNeverReachTheFiles) {
  CAPSLEUTH_TMPFS(drive, 16 * MiB);
  testing::TempDir results;
  RunOptions o;
  o.args = {drive.path(), "4M", "--json", results / "r.json"};
  o.close_standard_streams = true;
  const RunResult r = testing::run(o);
  EXPECT_EQ(r.status, 0) << "a genuine drive stays genuine";
  const std::string json = read_file(results / "r.json");
  EXPECT_TRUE(json.starts_with("{")) << json;
  EXPECT_NE(json.find("\"outcome\": \"genuine\""), std::string::npos) << json;
  EXPECT_EQ(json.find("Capsleuth v"), std::string::npos) << json;
  EXPECT_TRUE(entries(drive.path()).empty());
}

// A drive that loses data and gives files new inode numbers once the kernel
// forgets them (as FAT does): the run's own files are still its own.
TEST(Safety, OwnFilesGoEvenWhenTheDriveLosesThemAndRenumbersThem) {
  // The second file starts past the real capacity: it reads back blank, so
  // only the run's own record can tell it is a test file.
  FAKEDRIVE_MOUNT(drive, "advertised=1200M,real=512M,mode=drop,renumber");
  const RunResult r = capsleuth({drive.path(), "1100M"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FRAUD"), std::string::npos);
  EXPECT_NE(r.out.find("\nCleaning up test files...\n[OK] 2 file(s) deleted\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Left alone"), std::string::npos) << r.out;
  EXPECT_TRUE(entries(drive.path()).empty());
}

// An earlier run's file cut short by a crash is the tool's and goes; a
// user's file that merely looks like a header at a test file's name stays.
TEST(Safety, EarlierFilesAreKnownByWhatOnlyTheWriterMakes) {
  CAPSLEUTH_TMPFS(drive, 16 * MiB);
  write_file(drive / "testfile_1.dat", writer_blocks(new_run_id(), 0, 4).substr(0, 3 * BLOCK_SIZE + 1000));
  std::string lookalike(BLOCK_SIZE, 'u');
  lookalike.replace(5, 3, "\x96\x3c\x5a");
  write_file(drive / "testfile_2.dat", lookalike);
  const RunResult r = capsleuth({drive.path(), "1M"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[OK] Removed 1 test file(s) left by an earlier run\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Left alone (not a test file): " + drive / "testfile_2.dat"), std::string::npos);
  EXPECT_EQ(entries(drive.path()), std::set<std::string>{"testfile_2.dat"});
  EXPECT_EQ(read_file(drive / "testfile_2.dat"), lookalike);
}

// A user's file moved onto a test file's name while the run deletes the
// test files is never deleted: each name is judged as it goes.
TEST(Safety, AFileMovedOntoATestNameDuringRemovalStays) {
  FAKEDRIVE_MOUNT(drive, "advertised=64M,real=64M,mode=genuine,slow_unlink=500");
  const RunId earlier = new_run_id();
  for (int i = 0; i < 3; ++i)
    write_file(drive / ("testfile_" + std::to_string(i + 1) + ".dat"), writer_blocks(earlier, 2 * i, 2));
  write_file(drive / "notes.txt", "the user's notes");
  RunOptions o;
  o.args = {drive.path(), "1M"};
  o.interrupt_after = "Starting write test phase";
  o.action = [&](pid_t) {
    // Once the first earlier file is on its way out (a look at a name waits
    // for no lock, a listing would), the user moves the notes; the move lands
    // as soon as that file's slow unlink is done, long before the third.
    for (int tries = 0; tries < 1000 && file_exists(drive / "testfile_1.dat"); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::rename((drive / "notes.txt").c_str(), (drive / "testfile_3.dat").c_str()), 0);
  };
  o.timeout = std::chrono::seconds(60);
  const RunResult r = testing::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(drive / "testfile_3.dat"), "the user's notes");
  EXPECT_NE(r.out.find("Left alone (not a test file): " + drive / "testfile_3.dat"), std::string::npos)
      << r.out;
  EXPECT_EQ(entries(drive.path()), std::set<std::string>{"testfile_3.dat"});
}

// The path goes to the system byte for byte: the free space measured is the
// drive's, not the current directory's.
TEST(Safety, MountPathThatIsNotUtf8) {
  std::string why;
  auto mounted = testing::TmpfsMount::create(32 * MiB, &why, "usb\xff");
  CAPSLEUTH_REQUIRE_ROOT();
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  const std::string usb = mounted->path();
  const std::string shown = usb.substr(0, usb.size() - 1) + "\xEF\xBF\xBD";
  const RunResult r = capsleuth({usb}, "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("[T] Target filesystem: " + shown + "\n  -> Files: " + shown + "/testfile_1.dat ... on " +
                 shown + " (tmpfs: memory, not a drive)\n  [D] Total: 0.03 GB, used: "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Creating file 1: " + shown + "/testfile_1.dat"), std::string::npos);
  EXPECT_NE(r.out.find("   [OK] GENUINE"), std::string::npos);
  EXPECT_TRUE(entries(usb).empty());
}

}  // namespace
}  // namespace capsleuth
