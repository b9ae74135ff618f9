/*
 * Runs the write phase on a real temporary directory, with the system services faked, and compares
 * the files, the printed text and the outcome with what is expected. A test first sets the fields
 * of a Writer and the hooks of its fake, then calls write(), which opens the series, runs
 * write_test_files under capture and packs the results into a Written. The hooks choose a call to
 * fail by its number, so the split size matters: one write call takes up to 16 blocks, so with the
 * default split of 4 blocks an undisturbed call n is file n. Time comes from the fake as well,
 * moving on by per_write at each write, so the tests of intervals do not wait.
 */
#include "write/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <numeric>

#include "core/block.h"
#include "core/text.h"
#include "device/fake_os.h"
#include "support/process.h"
#include "ui/write_console.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::count_of;
using testing::FakeOs;
using testing::TempDir;
using namespace std::chrono_literals;

// The default style prints bracketed tags such as [OK] but still draws the rule of the summary
// with "─"; the first transcript sets ascii_only to get "=" instead.
constexpr OutputStyle ASCII{};
// A block is 64 KiB, so 16 of them make 1 MiB and the default file of 4 blocks is 0.25 MiB, which
// is where the small MiB figures in the expected texts come from.
constexpr std::uint64_t B = BLOCK_SIZE;

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor is among
// them, but it is there in each count and drops out when two counts are compared.
std::size_t open_fds() {
  const auto fds = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

// What one run left: its result, its captured stdout and stderr, and its outcome. The outcome is
// kept beside the result because a failed result holds only the error.
struct Written {
  Result<std::uint64_t> result;
  std::string out;
  std::optional<std::uint64_t> failed_write_at{};
  std::string err{};
  WriteOutcome outcome{};
};

// A fixture for one directory. It can be run more than once, and a later run then finds the files
// of the earlier one.
struct Writer {
  TempDir tmp;
  FakeOs fake;
  StopFlag flag = make_stop_flag();
  // Small files keep the tests quick and make a few blocks span several of them: 10 blocks become
  // files of 4, 4 and 2.
  std::uint64_t split = 4 * B;
  // On by default, so a run goes past the free space and past failed files; a test of an error
  // that ends the phase has to turn it off.
  bool force = true;
  bool quick = false;
  // A percentage of the free space, used by MAX runs: 98 of 409600 free bytes gives 401408.
  double margin = 98;
  OutputStyle style = ASCII;
  WriteEvents* events = nullptr;  // none: the console's, captured

  std::string stem = "t";

  // Resolved through links, because the transcript test compares it with the target path the
  // console prints.
  std::string dir() const { return std::filesystem::canonical(tmp.path()).string(); }
  // Must follow the naming of the series opened in write(): the stem "t" from "t.dat" gives
  // "t_1.dat", "t_2.dat" and so on, counted from 1.
  std::string file(int n) const { return tmp / (stem + "_" + std::to_string(n) + ".dat"); }

  // Every run, whatever its way out, leaves no descriptor open behind it but
  // the series' directory, which the run holds until its end.
  Written write(std::uint64_t size) {
    // The result 0 is what a caller gets if the series cannot be opened.
    Written w{0, ""};
    // Counted before the series is opened, so its directory descriptor has to be closed again by
    // the second count. The inner block sees to that by ending the life of the series first.
    const std::size_t fds_before = open_fds();
    {
      Result<TestSeries> series = open_series(tmp / (stem + ".dat"));
      EXPECT_TRUE(series.has_value());
      if (!series) return w;
      const auto printed = capture([&] {
        const WriteOptions options{
            .size = size, .force = force, .quick = quick, .safety_margin = margin, .stop = flag};
        ConsoleWriteEvents console(style);
        WriteOutcome outcome;
        const Result<void> wrote =
            write_test_files(*series, options, events ? *events : console, outcome, fake.os(), split);
        // Success is turned into the bytes the outcome counted, so a test can check for failure
        // and read the amount from the same value.
        w.result = wrote ? Result<std::uint64_t>(outcome.bytes) : Result<std::uint64_t>(fail(wrote.error()));
        w.failed_write_at = outcome.failed_write_at;
        w.outcome = outcome;
      });
      w.out = printed.out;
      w.err = printed.err;
      // Read while the series still exists, since it is destroyed at the end of this block.
      created = series->created.size();
    }
    EXPECT_EQ(open_fds(), fds_before) << "a descriptor was left open";
    return w;
  }
  std::size_t created = 0;  // files the last run noted as its own

  // The block numbers in file n, in order.
  std::vector<std::uint64_t> headers(int n) const {
    // Reads the file back from disk and decodes the first 8 bytes of each block, so it shows what
    // was really stored and in what order.
    const std::string data = testing::read_file(file(n));
    // A file must end on a whole block. The loop below would pass over a shorter tail, so it is
    // caught here.
    EXPECT_EQ(data.size() % B, 0u);
    std::vector<std::uint64_t> numbers;
    for (std::size_t at = 0; at + B <= data.size(); at += B)
      numbers.push_back(decode_block_number(
          std::span<const std::byte, 8>(reinterpret_cast<const std::byte*>(data.data() + at), 8)));
    return numbers;
  }
};

// Half open: range(4, 8) is 4, 5, 6, 7, the blocks of the second file of four. `to` must not be
// below `from`, or the unsigned difference wraps to a huge size.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::string repeat(std::string_view piece, int times) {
  std::string r;
  for (int i = 0; i < times; ++i) r += piece;
  return r;
}

