/*
 * Runs the read-back pass over files made in temporary directories and checks its statistics, its
 * printed text and its speed profile. Test files come from two makers: write_headers stores block
 * headers in a sparse file, write_blocks stores complete verifiable blocks. A test then calls
 * verify, which draws no bar, or verify_on, whose recording terminal calls back after each draw.
 * verify_changed_midway uses that callback to alter files while the pass is running. Both runners
 * capture the console text and cut off the closing timing line, so the rest can be compared
 * exactly. The colour switch is shared by the whole process, so tests that turn it on turn it off
 * again.
 */
#include "verify/verifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string_view>

#include "core/block.h"
#include "core/text.h"
#include "core/verify_stats.h"
#include "device/fake_dir_ops.h"
#include "device/file_read.h"
#include "support/process.h"
#include "ui/count.h"
#include "ui/style.h"
#include "ui/verify_console.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::TempDir;

// A test file of whole blocks that carries only the headers: `numbers[k]` in
// block k, nullopt for a blank (all-zero) block. Sparse, so cheap at any size.
void write_headers(const std::string& path, const std::vector<std::optional<std::uint64_t>>& numbers) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The length is set first and the headers are written into it, so whatever is not written stays
  // a hole that reads as zeros. That is what makes a nullopt entry a blank block, and why the last
  // block is whole although 8 bytes of it at most are stored.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(numbers.size() * BLOCK_SIZE)), 0);
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    if (!numbers[k]) continue;
    std::array<std::byte, 8> header{};
    encode_block_header(*numbers[k], header);
    ASSERT_EQ(::pwrite(fd, header.data(), 8, static_cast<off_t>(k * BLOCK_SIZE)), 8);
  }
  ::close(fd);
}

// Covers first up to but not including first + count: range(16, 4) gives 16, 17, 18, 19. The
// elements are optional so that the list can go straight to write_headers, and so that growing it
// with resize appends blank blocks.
std::vector<std::optional<std::uint64_t>> range(std::uint64_t first, std::uint64_t count) {
  std::vector<std::optional<std::uint64_t>> numbers;
  for (std::uint64_t n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

// Answering false to is_root selects the non-root note, whoever runs the tests; CACHE_LINES
// depends on that. The empty run_quietly keeps the flush from starting real commands.
const CacheSystem SILENT_CACHE{
    .is_root = [] { return false; },
    .run_quietly = [](const std::vector<std::string>&) {},
};

// Silent cache calls.
const VerifySystem SILENT{.cache = SILENT_CACHE};

// No bar drawn.
const ProgressTerminal NO_BAR{.now = [] { return ProgressClock::now(); },
                              .write = [](std::string_view) {},
                              .columns = [] { return std::size_t{80}; },
                              .visible = false};

// The exact unstyled text a pass prints before it reports on files. It has to change together with
// the console's wording, since GenuineAcrossFiles and NoFiles compare against it character by
// character.
constexpr std::string_view CACHE_LINES =
    "Clearing disk cache for accurate verification...\n"
    "Note: Running as non-root: the cached pages of each test file are dropped before it is read; only root "
    "can drop "
    "the whole page cache, which some file systems need\n";

// What one pass left behind. The result may be an error, in which case summary is normally empty,
// because the closing line belongs to a completed pass.
struct Outcome {
  Result<VerifyStats> result;
  std::string out;      // without the summary line, whose times vary
  std::string summary;  // "Read: ..." after a completed pass
  PhaseProfile profile{};
};

// Splits the closing "Read: ..." line off a pass's output.
Outcome split_summary(Result<VerifyStats> result, std::string out) {
  // Only digits vary in this pattern, so a change in the line's wording or precision leaves it in
  // the output and makes the exact comparisons fail. It is static because compiling a regex is
  // slow and every run uses the same one.
  static const std::regex line("\nRead: [0-9]+\\.[0-9]{2} GB in [0-9]+\\.[0-9] s, [0-9]+\\.[0-9] MiB/s\n$");
  std::smatch m;
  std::string summary;
  if (std::regex_search(out, m, line)) {
    // Drops the newline at each end of the match. The copy has to be made before the erase below,
    // because the match holds iterators into `out`, which erasing invalidates.
    summary = m.str().substr(1, m.length() - 2);
    out.erase(static_cast<std::size_t>(m.position()));
  }
  return {std::move(result), std::move(out), std::move(summary)};
}

// What the files in `dir` hold together: the drive's claim in these tests,
// where the directory lies on a disk of any size.
std::uint64_t bytes_in(const std::filesystem::path& dir) {
  std::uint64_t bytes = 0;
  // Sums the apparent sizes, so holes count in full: a sparse file of 16 blocks adds 1 MiB. Every
  // regular file in the directory is included, test file or not.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// Runs a pass with no bar over the series whose base path is `path`: the tests pass "t.dat" and
// the files read are t_1.dat, t_2.dat and so on. A true `interrupted` sets the stop flag before
// the pass begins, so the first poll ends it.
Outcome verify(const std::string& path, bool interrupted = false, bool styled = false) {
  StopFlag flag = make_stop_flag();
  flag->store(interrupted);
  Result<TestSeries> series = open_series(path);
  if (!series) return {fail(series.error()), "", ""};
  // Empty until the pass has run inside the lambda, since the result is made there while capture
  // hands back only the text. It may be dereferenced only after capture returns.
  std::optional<Result<VerifyStats>> result;
  PhaseProfile profile;
  ConsoleVerifyEvents console({.styled = styled}, NO_BAR);
  WriteOutcome claim;
  claim.drive_bytes = bytes_in(std::filesystem::path(path).parent_path());
  const std::string out = capture([&] {
                            result = run_verification(*series, VerifyOptions{.stop = flag, .written = &claim},
                                                      console, profile, SILENT);
                          }).out;
  Outcome outcome = split_summary(std::move(*result), out);
  outcome.profile = std::move(profile);
  return outcome;
}

TEST(RunVerification, GenuineAcrossFiles) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 16));
  write_headers(dir / "t_2.dat", range(16, 4));
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_TRUE(outcome.result) << outcome.result.error().text;
  // A block is 64 KiB, so 16 blocks are 1.0 MiB. The 4 blocks of the second file are exactly 0.25
  // MiB, which one decimal shows as 0.2 because the tie goes to the even digit.
  EXPECT_EQ(outcome.out, std::string(CACHE_LINES) + "\nFound 2 file(s) to verify\n" +
                             "\nVerifying file 1/2: " + (dir / "t_1.dat") +
                             "\n  Size: 1.0 MiB (16 blocks)\n" +
                             "\nVerifying file 2/2: " + (dir / "t_2.dat") + "\n  Size: 0.2 MiB (4 blocks)\n");
  // 20 blocks are 1,310,720 bytes, about 0.0013 GB, so the amount rounds to 0.00. The time and the
  // rate differ from run to run and are left unchecked.
  EXPECT_TRUE(outcome.summary.starts_with("Read: 0.00 GB in ")) << outcome.summary;
  const VerifyStats& stats = *outcome.result;
  EXPECT_EQ(stats.total_blocks, 20u);
  EXPECT_EQ(stats.unique_blocks, 20u);
  EXPECT_EQ(stats.duplicate_blocks, 0u);
  EXPECT_EQ(stats.first_duplicate_at, std::nullopt);
  EXPECT_EQ(stats.survival_rate, 100.0);
  EXPECT_EQ(stats.fraud_level, FraudLevel::Genuine);
  EXPECT_EQ(stats.fraud_type, std::nullopt);
  EXPECT_EQ(stats.estimated_real_capacity, std::nullopt);
}

TEST(RunVerification, WrapAcrossFilesPrintsTheLoopOnce) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 10));
  // The second file holds 5 to 9 and then 0 to 4, all of them already read from the first. The
  // first repeat is number 5 at position 10, which gives both "Block #5" and first_duplicate_at
  // 10. The nine repeats after it must not print the loop again.
  auto wrapped = range(5, 5);
  for (auto n : range(0, 5)) wrapped.push_back(n);
  write_headers(dir / "t_2.dat", wrapped);
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_TRUE(outcome.result);
  EXPECT_NE(outcome.out.find("\nVerifying file 2/2: " + (dir / "t_2.dat") +
                             "\n  Size: 0.6 MiB (10 blocks)\n"
                             "\n[!] LOOP DETECTED!\n"
                             "  -> Block #5 duplicated\n"
                             "  -> First written at: 0.00 GB\n"
                             "  -> Duplicated at: 0.00 GB\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(testing::count_of(outcome.out, "LOOP DETECTED"), 1u);
  EXPECT_EQ(outcome.result->total_blocks, 20u);
  EXPECT_EQ(outcome.result->unique_blocks, 10u);
  EXPECT_EQ(outcome.result->duplicate_blocks, 10u);
  EXPECT_EQ(outcome.result->first_duplicate_at, 10u);
  EXPECT_EQ(outcome.result->fraud_level, FraudLevel::ModerateFraud);
}

// Old-format files (header and random bytes) are checked by their headers;
// blank flash is blank, never a surviving block or a loop.
TEST(RunVerification, BlankFileShortAndOddSizes) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t.dat", range(0, 4));                     // FILE_PATH itself is never a test file
  write_headers(dir / "t_1.dat", {std::nullopt, std::nullopt});  // all zero bytes
  // One byte short of a block, so the file has no whole block: it is announced as empty and takes
  // up no position in the pass.
  testing::write_file(dir / "t_2.dat", std::string(65535, 'x'));
  // Number 2 is the right one here: t_1.dat fills positions 0 and 1 and t_2.dat fills none, so
  // this block stands at position 2 and counts as the one unique block.
  write_headers(dir / "t_3.dat", range(2, 1));
  ASSERT_EQ(::truncate((dir / "t_3.dat").c_str(), 65537), 0);  // its last byte is never read
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_TRUE(outcome.result);
  EXPECT_NE(outcome.out.find("\nVerifying file 1/3: " + (dir / "t_1.dat") +
                             "\n  Size: 0.1 MiB (2 blocks)\n"
                             "\nVerifying file 2/3: " +
                             (dir / "t_2.dat") + "\n  Empty file, skipping\n\nVerifying file 3/3: " +
                             (dir / "t_3.dat") + "\n  Size: 0.1 MiB (1 blocks)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("LOOP"), std::string::npos);
  const VerifyStats& stats = *outcome.result;
  EXPECT_EQ(stats.total_blocks, 3u);
  EXPECT_EQ(stats.unique_blocks, 1u);
  EXPECT_EQ(stats.integrity.blank, 2u);
  EXPECT_EQ(stats.integrity.first_damaged_at, 0u);
  // The two blank blocks are identical, yet they carry no number, so they must not be taken for a
  // number read twice.
  EXPECT_EQ(stats.first_duplicate_at, std::nullopt);
  EXPECT_FALSE(stats.verifiable);
}

// Differs from NoFiles: a file is found here, but it holds no whole block. The kind is NotFound in
// both cases, so only the text tells them apart.
TEST(RunVerification, OnlyShortFilesGiveNoVerdict) {
  TempDir dir(TempDir::Place::Memory);
  testing::write_file(dir / "t_1.dat", "short");
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(outcome.result.error().text, "No test data to verify");
}

TEST(RunVerification, BlankTailIsLeftOutOfTheEstimate) {
  // A drive that drops writes past 20 blocks reads back blank flash there.
  TempDir dir(TempDir::Place::Memory);
  auto numbers = range(0, 20);
  // Growing the list from 20 to 40 entries appends 20 nullopt entries, which write_headers leaves
  // as blank blocks at positions 20 to 39.
  numbers.resize(40);
  write_headers(dir / "t_1.dat", numbers);
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->unique_blocks, 20u);
  // With header-only files the blank blocks land in duplicate_blocks as well, 40 read less 20
  // unique, though no number came back twice. For verifiable files the same field is expected to
  // hold copies only.
  EXPECT_EQ(outcome.result->duplicate_blocks, 20u);
  EXPECT_EQ(outcome.result->integrity.blank, 20u);
  // Only the 20 surviving blocks count towards the estimate: 20 times 65,536 is 1,310,720 bytes.
  EXPECT_EQ(outcome.result->estimated_real_capacity, 20u * BLOCK_SIZE);
  EXPECT_EQ(outcome.result->fraud_type, FraudType::LostWrites);
}

// A test file of verifiable blocks of `run`: `numbers[k]` in block k, each
// block passed through `change` before it is written.
void write_blocks(const std::string& path, const RunId& run, const std::vector<std::uint64_t>& numbers,
                  const std::function<void(std::uint64_t k, std::vector<std::byte>&)>& change = {}) {
  std::string data;
  std::vector<std::byte> block(BLOCK_SIZE);
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    // The one buffer serves all blocks. It is made anew before `change` edits it, so damage done
    // to block k does not carry over into block k + 1.
    make_test_block(run, numbers[k], std::span<std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
    if (change) change(k, block);
    data.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
  testing::write_file(path, data);
}

// The same half-open run of numbers as range, but as plain integers: write_blocks stores a full
// block for each entry and has no notion of a blank one.
std::vector<std::uint64_t> numbers_from(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

// Verifiable files: every block is classified, and only a pass whose every
// block is intact is Genuine.
TEST(RunVerification, VerifiableFiles) {
  const RunId run = new_run_id();
  // One way of laying out or damaging files, with the counts and the grade expected from it.
  // Counts left out of an initializer are zero and are checked as zero, so a block that falls into
  // the wrong class fails the case.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    IntegrityCounts counts;
    FraudLevel level;
  };
  const Case cases[] = {
      {"intact",
       [&](const TempDir& d) { write_blocks(d / "t_1.dat", run, numbers_from(0, 40)); },
       {.intact = 40, .first_damaged_at = std::nullopt},
       FraudLevel::Genuine},
      {"a wrap: the last 10 blocks landed on the first 10",
       [&](const TempDir& d) {
         // Positions 0 to 9 hold 30 to 39, and positions 10 to 39 hold their own numbers. Numbers
         // 30 to 39 are therefore read twice, and the reading at the matching position is the
         // intact one: 30 of 40 blocks, or 75%.
         std::vector<std::uint64_t> numbers = numbers_from(30, 10);
         for (std::uint64_t n : numbers_from(10, 30)) numbers.push_back(n);
         write_blocks(d / "t_1.dat", run, numbers);
       },
       // The first 10 positions hold the late blocks: that is where data was lost.
       {.intact = 30, .copies = 10, .first_damaged_at = 0},
       FraudLevel::ModerateFraud},
      {"two blocks swapped: both lost, though every number is there",
       [&](const TempDir& d) {
         std::vector<std::uint64_t> numbers = numbers_from(0, 40);
         // Each number still occurs once, so looking for repeats would find nothing. Comparing
         // number with position does: block 10 holds 30 and block 30 holds 10, leaving 38 of 40
         // intact, or 95%.
         std::swap(numbers[10], numbers[30]);
         write_blocks(d / "t_1.dat", run, numbers);
       },
       {.intact = 38, .copies = 2, .first_damaged_at = 10},
       FraudLevel::Suspicious},
      {"one bit flipped in every 8th body",
       [&](const TempDir& d) {
         write_blocks(d / "t_1.dat", run, numbers_from(0, 40),
                      [](std::uint64_t k, std::vector<std::byte>& b) {
                        // Hits blocks 7, 15, 23, 31 and 39, far behind the header, so the numbers
                        // stay right and only the contents give the damage away. The five count as
                        // corrupted and again as slightly_changed, which is a part of corrupted
                        // and not a class of its own; 35 of 40 is 87.5%.
                        if (k % 8 == 7) b[40000] ^= std::byte{1};
                      });
       },
       {.intact = 35, .corrupted = 5, .slightly_changed = 5, .first_damaged_at = 7},
       FraudLevel::ModerateFraud},
      {"a zeroed page in one block",
       [&](const TempDir& d) {
         write_blocks(d / "t_1.dat", run, numbers_from(0, 40),
                      [](std::uint64_t k, std::vector<std::byte>& b) {
                        // Clears bytes 4096 to 8191 of the last block. Unlike a single flipped
                        // bit, this is too much to count as slightly changed, so slightly_changed
                        // stays 0 while corrupted is 1.
                        if (k == 39) std::fill(b.begin() + 4096, b.begin() + 8192, std::byte{0});
                      });
       },
       {.intact = 39, .corrupted = 1, .first_damaged_at = 39},
       FraudLevel::Suspicious},
      {"another run's blocks in the second file",
       [&](const TempDir& d) {
         write_blocks(d / "t_1.dat", run, numbers_from(0, 20));
         // The numbers 20 to 39 are right for their positions, so only the run's identity sets
         // these blocks apart. They must come out as foreign, not as intact.
         write_blocks(d / "t_2.dat", new_run_id(), numbers_from(20, 20));
       },
       {.intact = 20, .foreign = 20, .first_damaged_at = 20},
       FraudLevel::ModerateFraud},
      {"a different garbage header in every block: no memory for any of them",
       [&](const TempDir& d) {
         write_blocks(d / "t_1.dat", run, numbers_from(0, 4));
         write_blocks(d / "t_2.dat", run, numbers_from(4, 1000),
                      [](std::uint64_t k, std::vector<std::byte>& b) {
                        // The low byte of k fills the first 32 bytes and the high byte then
                        // replaces byte 0, so all 1000 headers differ: 3 and 259 share the low
                        // byte 3 but have 0 and 1 in front. For k = 0 the header is all zeros, yet
                        // the block is expected to be foreign rather than blank, since the rest of
                        // it is untouched.
                        std::fill(b.begin(), b.begin() + 32, static_cast<std::byte>(k));
                        b[0] = static_cast<std::byte>(k >> 8);
                      });
       },
       {.intact = 4, .foreign = 1000, .first_damaged_at = 4},
       FraudLevel::TotalFraud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case; otherwise the t_2.dat of one case would still be there and be read
    // as part of the next one's series.
    TempDir dir(TempDir::Place::Memory);
    c.make(dir);
    const Outcome outcome = verify(dir / "t.dat");
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    const VerifyStats& stats = *outcome.result;
    EXPECT_TRUE(stats.verifiable);
    const IntegrityCounts& got = stats.integrity;
    EXPECT_EQ(got.intact, c.counts.intact);
    EXPECT_EQ(got.copies, c.counts.copies);
    EXPECT_EQ(got.corrupted, c.counts.corrupted);
    EXPECT_EQ(got.slightly_changed, c.counts.slightly_changed);
    EXPECT_EQ(got.blank, c.counts.blank);
    EXPECT_EQ(got.foreign, c.counts.foreign);
    EXPECT_EQ(got.unreadable, c.counts.unreadable);
    EXPECT_EQ(got.first_damaged_at, c.counts.first_damaged_at);
    EXPECT_EQ(stats.unique_blocks, c.counts.intact);
    EXPECT_EQ(stats.duplicate_blocks, c.counts.copies) << "copies only";
    EXPECT_EQ(stats.fraud_level, c.level);
    // The speed profile places the same damage, kind by kind, along the pass.
    ReadDamage placed;
    // The samples cover consecutive stretches of the pass, so their sums must equal the totals in
    // the statistics. Damage placed in no stretch, or in two, shows up as a difference.
    for (const SpeedSample& sample : outcome.profile.samples) {
      placed.damaged += sample.damaged_blocks;
      placed.blank += sample.blank_blocks;
      placed.copies += sample.copy_blocks;
      placed.unreadable += sample.unreadable_blocks;
    }
    EXPECT_EQ(placed.damaged, got.damaged());
    EXPECT_EQ(placed.blank, got.blank);
    EXPECT_EQ(placed.copies, got.copies);
    EXPECT_EQ(placed.unreadable, got.unreadable);
    // A loop is a number read twice; swapped blocks are copies without one.
    EXPECT_EQ(testing::count_of(outcome.out, "LOOP DETECTED"), stats.first_duplicate_at ? 1u : 0u)
        << outcome.out;
  }
}

TEST(RunVerification, NoFiles) {
  TempDir dir(TempDir::Place::Memory);
  const Outcome outcome = verify(dir / "t.dat");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(outcome.result.error().text, "No test files found to verify");
  // The flush is announced before the lack of files is reported, so its lines are the whole
  // output; there is no "Found 0 file(s)" line.
  EXPECT_EQ(outcome.out, CACHE_LINES);
}

TEST(RunVerification, InterruptedBeforeTheFirstBlock) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 4));
  const Outcome outcome = verify(dir / "t.dat", true);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(outcome.result.error().text, "Verification interrupted");
  // The stop flag is polled between blocks, so even a flag set beforehand lets the file's heading
  // and size line appear before the interruption is announced.
  EXPECT_TRUE(outcome.out.ends_with("  Size: 0.2 MiB (4 blocks)\n\nVerification interrupted by user.\n"));
}