// Acts like a failed system call: errno is set and -1 returned. In an on_write hook a value stands
// for the result of the call, while an empty optional lets the fake write as usual.
std::optional<ssize_t> failing_with(int code) {
  errno = code;
  return -1;
}

TEST(WriteTestFiles, TranscriptOfOneFile) {
  Writer w;
  w.split = 16 * B;
  // The one batch of 1 MiB takes one second on the fake clock, which gives exactly the "1.0
  // seconds (1.0 MiB/s)" expected below.
  w.fake.per_write = 1s;
  w.style.ascii_only = true;
  const Written run = w.write(1048576);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, 1048576u);
  const std::string d = w.dir();
  EXPECT_EQ(run.out, "[T] Target filesystem: " + d +
                         "\n"
                         "\nTotal size to write: 0.00 GB\n"
                         "\nCreating file 1: " +
                         w.file(1) +
                         "\n"
                         "File size: 1.00 MiB (0.00 GB)\n"
                         "Created in: 1.0 seconds (1.0 MiB/s)\n"
                         "\n" +
                         std::string(60, '=') +
                         "\n"
                         "[OK] 1 file(s) created/partially written\n"
                         "-> Remaining space: 1.02 GB\n"
                         "Write: 0.00 GB in 1.0 s, 1.0 MiB/s\n"
                         "All files generated successfully\n");
  // 16 blocks just fill one WRITE_BUFFER_SIZE, so the whole file goes out in a single call.
  EXPECT_EQ(w.fake.writes, 1);
  EXPECT_EQ(w.fake.syncs, 1);
  EXPECT_EQ(w.headers(1), range(0, 16));
}

TEST(WriteTestFiles, StyledTranscriptPieces) {
  Writer w;
  w.style.styled = true;
  // Call 2 is the only batch of file 2, so file 1 stands complete and the run ends on a full
  // device.
  w.fake.on_write = [](int call, int, const std::byte*, std::size_t) {
    return call == 2 ? failing_with(ENOSPC) : std::nullopt;
  };
  // This switch is separate from the style and outlasts the Writer, so it is turned off right
  // after the run, before the plain output of other tests could pick up colour codes.
  set_colors_enabled(true);
  const Written run = w.write(8 * B);
  set_colors_enabled(false);
  for (const std::string& piece : std::vector<std::string>{
           "\n\x1b[36mCreating file\x1b[0m 1: " + w.file(1) +
               "\n\x1b[36mFile size:\x1b[0m 0.25 MiB (0.00 GB)\n",
           std::string("\x1b[2mCreated in:\x1b[0m 0.0 seconds (0.0 MiB/s)\n"),
           std::string("\n\x1b[31m💀\x1b[0m Disk full while writing! (at 0.2 MiB)\n"),
           std::string("  \x1b[31m→\x1b[0m Final available space: 976.6 MiB\n"),
           std::string("\n\x1b[1;31m💀\x1b[0m DISK FULL while writing file 2\n"),
           std::string("  \x1b[33m→\x1b[0m Written so far: 0.00 GB\n"),
           "\n\x1b[36m" + repeat("─", 60) + "\x1b[0m\n",
           std::string("\x1b[32m✓\x1b[0m 1 file(s) created/partially written\n"),
           std::string("\x1b[2m→\x1b[0m Remaining space: 1.02 GB\n"),
           std::string("WARNING: Test incomplete - disk full or errors occurred\n"
                       "  → Will verify the 0.00 GB that were successfully written\n"),
       })
    EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n--- in ---\n" << run.out;
}

// Block numbers run on from file to file instead of starting again at 0, so a block's number gives
// its place in the whole run.
TEST(WriteTestFiles, NumbersBlocksAcrossFiles) {
  Writer w;
  const Written run = w.write(10 * B);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, 10 * B);
  EXPECT_EQ(w.headers(1), range(0, 4));
  EXPECT_EQ(w.headers(2), range(4, 8));
  EXPECT_EQ(w.headers(3), range(8, 10));
  EXPECT_FALSE(testing::file_exists(w.file(4)));
  // Two blocks are 0.125 MiB, shown with two decimals as 0.12.
  EXPECT_NE(run.out.find("\nCreating file 3: " + w.file(3) + "\nFile size: 0.12 MiB (0.00 GB)\nCreated in: "),
            std::string::npos);
  EXPECT_NE(run.out.find("[OK] 3 file(s) created/partially written\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("All files generated successfully\n"));
  EXPECT_EQ(w.fake.syncs, 3);
}

// Sizes are rounded down to whole blocks: 102400 bytes are 1.56 blocks, so one is written. The
// rest is not counted as a shortfall, so even a size of 100 bytes, with no file at all, ends in
// success.
TEST(WriteTestFiles, PartsOfLessThanOneBlockAreNeitherWrittenNorMissed) {
  struct Case {
    std::uint64_t size;  // explicit; 0 is MAX
    std::uint64_t written;
    int files;
  };
  const Case cases[] = {
      {102400, B, 1},           // 100 KiB: one block
      {16 * B, 16 * B, 4},      // 1 MiB in four files of the 4-block split
      {6 * B + 100, 6 * B, 2},  // the 100 bytes get no file of their own
      {100, 0, 0},              // nothing whole to write
      {0, 6 * B, 2},            // MAX: 98% of 409600 bytes is 6.125 blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Writer w;
    // Block size, total blocks and available blocks: 100 blocks of 4096 bytes leave 409600 bytes
    // free.
    w.fake.figures = FsFigures{4096, 1000, 100};
    if (c.size == 0) w.fake.accepts = 409600;  // MAX goes on until the drive takes no more
    // An explicit 16 blocks is 1 MiB, more than the 409600 bytes free, and gets past planning only
    // with force. The MAX case has to fit without it.
    w.force = c.size != 0;
    const Written run = w.write(c.size);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, c.written);
    EXPECT_EQ(count_of(run.out, "\nCreating file "), static_cast<std::size_t>(c.files));
    EXPECT_NE(run.out.find(fmt("[OK] {} file(s)", c.files)), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("All files generated successfully\n")) << run.out;
  }
}

// One file of three batches has two gaps between batches, so at 10 s a batch there are two checks.
// At 9.5 s the first gap is too early and the second, at 19 s, is due, which makes one.
TEST(WriteTestFiles, SpaceChecksWhileWriting) {
  struct Case {
    Clock::duration per_write;
    std::optional<std::uint64_t> free;  // nullopt: the probe fails
    std::size_t checks;
    std::string line;  // printed at each check
    std::uint64_t written;
  };
  // The warning limit is 100 blocks, or 6.25 MiB: 5 MiB free is below it and warns, while exactly
  // the limit does not. A failed probe and a nearly full file system are reported, yet neither
  // stops the writing.
  const Case cases[] = {
      {0s, 1 << 30, 0, "", 48 * B},
      {9500ms, 1 << 30, 1, "", 48 * B},  // whole seconds: 9.5 s is not yet 10
      {10s, 1 << 30, 2, "", 48 * B},
      {10s, 5 * 1048576, 2, "\n[!] Very low disk space! (5.0 MiB remaining)\n", 48 * B},
      {10s, LOW_SPACE_WARN_BYTES, 2, "", 48 * B},
      {10s, std::nullopt, 2, "[!] Could not check disk space: Could not determine available space for ",
       48 * B},
      // Nearly full by statfs: a warning, and writing goes on until the drive itself refuses.
      {10s, 600000, 2, "\n[!] Very low disk space! (0.6 MiB remaining)\n", 48 * B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt("{} s a write, {} checks", std::chrono::duration<double>(c.per_write).count(), c.checks));
    Writer w;
    w.split = 48 * B;  // one file of three batches
    w.fake.per_write = c.per_write;
    if (c.free)
      w.fake.figures = FsFigures{1, 1 << 30, *c.free};
    else
      w.fake.figures.reset();
    const Written run = w.write(48 * B);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, c.written);
    // The plan and the summary probe once each, quietly after the plan.
    EXPECT_EQ(w.fake.fstatvfs_calls + w.fake.statvfs_paths.size(), c.checks + 2);
    EXPECT_EQ(count_of(run.out, "-> Checking space on filesystem"), 0u) << run.out;
    if (!c.line.empty()) {
      // The probe of the plan and that of the summary must not print this line, so its count is
      // that of the checks during writing alone.
      EXPECT_EQ(count_of(run.out, c.line), c.checks) << run.out;
    }
    EXPECT_EQ(w.headers(1), range(0, 48));
  }
}

TEST(WriteTestFiles, ProgressLinesBetweenFilesEveryThirtySeconds) {
  // Three files have two gaps. At 31 s a file each gap is due. At 29 s the first is not, but the
  // second comes after 58 s and is. The interval starts again after a line is printed.
  for (const auto& [per_write, lines] : {std::pair{31s, 2}, std::pair{29s, 1}, std::pair{0s, 0}}) {
    Writer w;
    w.split = 16 * B;  // one batch a file
    w.fake.per_write = per_write;
    const Written run = w.write(48 * B);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(count_of(run.out, "  [C] Progress: 0.0 GB written, 1.0 GB remaining\n"),
              static_cast<std::size_t>(lines))
        << run.out;
    // With no progress line the first find gives npos, the largest value, so the check also holds
    // for the 0 s case.
    EXPECT_GT(run.out.find("[C] Progress"), run.out.find("Creating file 2"));  // never before the first file
  }
  Writer w;
  w.split = 16 * B;
  w.fake.per_write = 31s;
  const Written run = w.write(32 * B);
  // The progress line's probe is quiet: the plan showed the figures.
  EXPECT_NE(
      run.out.find("Creating file 2: " + w.file(2) +
                   "\nFile size: 1.00 MiB (0.00 GB)\n  [C] Progress: 0.0 GB written, 1.0 GB remaining\n"),
      std::string::npos)
      << run.out;
}