TEST(RunVerification, StyledLines) {
  TempDir dir(TempDir::Place::Memory);
  // The same number in both blocks gives the shortest possible loop: position 1 repeats number 1,
  // so the loop lines are printed in their styled form.
  write_headers(dir / "t_1.dat", {1, 1});
  // Colour needs this process-wide switch as well as the console's own styled option. It is turned
  // off right after the run and before the check, so a failing comparison cannot leave it on for
  // later tests.
  set_colors_enabled(true);
  const Outcome outcome = verify(dir / "t.dat", false, true);
  set_colors_enabled(false);
  EXPECT_EQ(outcome.out,
            "\x1b[2mClearing disk cache for accurate verification...\x1b[0m\n"
            "\x1b[33mNote: Running as non-root: the cached pages of each test file are dropped before it is "
            "read; only root can drop the whole page cache, which some file systems need\x1b[0m\n"
            "\n\x1b[36mFound\x1b[0m 1 file(s) to verify\n"
            "\n\x1b[1;37mVerifying file\x1b[0m 1/1: " +
                (dir / "t_1.dat") +
                "\n"
                "\x1b[2m  Size:\x1b[0m 0.1 MiB (2 blocks)\n"
                "\n\x1b[1;31m⚠️\x1b[0m \x1b[1;31mLOOP\x1b[0m DETECTED!\n"
                "  \x1b[31m→\x1b[0m Block #1 duplicated\n"
                "  \x1b[31m→\x1b[0m First written at: 0.00 GB\n"
                "  \x1b[31m→\x1b[0m Duplicated at: 0.00 GB\n");
}