TEST(WriteTestFiles, WritesContinueAfterPartialAndInterruptedCalls) {
  Writer w;
  // Calls 1, 4, 7 and so on are interrupted, and the others take at most 100000 bytes, which is
  // not a whole number of blocks. The writer must resume in the middle of a block at the right
  // byte, or the headers read back would be out of place.
  w.fake.on_write = [](int call, int fd, const std::byte* data, std::size_t size) -> std::optional<ssize_t> {
    if (call % 3 == 1) return failing_with(EINTR);
    return ::write(fd, data, std::min<std::size_t>(size, 100000));
  };
  const Written run = w.write(8 * B);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, 8 * B);
  EXPECT_EQ(w.headers(1), range(0, 4));
  EXPECT_EQ(w.headers(2), range(4, 8));
}

TEST(WriteTestFiles, FullDeviceDuringTheThirdFileKeepsTheEarlierOnes) {
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "write accepts nothing" : "ENOSPC");
    Writer w;
    w.fake.on_write = [zero](int call, int, const std::byte*, std::size_t) -> std::optional<ssize_t> {
      // Call 3 is the first write of file 3. Either answer is taken as a full drive although the
      // fake still reports 976.6 MiB free; the free space decides only for other errors, as the
      // EPERM test below shows.
      if (call != 3) return std::nullopt;
      return zero ? std::optional<ssize_t>(0) : failing_with(ENOSPC);
    };
    const Written run = w.write(12 * B);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, 8 * B);
    EXPECT_EQ(w.headers(1), range(0, 4));
    EXPECT_EQ(w.headers(2), range(4, 8));
    // Nothing of file 3 was stored, so the empty file is removed and the numbering ends at block
    // 7.
    EXPECT_FALSE(testing::file_exists(w.file(3)));
    // The place given is within the file: 0.25 MiB is the end of the refused batch of 4 blocks,
    // shown as 0.2, whereas the 8 blocks of the whole run would be 0.5 MiB.
    EXPECT_NE(run.out.find("\n[SKULL] Disk full while writing! (at 0.2 MiB)\n"
                           "  -> Final available space: 976.6 MiB\n\n[SKULL] DISK FULL while writing "
                           "file 3\n  -> Written so far: 0.00 GB\n\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[OK] 2 file(s) created/partially written\n"), std::string::npos);
    EXPECT_TRUE(
        run.out.ends_with("WARNING: Test incomplete - disk full or errors occurred\n"
                          "  -> Will verify the 0.00 GB that were successfully written\n"));
  }
}

// Once the drive is full, what its file system uses beyond its use at the
// start and this run's data went to other programs: no refusal of the
// drive's, and not tested. A drive that refuses alone, or beside a writer
// too small to tell from the file system's bookkeeping, is held to all it
// should take, as ever.
TEST(WriteTestFiles, SpaceOtherProgramsTookIsNoRefusal) {
  constexpr std::uint64_t MIB_ = 1 << 20;
  constexpr std::uint64_t FS_BLOCK = 4096;
  struct Case {
    const char* name;
    std::uint64_t others;  // bytes other programs wrote by the time the drive is full
    std::uint64_t refused_blocks;
    std::optional<std::uint64_t> taken_by_others;
  };
  // Of 200 MiB free the run takes 50, so 150 MiB are left to explain. If others took 50, the drive
  // refused 100 MiB, or 1600 blocks. The 2 MiB of the last case are within
  // OTHER_WRITERS_SLACK_BYTES, so the drive is held to the full 150 MiB, not 148.
  const Case cases[] = {
      {"another program filled the drive", 150 * MIB_, 0, 150 * MIB_},
      {"another program took some, the drive refused the rest", 50 * MIB_, 100 * MIB_ / B, 50 * MIB_},
      {"the drive alone refused", 0, 150 * MIB_ / B, std::nullopt},
      {"too little to tell from bookkeeping", 2 * MIB_, 150 * MIB_ / B, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.force = false;
    w.split = 16 * MIB_;
    // 256 MiB with 200 MiB free; the drive says full once the run wrote 50 MiB.
    w.fake.figures = FsFigures{FS_BLOCK, 256 * MIB_ / FS_BLOCK, 200 * MIB_ / FS_BLOCK};
    w.fake.on_write = [&w, &c](int, int, const std::byte*, std::size_t) -> std::optional<ssize_t> {
      // Batches of 1 MiB reach 50 MiB exactly, so the refusal comes on a batch boundary, 2 MiB
      // into the fourth file of 16 MiB.
      if (w.fake.accepted < 50 * MIB_) return std::nullopt;
      // The free space has to drop before the call fails, because the share of other programs is
      // worked out from the figures read once the drive is full.
      w.fake.figures->available_blocks = (150 * MIB_ - c.others) / FS_BLOCK;
      return failing_with(ENOSPC);
    };
    const Written run = w.write(0);
    ASSERT_TRUE(run.result.has_value()) << run.out;
    // The 2 MiB of the unfinished fourth file count as well: 3 * 16 + 2 = 50.
    EXPECT_EQ(*run.result, 50 * MIB_);
    EXPECT_EQ(run.outcome.refused_blocks, c.refused_blocks);
    EXPECT_EQ(run.outcome.taken_by_others, c.taken_by_others);
    EXPECT_FALSE(run.outcome.whole_drive) << "none of them tested all of the drive";
  }
}

// A failed write and a failed sync are treated differently. The first removes the file and ends
// the phase with an error unless force is set. The second keeps the file and still ends in
// success, and force only decides whether the next file is written.
TEST(WriteTestFiles, OtherWriteFailures) {
  struct Case {
    int write_errno;  // 0: the sync fails instead
    int sync_errno;
    ErrorKind kind;
  };
  const Case cases[] = {
      {EDQUOT, 0, ErrorKind::FilesystemQuotaExceeded},
      {EIO, 0, ErrorKind::Other},
      {EFBIG, 0, ErrorKind::FileTooLarge},
      {0, EIO, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    const int code = c.write_errno ? c.write_errno : c.sync_errno;
    SCOPED_TRACE(code);
    for (const bool force : {false, true}) {
      Writer w;
      w.force = force;
      if (c.write_errno) {
        w.fake.on_write = [&c](int call, int, const std::byte*, std::size_t) {
          return call == 1 ? failing_with(c.write_errno) : std::nullopt;
        };
      } else {
        // The comma expression sets errno and then yields -1, so only the first sync fails.
        w.fake.on_sync = [&c](int call) { return call == 1 ? (errno = c.sync_errno, -1) : 0; };
      }
      const Written run = w.write(8 * B);
      const std::string text = std::string(c.write_errno ? "Failed to write " : "Failed to sync ") +
                               w.file(1) + ": " + os_error(code).text;
      const std::string line = "Error: " + text + "\n";
      // A failure the phase goes on past is said on stderr; one that ends it
      // is its error value, for the caller to say once.
      const bool ends_the_phase = c.write_errno && !force;
      EXPECT_EQ(count_of(run.err, line), ends_the_phase ? 0u : 1u) << run.err;
      EXPECT_EQ(run.out.find("Error:"), std::string::npos) << run.out;
      if (!c.write_errno) {
        // The blocks were written before the sync failed: they stay, as the
        // evidence, and the verification judges what the drive kept of them.
        ASSERT_TRUE(run.result.has_value());
        EXPECT_EQ(*run.result, (force ? 8 : 4) * B);
        EXPECT_EQ(w.headers(1), range(0, 4));
        EXPECT_EQ(testing::file_exists(w.file(2)), force);
        // With force both files are written in full, so nothing is missing from the plan and the
        // warning stays away despite the failed sync.
        EXPECT_EQ(run.out.find("WARNING: Test incomplete") != std::string::npos, !force) << run.out;
        continue;
      }
      EXPECT_FALSE(testing::file_exists(w.file(1)));
      if (!force) {
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error().kind, c.kind);
        EXPECT_EQ(run.result.error().text, text);
        EXPECT_EQ(run.result.error().os_code, code);
        continue;
      }
      ASSERT_TRUE(run.result.has_value());
      // The 4 blocks of the skipped file are not made up for with a third file, so half of the 8
      // planned blocks are written.
      EXPECT_EQ(*run.result, 4 * B);
      EXPECT_NE(run.out.find("  [!] Force flag set, skipping this file\n\nCreating file 2: "),
                std::string::npos);
      EXPECT_EQ(w.headers(2), range(0, 4));  // a skipped file leaves the numbering alone
      EXPECT_NE(run.out.find("[OK] 1 file(s)"), std::string::npos);
      EXPECT_NE(run.out.find("WARNING: Test incomplete"), std::string::npos);
    }
  }
}

TEST(WriteTestFiles, SyncThatFindsTheDeviceFullIsAFullDevice) {
  Writer w;
  // Each file is synced once, so call 2 is the sync of file 2, after all of its blocks were
  // accepted.
  w.fake.on_sync = [](int call) { return call == 2 ? (errno = ENOSPC, -1) : 0; };
  const Written run = w.write(8 * B);
  ASSERT_TRUE(run.result.has_value());
  // The blocks of file 2 were written before its sync found the device full:
  // they stay for the verification.
  EXPECT_EQ(*run.result, 8 * B);
  EXPECT_EQ(w.headers(2), range(4, 8));
  EXPECT_NE(run.out.find("\n[SKULL] Disk full while writing! (at 0.2 MiB)\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n[SKULL] DISK FULL while writing file 2\n"), std::string::npos);
}

// A file system out of room that says so with EPERM (as fusefat does) is a
// full drive; the same failure with room left is a write the drive failed,
// noted with where it happened.
TEST(WriteTestFiles, AFailureWithNoRoomLeftIsAFullDrive) {
  for (const bool room_left : {false, true}) {
    SCOPED_TRACE(room_left ? "room left" : "no room left");
    Writer w;
    w.fake.on_write = [&w, room_left](int call, int, const std::byte*,
                                      std::size_t) -> std::optional<ssize_t> {
      if (call == 1) return std::nullopt;
      // The figures change only as the write fails, so the writer has to read the free space after
      // the error to tell the two cases apart.
      if (!room_left) w.fake.figures->available_blocks = 0;
      errno = EPERM;
      return -1;
    };
    const Written run = w.write(64 * B);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
    const std::uint64_t kept = *run.result;
    EXPECT_GT(kept, 0u);
    // The place of failure is counted in bytes of the run. As all writes after the first fail, it
    // equals what was kept; a full drive leaves it unset.
    EXPECT_EQ(run.failed_write_at, room_left ? std::optional(kept) : std::nullopt);
    EXPECT_EQ(run.err.find("Operation not permitted") != std::string::npos, room_left) << run.err;
  }
}

TEST(WriteTestFiles, FilesThatCannotBeCreated) {
  for (const bool force : {false, true}) {
    Writer w;
    w.force = force;
    // 250 + 2 + 4 is 256, one byte too many, while the series name itself, without "_1", has 254
    // and can still be opened.
    w.stem = std::string(250, 'n');  // stem, "_1" and ".dat" exceed the 255 bytes of a name
    const Written run = w.write(12 * B);
    const std::string text = "Failed to create file " + w.file(1) + ": " + os_error(ENAMETOOLONG).text;
    if (!force) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().kind, ErrorKind::InvalidFilename);
      EXPECT_EQ(run.result.error().text, text);
      EXPECT_EQ(run.err, "") << "the caller says the error";
      continue;
    }
    EXPECT_EQ(count_of(run.err, "Error: " + text + "\n"), 1u) << run.err;
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, 0u);
    // The plan sets how many files are tried: 12 blocks in files of 4 make three attempts, and a
    // skipped file adds no further one.
    EXPECT_EQ(count_of(run.out, "  [!] Force flag set, skipping this file\n"), 3u);
    EXPECT_NE(run.out.find("\nCreating file 3: " + w.file(3)), std::string::npos);
    EXPECT_NE(run.out.find("[OK] 0 file(s) created/partially written\n"), std::string::npos);
    EXPECT_NE(run.out.find("WARNING: Test incomplete"), std::string::npos);
  }
}