TEST(RunVerification, StyledEmptyFileLine) {
  TempDir dir(TempDir::Place::Memory);
  testing::write_file(dir / "t_1.dat", "short");
  set_colors_enabled(true);
  const Outcome outcome = verify(dir / "t.dat", false, true);
  set_colors_enabled(false);
  EXPECT_NE(outcome.out.find("\x1b[33m  Empty file, skipping\x1b[0m\n"), std::string::npos);
}

// A terminal whose clock moves one second a call, so that every progress
// update is drawn; `on_draw` runs after each draw (tests change files there).
struct RecordingTerminal {
  // Advanced by verify_on each time the console asks for the time. No real time passes, so which
  // updates get drawn does not depend on the speed of the machine.
  ProgressClock::time_point now = ProgressClock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> draws;
  std::function<void()> on_draw = [] {};

  // "pos/len msg" of every draw, in order, without the rate the message starts with.
  std::vector<std::string> shown() const {
    // The first group is the position and length; the parenthesised part and the optional rate are
    // skipped, and the second group is the message. A draw that does not fit the pattern is left
    // out of the list without an error.
    static const std::regex line(R"re((\d+/\d+) \([^)]*\) (?:[0-9.]+ MiB/s \| )?(.*))re");
    std::vector<std::string> result;
    std::smatch m;
    for (const std::string& draw : draws) {
      if (std::regex_search(draw, m, line)) result.push_back(m[1].str() + " " + m[2].str());
    }
    return result;
  }
};

// Like verify, but with a visible bar and without a write outcome, so the pass runs as a
// verify-only one. `terminal` is held by reference in the console's callbacks and must outlive the
// call.
Outcome verify_on(const std::string& path, RecordingTerminal& terminal) {
  ConsoleVerifyEvents console({}, {.now = [&terminal] { return terminal.now += std::chrono::seconds(1); },
                                   .write =
                                       [&terminal](std::string_view text) {
                                         // A lone newline is not a bar. Were it recorded, the
                                         // count of draws would be off and verify_changed_midway
                                         // could act at the wrong moment.
                                         if (text == "\n") return;
                                         terminal.draws.emplace_back(text);
                                         // Runs on the spot, in the middle of the pass, so a file
                                         // changed here is changed before the pass carries on. The
                                         // draw has already been stored, which makes the count 1
                                         // during the first call.
                                         terminal.on_draw();
                                       },
                                   .columns = [] { return std::size_t{400}; },
                                   .visible = true});
  Result<TestSeries> series = open_series(path);
  if (!series) return {fail(series.error()), "", ""};
  std::optional<Result<VerifyStats>> result;
  PhaseProfile profile;
  const std::string out =
      capture([&] {
        result = run_verification(*series, VerifyOptions{.stop = make_stop_flag()}, console, profile, SILENT);
      }).out;
  Outcome outcome = split_summary(std::move(*result), out);
  outcome.profile = std::move(profile);
  return outcome;
}