// What stands at a name decides what the writer may do with it: links are
// removed (never followed), our own files replaced, anything else ends the
// phase before a byte is written, with or without --force.
TEST(WriteTestFiles, EntriesAtTheNamesItWrites) {
  struct Case {
    const char* name;
    std::function<void(const Writer&)> make;  // puts something at t_2.dat
    bool written;                             // the run writes its three files
  };
  const std::string outside_text = "the user's own bytes";
  const Case cases[] = {
      {"link to a file outside",
       [](const Writer& w) { ASSERT_EQ(::symlink((w.tmp / "outside").c_str(), w.file(2).c_str()), 0); },
       false},
      {"dangling link",
       [](const Writer& w) { ASSERT_EQ(::symlink((w.tmp / "nowhere").c_str(), w.file(2).c_str()), 0); },
       false},
      {"empty file", [](const Writer& w) { testing::write_file(w.file(2), ""); }, true},
      {"test file of an earlier run",
       [](const Writer& w) {
         // The two blocks are numbered 7 and 8, although file 2 of this run starts at 4, and are
         // filled with 'x' after the header. The file still counts as a test file and is replaced.
         std::string blocks(2 * B, 'x');
         for (std::uint64_t k = 0; k < 2; ++k)
           encode_block_header(
               7 + k, std::span<std::byte, 8>(reinterpret_cast<std::byte*>(blocks.data() + k * B), 8));
         testing::write_file(w.file(2), blocks);
       },
       true},
      {"hard link to a user's file",
       [](const Writer& w) { ASSERT_EQ(::link((w.tmp / "outside").c_str(), w.file(2).c_str()), 0); }, false},
      {"user's file", [](const Writer& w) { testing::write_file(w.file(2), "notes"); }, false},
      {"directory", [](const Writer& w) { ASSERT_EQ(::mkdir(w.file(2).c_str(), 0777), 0); }, false},
      {"fifo", [](const Writer& w) { ASSERT_EQ(::mkfifo(w.file(2).c_str(), 0666), 0); }, false},
  };
  for (const Case& c : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (force ? ", --force" : ""));
      Writer w;
      w.force = force;
      // Has to exist before make() runs, since a hard link needs its target. Its text is compared
      // after the run to show that nothing was written through a link.
      testing::write_file(w.tmp / "outside", outside_text);
      c.make(w);
      const Written run = w.write(12 * B);
      EXPECT_EQ(testing::read_file(w.tmp / "outside"), outside_text);
      if (c.written) {
        ASSERT_TRUE(run.result.has_value()) << run.out;
        EXPECT_EQ(*run.result, 12 * B);
        EXPECT_EQ(w.headers(2), range(4, 8));
        continue;
      }
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().kind, ErrorKind::AlreadyExists);
      EXPECT_EQ(run.result.error().text,
                w.file(2) + " already exists and is not a test file; choose another FILE_PATH");
      EXPECT_EQ(run.out.find("Creating file"), std::string::npos) << "nothing is written first";
      EXPECT_FALSE(testing::file_exists(w.file(1)));
      struct stat left {};
      // lstat looks at the entry itself, so a dangling link counts as present; stat would follow
      // it and fail.
      EXPECT_EQ(::lstat(w.file(2).c_str(), &left), 0) << "left alone";
    }
  }
}