// Verifies the series at `path`, calling `change` once, when the pass draws its
// first bar: the sizes were read by then, the blocks not yet.
Outcome verify_changed_midway(const std::string& path, const std::function<void()>& change) {
  RecordingTerminal terminal;
  terminal.on_draw = [&] {
    if (terminal.draws.size() == 1) change();
  };
  return verify_on(path, terminal);
}

TEST(RunVerification, ProgressEvery128BlocksWithCountsOfThePass) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 1200));
  write_headers(dir / "t_2.dat", range(0, 130));  // every block a duplicate
  RecordingTerminal terminal;
  const Outcome outcome = verify_on(dir / "t.dat", terminal);
  ASSERT_TRUE(outcome.result) << outcome.result.error().text;
  std::vector<std::string> expected = {"0/1200 Reading..."};
  // An update is drawn after the first block and then after every 128 more: 1, 129, 257 and so on
  // up to 1153, ten in all. The last 47 blocks bring no further draw, so the bar is not shown at
  // 1200/1200.
  for (std::uint64_t position = 1; position <= 1200; position += 128) {
    expected.push_back(fmt("{}/1200 Unique: {} | Dup: 0", position, format_count(position)));
  }
  // A file's progress line goes from the screen when the file is read.
  expected.push_back("0/130 Reading...");
  // The position starts again with each file while the counts run on through the pass: 1200 unique
  // blocks are carried over, shown as 1.2K, and the first block of this file is already a
  // duplicate.
  expected.push_back("1/130 Unique: 1.2K | Dup: 1");
  expected.push_back("129/130 Unique: 1.2K | Dup: 129");
  EXPECT_EQ(terminal.shown(), expected);
}

TEST(RunVerification, FileShrinkingDuringThePassEndsIt) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 3));
  write_headers(dir / "t_2.dat", range(3, 3));
  // Once the size has been read: the file loses half of its second block.
  const Outcome outcome = verify_changed_midway(
      dir / "t.dat", [&] { ASSERT_EQ(::truncate((dir / "t_1.dat").c_str(), BLOCK_SIZE * 3 / 2), 0); });
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::UnexpectedEof);
  // The first bar belongs to t_1.dat, so that file is already being read when it shrinks. Its
  // second block then ends after 32 KiB, which is an error for the whole pass; a file cut before
  // its turn is instead counted as unreadable blocks, as in FileShorterThanWrittenLosesItsTail.
  EXPECT_EQ(outcome.result.error().text,
            "Failed to read " + dir / "t_1.dat" + ": failed to fill whole buffer");
  EXPECT_EQ(outcome.out.find("2/2"), std::string::npos);
}

// A file the drive no longer gives back counts as unreadable, at the size it
// had when the pass began, and the pass goes on; a link at its name is never
// followed. Anything else at the name (a FIFO, never waited on, or a
// directory, even one that took the file's inode number) is another file,
// and no verdict is drawn.
TEST(RunVerification, FileGoneOrReplacedBeforeItIsOpenedIsUnreadable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::string why;  // the end of the Unreadable line; empty: any
    bool replaced;    // another file at the name: no verdict at all
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       ": No such file or directory (os error 2)", false},
      {"a link to a readable copy",
       [](const std::string& p) {
         // The data stays fully readable behind the link, so the blocks can only come out as
         // unreadable if the link is refused. The system's wording for that is not checked.
         ASSERT_EQ(::rename(p.c_str(), (p + ".saved").c_str()), 0);
         ASSERT_EQ(::symlink((p + ".saved").c_str(), p.c_str()), 0);
       },
       "", false},
      {"a FIFO",
       [](const std::string& p) {
         // No process opens the writing end, so an open for reading that waits would hang the test
         // here instead of failing it.
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "", true},
      {"a directory",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(TempDir::Place::Memory);
    write_headers(dir / "t_1.dat", range(0, 2));
    write_headers(dir / "t_2.dat", range(2, 2));
    write_headers(dir / "t_3.dat", range(4, 2));
    // The change comes at the first bar, while t_1.dat is being read: t_2.dat has been listed and
    // sized but not yet opened.
    const Outcome outcome = verify_changed_midway(dir / "t.dat", [&] { c.change(dir / "t_2.dat"); });
    if (c.replaced) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().text,
                dir / "t_2.dat" +
                    " was replaced by another file during the test; that file was left alone, and no verdict "
                    "is drawn from it");
      continue;
    }
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    const std::string line = "\nVerifying file 2/3: " + (dir / "t_2.dat") + "\n  [!] Unreadable: ";
    const auto at = outcome.out.find(line);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    const auto end = outcome.out.find('\n', at + line.size());
    EXPECT_TRUE(outcome.out.substr(at + line.size(), end - at - line.size()).ends_with(c.why)) << outcome.out;
    EXPECT_EQ(outcome.out.substr(end, 20), "\nVerifying file 3/3:");  // one line a file on a terminal
    const VerifyStats& stats = *outcome.result;
    EXPECT_EQ(stats.total_blocks, 6u);
    EXPECT_EQ(stats.unique_blocks, 4u);
    EXPECT_EQ(stats.integrity.unreadable, 2u);
    // t_1.dat fills positions 0 and 1, so the first lost block is at 2. The two lost blocks keep
    // their positions, which is why t_3.dat with numbers 4 and 5 still counts as right.
    EXPECT_EQ(stats.integrity.first_damaged_at, 2u);
    EXPECT_EQ(stats.fraud_level, FraudLevel::ModerateFraud);  // 4 of 6 survived
  }
}

// A file cut short between the write and the read-back lost its tail: the
// missing blocks count as unreadable, where they were written.
TEST(RunVerification, FileShorterThanWrittenLosesItsTail) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 4));
  write_headers(dir / "t_2.dat", range(4, 4));
  const Outcome outcome = verify_changed_midway(
      dir / "t.dat", [&] { ASSERT_EQ(::truncate((dir / "t_2.dat").c_str(), BLOCK_SIZE), 0); });
  ASSERT_TRUE(outcome.result) << outcome.result.error().text;
  EXPECT_NE(outcome.out.find("Verifying file 2/2: " + (dir / "t_2.dat") +
                             "\n  [!] Shorter than written: 3 block(s) missing"),
            std::string::npos)
      << outcome.out;
  const VerifyStats& stats = *outcome.result;
  EXPECT_EQ(stats.total_blocks, 8u);
  EXPECT_EQ(stats.unique_blocks, 5u);
  // The cut leaves t_2.dat one of its four blocks. Position 4 is still read, and 5, 6 and 7 are
  // missing, so the total stays 8 with 5 unique.
  EXPECT_EQ(stats.integrity.unreadable, 3u);
  EXPECT_EQ(stats.integrity.first_damaged_at, 5u);
  EXPECT_NE(stats.fraud_level, FraudLevel::Genuine);
  // The speed profile has them unreadable at their positions, after the 5 blocks read.
  const std::vector<SpeedSample>& samples = outcome.profile.samples;
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().position, 5 * BLOCK_SIZE);
  EXPECT_EQ(samples.back().unreadable_blocks, 3u);
}