// Test files that an earlier run left in the series go before planning, so
// that this run never counts them; whatever is not ours stays, named.
TEST(WriteTestFiles, EarlierRunOfMoreFiles) {
  Writer earlier;
  // 20 blocks in files of 4 make t_1 to t_5. With the empty t_6 added below, six files are there
  // to be removed.
  ASSERT_TRUE(earlier.write(20 * B).result.has_value());  // five files
  Writer& w = earlier;
  // The second run needs only t_1 and t_2, so a foreign file at number 7 is left in place and does
  // not end the phase.
  testing::write_file(w.tmp / "t_7.dat", "kept by the user");
  testing::write_file(w.file(6), "");
  const Written run = w.write(8 * B);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_NE(run.out.find("[OK] Removed 6 test file(s) left by an earlier run\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(testing::file_exists(w.file(2)));
  for (int n = 3; n <= 6; ++n) EXPECT_FALSE(testing::file_exists(w.file(n))) << n;
  EXPECT_EQ(testing::read_file(w.tmp / "t_7.dat"), "kept by the user");
  // Only t_1 and t_2 of the second run are noted; what the earlier run made belongs to another
  // series object.
  EXPECT_EQ(w.created, 2u);
}

// What the phase reports of each file and of its progress display, in order;
// the rest it reports is left out.
struct FileEventLog final : WriteEvents {
  // One entry for each report that is kept, in the order of the calls, so a test can compare the
  // whole sequence at once.
  std::vector<std::string> log;

  void space_probe_started(std::string_view) override {}
  void space_figures(std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void statvfs_failed(int) override {}
  void df_figure(std::uint64_t) override {}
  void leftovers_removed(const RemovalReport&) override {}
  void margin_clamped(double, double) override {}
  void target_chosen(std::string_view, std::string_view) override {}
  void max_mode_planned(double, std::uint64_t) override {}
  void max_mode_fallback() override {}
  void space_checked(std::uint64_t, std::uint64_t) override {}
  void planned(std::uint64_t) override {}
  void run_progress(std::uint64_t, std::uint64_t) override {}
  void stopped_before(std::string_view) override {}
  void space_low(std::uint64_t) override {}
  void space_check_failed(const Error&) override {}
  void loss_proven(std::uint64_t, bool) override {}
  void final_free_space(std::uint64_t) override {}
  void drive_filled(std::uint64_t) override {}
  void summary_ended(const WriteSummary&, std::optional<std::uint64_t>, const PhaseProfile&) override {}

  void file_started(std::uint64_t number, std::string_view, std::uint64_t) override {
    log.push_back(fmt("started {}", number));
  }
  void file_writing(const FileInPhase& file) override {
    log.push_back(fmt("writing {} of {}, {} blocks", file.number, file.files, file.blocks));
  }
  void write_progress(std::uint64_t blocks, std::uint64_t) override {
    log.push_back(fmt("progress {}", blocks));
  }
  void file_written(std::uint64_t blocks) override { log.push_back(fmt("written {}", blocks)); }
  void file_closed() override { log.emplace_back("closed"); }
  // Turned from bytes into blocks, so that the entry can be read against the block counts of the
  // other entries.
  void file_created(double, std::uint64_t bytes) override { log.push_back(fmt("created {}", bytes / B)); }
  void stopped_by_user() override { log.emplace_back("stopped"); }
  void write_failed(const Error&) override { log.emplace_back("failed"); }
  void file_skipped() override { log.emplace_back("skipped"); }
  void disk_full(std::uint64_t) override { log.emplace_back("disk full"); }
  void full_at_file(std::uint64_t number, std::uint64_t) override {
    log.push_back(fmt("full at {}", number));
  }
  void summary_started(const WriteSummary&) override { log.emplace_back("summary"); }
};

// Each file's progress display starts once and is closed once, after its
// last progress and before whatever follows the file; only a file that
// ended with a final count (complete, or failed) finishes it.
TEST(WriteTestFiles, EachFilesProgressEndsBeforeWhatFollowsIt) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> set_up;
    std::vector<std::string> second_file;  // the first one is written whole
  };
  // Files of 32 blocks take two batches each, so calls 1 and 2 belong to file 1 and calls 3 and 4
  // to file 2.
  const Case cases[] = {
      {"complete",
       [](Writer&) {},
       {"started 2", "writing 2 of 2, 32 blocks", "progress 16", "progress 32", "written 32", "closed",
        "created 32", "summary"}},
      {"full device in file 2",
       [](Writer& w) {
         // Call 4 is the second batch of file 2: 16 blocks are already stored, so the file ends
         // with "written 16" and is kept, but no "created" entry follows.
         w.fake.on_write = [](int call, int, const std::byte*, std::size_t) {
           return call == 4 ? failing_with(ENOSPC) : std::nullopt;
         };
       },
       {"started 2", "writing 2 of 2, 32 blocks", "progress 16", "disk full", "written 16", "closed",
        "full at 2", "summary"}},
      {"stopped in file 2",
       [](Writer& w) {
         // The flag is set during the first batch of file 2. That batch is still completed, and
         // the stop is seen before the next one, so 16 blocks remain and no "written" entry
         // appears.
         w.fake.on_write = [&w](int call, int, const std::byte*, std::size_t) -> std::optional<ssize_t> {
           if (call == 3) w.flag->store(true);
           return std::nullopt;
         };
       },
       {"started 2", "writing 2 of 2, 32 blocks", "progress 16", "stopped", "closed", "created 16",
        "summary"}},
      {"file 2 fails at its first write, skipped",
       [](Writer& w) {
         // Call 3 is the first batch of file 2, so the display ends at "written 0" and is closed
         // before the error is reported.
         w.fake.on_write = [](int call, int, const std::byte*, std::size_t) {
           return call == 3 ? failing_with(EIO) : std::nullopt;
         };
       },
       {"started 2", "writing 2 of 2, 32 blocks", "written 0", "closed", "failed", "skipped", "summary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.split = 32 * B;
    FileEventLog events;
    // Takes the place of the console, so this run is judged by its events and not by its printed
    // text.
    w.events = &events;
    c.set_up(w);
    (void)w.write(64 * B);
    std::vector<std::string> expected = {
        "started 1", "writing 1 of 2, 32 blocks", "progress 16", "progress 32", "written 32", "closed",
        "created 32"};
    expected.insert(expected.end(), c.second_file.begin(), c.second_file.end());
    EXPECT_EQ(events.log, expected);
  }
}

TEST(WriteTestFiles, InterruptInTheMiddleOfAFile) {
  Writer w;
  w.split = 48 * B;
  w.fake.on_write = [&w](int call, int, const std::byte*, std::size_t) -> std::optional<ssize_t> {
    // Calls 1 to 3 fill file 1 and calls 4 to 6 would fill file 2. The fifth batch is still
    // written, so file 2 keeps 32 of its 48 blocks and the run has 48 + 32 = 80.
    if (call == 5) w.flag->store(true);  // during the second batch of file 2
    return std::nullopt;
  };
  const Written run = w.write(96 * B);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, 80 * B);
  EXPECT_EQ(w.headers(1), range(0, 48));
  EXPECT_EQ(w.headers(2), range(48, 80));
  EXPECT_EQ(w.fake.syncs, 2);  // the file cut short is synced too
  EXPECT_NE(run.out.find("\nOperation interrupted by user.\nCreated in: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[OK] 2 file(s) created/partially written\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("WARNING: Operation interrupted - test may be incomplete\n"));
}

TEST(WriteTestFiles, InterruptBetweenFiles) {
  Writer w;
  w.fake.on_write = [&w](int call, int, const std::byte*, std::size_t) -> std::optional<ssize_t> {
    // The file is complete once this batch is written, so the stop is seen only before file 2,
    // after the speed line of file 1 has been printed.
    if (call == 1) w.flag->store(true);  // during file 1's only batch
    return std::nullopt;
  };
  const Written run = w.write(12 * B);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, 4 * B);
  EXPECT_EQ(run.out.find("Creating file 2"), std::string::npos);
  EXPECT_NE(run.out.find(" MiB/s)\n\nOperation interrupted by user.\n\n" + repeat("─", 60) + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("WARNING: Operation interrupted - test may be incomplete\n"));
}

TEST(WriteTestFiles, PlanningFailureTouchesNoFile) {
  Writer w;
  w.force = false;
  // 100 bytes free against the 262144 asked for. Without force that fails in planning, and the
  // directory must still be empty afterwards.
  w.fake.figures = FsFigures{1, 100, 100};
  const Written run = w.write(4 * B);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind, ErrorKind::StorageFull);
  EXPECT_TRUE(std::filesystem::is_empty(w.tmp.path()));
  EXPECT_EQ(run.out.find("Creating file"), std::string::npos);
}

}  // namespace
}  // namespace capsleuth