TEST(RunVerification, BlocksAddedDuringThePassAreForeign) {
  // The run wrote the blocks the files held when the pass began.
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", range(0, 4));
  write_headers(dir / "t_2.dat", range(4, 4));
  const Outcome outcome =
      verify_changed_midway(dir / "t.dat", [&] { write_headers(dir / "t_2.dat", range(4, 8)); });
  ASSERT_TRUE(outcome.result) << outcome.result.error().text;
  EXPECT_EQ(outcome.result->total_blocks, 12u);
  EXPECT_EQ(outcome.result->unique_blocks, 8u);
  // The rewrite truncates and refills the same file, so it does not count as replaced. It now
  // holds numbers 4 to 11: 4 to 7 were there at the start, while 8 to 11 lie past the recorded
  // size and are foreign even though their numbers fit their positions.
  EXPECT_EQ(outcome.result->integrity.foreign, 4u);
  EXPECT_NE(outcome.result->fraud_level, FraudLevel::Genuine);
}

TEST(RunVerification, SizeLineOfAGibibyteFile) {
  TempDir dir(TempDir::Place::Memory);
  write_headers(dir / "t_1.dat", {});
  // Extending the empty file makes it one large hole, so no gibibyte is stored. Divided by 64 KiB
  // it has 16,384 blocks, and the size line stays in MiB even at this size.
  ASSERT_EQ(::truncate((dir / "t_1.dat").c_str(), 1 << 30), 0);
  const Outcome outcome = verify(dir / "t.dat", true);  // stops before the first read
  EXPECT_NE(outcome.out.find("\n  Size: 1024.0 MiB (16384 blocks)\n"), std::string::npos) << outcome.out;
}

// 524,288 blocks of 65,536 bytes are 34,359,738,368 bytes. Gigabytes are decimal here; in binary
// units the same position would read 32.00.
TEST(LoopPosition, InGigabytes) {
  // Block 524288 read back as block 0 is shown at 34.36 GB.
  EXPECT_EQ(fmt("{:.2f}", blocks_to_gb(524'288)), "34.36");
}

// Files that are not the series' test files are neither graded nor touched:
// a user's file at a test file's name, and one moved onto the name after
// the series was listed.
TEST(RunVerification, NoVerdictFromAFileThatIsNotATestFile) {
  // The two cases are caught by different checks: the first by what the file contains, the second
  // by its no longer being the file that was listed. The second file also holds no test block, so
  // its kind shows that the replacement is what gets reported.
  struct Case {
    const char* name;
    bool listed_as_test_file;  // test blocks stand at the name until the user's file replaces them
    ErrorKind kind;
    std::string_view says;
  };
  const Case cases[] = {
      {"a user's file at the name", false, ErrorKind::InvalidData,
       " is not a test file: it holds no block that this tool wrote; it was left alone, and no verdict is "
       "drawn from it"},
      {"a user's file moved onto the name after the listing", true, ErrorKind::AlreadyExists,
       " was replaced by another file during the test; that file was left alone, and no verdict is drawn "
       "from it"},
  };
  // Filled to at least three blocks so that the file has whole blocks to judge; a shorter one
  // would be passed over as empty.
  std::string notes;
  while (notes.size() < 3 * BLOCK_SIZE) notes += "the user's own notes, line after line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(TempDir::Place::Memory);
    testing::write_file(dir / "notes.txt", notes);
    if (c.listed_as_test_file) {
      write_headers(dir / "t_1.dat", range(0, 4));
    } else {
      testing::write_file(dir / "t_1.dat", notes);
    }
    Result<TestSeries> series = open_series(dir / "t.dat");
    ASSERT_TRUE(series.has_value());
    testing::FakeDirOps fake;
    fake.before_open = [&](int dir_fd, const std::string& name) {
      // Moves the notes onto the name just before the pass opens it, after the listing has seen
      // the real test file. The move uses up notes.txt, so the existence check keeps a later open
      // from trying it again.
      if (c.listed_as_test_file && name == "t_1.dat" && testing::file_exists(dir / "notes.txt")) {
        ASSERT_EQ(::renameat(dir_fd, "notes.txt", dir_fd, "t_1.dat"), 0);
      }
    };
    // The series keeps a pointer to these operations, so `fake` has to live until the pass is
    // over. This is also why the test opens the series itself instead of calling verify.
    series->ops = &fake.ops;
    std::optional<Result<VerifyStats>> result;
    PhaseProfile profile;
    ConsoleVerifyEvents console({}, NO_BAR);
    const std::string out =
        capture([&] { result = run_verification(*series, VerifyOptions{}, console, profile, SILENT); }).out;
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, c.kind);
    EXPECT_EQ(result->error().text, dir / "t_1.dat" + std::string(c.says));
    EXPECT_EQ(out.find("LOOP DETECTED"), std::string::npos) << out;
    // In both cases the user's text is what stands at the name by now, and it must be unchanged
    // byte for byte after the pass has refused it.
    EXPECT_EQ(testing::read_file(dir / "t_1.dat"), notes);
  }
}

}  // namespace
}  // namespace capsleuth
