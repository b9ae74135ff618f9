// The real binary against simulated counterfeit drives (tests/fakedrive): every
// verdict and its key figures, computed here from the drive's geometry.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/block.h"
#include "fakedrive_mount.h"
#include "support/process.h"
#include "support/report_figures.h"

namespace {

using capsleuth::testing::RunOptions;
using capsleuth::testing::RunResult;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t BLOCK = capsleuth::BLOCK_SIZE;
constexpr std::uint64_t SMALL = 256 * MiB;  // advertised capacity of most scenarios
constexpr std::uint64_t NOBODY = 65534;

using capsleuth::testing::count_text;
using capsleuth::testing::fixed;
using capsleuth::testing::gb;
using capsleuth::testing::max_run_blocks;

std::string level_line(double survival) {
  if (survival >= 99.9) return "   [OK] GENUINE - Storage device appears authentic";
  if (survival >= 95) return "   [!] SUSPICIOUS - Minor issues detected";
  if (survival >= 50) return "   [ALERT] MODERATE FRAUD - Capacity likely exaggerated";
  if (survival >= 1) return "   [FIRE] SEVERE FRAUD - Fake capacity detected";
  return "   [SKULL] TOTAL FRAUD - Completely fake USB drive!";
}

double survival(std::uint64_t unique, std::uint64_t total) {
  return static_cast<double>(unique) / static_cast<double>(total) * 100;
}

// The lines of a pass over `total` blocks of which `unique` came back distinct,
// the first repeat being block number `repeated`, first read at position
// `first_at` and read again at `again_at`.
std::vector<std::string> fraud_lines(std::uint64_t total, std::uint64_t unique, std::uint64_t repeated,
                                     std::uint64_t first_at, std::uint64_t again_at) {
  const double s = survival(unique, total);
  return {
      "[!] LOOP DETECTED!",
      "  -> Block #" + std::to_string(repeated) + " duplicated",
      "  -> First written at: " + fixed(gb(first_at), 2) + " GB",
      "  -> Duplicated at: " + fixed(gb(again_at), 2) + " GB",
      "   -> Blocks written: " + count_text(total),
      "   -> Unique blocks found: " + count_text(unique),
      "   -> Duplicate blocks: " + count_text(total - unique),
      "   -> Survival rate: " + fixed(s, 4) + "%",
      level_line(std::min(s, 94.9)),    // a loop proves a smaller capacity: moderate fraud at least
      "   [TYPE] CUSTOM LOOP PATTERN",  // loops of a few hundred MB are far from 32, 64, 128 GB
      "   -> Custom loop size: " + fixed(gb(again_at), 2) + " GB",
  };
}

// A wrapping flash of `real_blocks`: read position p shows the last block written
// at p mod real, so the first repeat is read at `real_blocks`, carrying the
// number of the last block that landed on position 0.
std::vector<std::string> wrap_lines(std::uint64_t total, std::uint64_t real_blocks) {
  const std::uint64_t last_at_zero = (total - 1) / real_blocks * real_blocks;
  return fraud_lines(total, real_blocks, last_at_zero, 0, real_blocks);
}

using capsleuth::testing::expect_lines;
using capsleuth::testing::names_in;

RunResult run_tool(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                   std::optional<uid_t> uid = std::nullopt) {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.uid = uid;
  return capsleuth::testing::run(o);
}

std::string all_of(const RunResult& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

TEST(Detect, GenuineDriveMaxRunIsGenuineAndCleansUp) {
  FAKEDRIVE_MOUNT(drive, "advertised=256M,mode=genuine");
  const std::uint64_t total = max_run_blocks(SMALL);
  const RunResult r = run_tool({drive / "testfile.dat"});
  ASSERT_EQ(r.status, 0) << all_of(r);
  expect_lines(r.out, {"All files generated successfully", "   -> Blocks written: " + count_text(total),
                       "   -> Unique blocks found: " + count_text(total), "   -> Duplicate blocks: 0",
                       "   -> Survival rate: 100.0000%", level_line(100), "Test completed successfully"});
  EXPECT_EQ(r.out.find("LOOP DETECTED"), std::string::npos);
  EXPECT_EQ(r.out.find("Fraudulent"), std::string::npos);
  EXPECT_TRUE(names_in(drive.path()).empty());
  struct statvfs st {};
  ASSERT_EQ(::statvfs(drive.path().c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail * st.f_bsize, SMALL);
}

TEST(Detect, WrappingDriveShowsTheLoopAndVerifyOnlyFailsWithFraud) {
  constexpr std::uint64_t REAL = 64 * MiB;
  FAKEDRIVE_MOUNT(drive, "advertised=256M,real=64M,mode=wrap");
  const std::uint64_t total = max_run_blocks(SMALL);
  const auto lines = wrap_lines(total, REAL / BLOCK);

  const RunResult r = run_tool({drive / "testfile.dat", "--keep-files"});
  ASSERT_EQ(r.status, 1) << all_of(r);
  expect_lines(r.out, lines);
  expect_lines(r.out, {"WARNING: Fraudulent storage device detected!",
                       "Test completed: FRAUD DETECTED - the drive is not authentic"});
  EXPECT_TRUE(r.err.ends_with("Error: USB fraud detected [InvalidData]\n")) << r.err;
  EXPECT_EQ(capsleuth::testing::count_of(r.out, "LOOP DETECTED"), 1u);

  const RunResult again = run_tool({drive / "testfile.dat", "--verify-only", "--keep-files"});
  EXPECT_EQ(again.status, 1) << all_of(again);
  expect_lines(again.out, lines);
  expect_lines(again.out, {"Verification completed: FRAUD DETECTED - the drive is not authentic"});
  EXPECT_NE(again.err.find("USB fraud detected"), std::string::npos) << again.err;
  EXPECT_EQ(names_in(drive.path()), std::vector<std::string>{"testfile_1.dat"});
}

// The real capacity in blocks, near a quarter of `total`, whose report figures
// (estimate in GB with two digits, fraud percentage with one) differ from
// those of one block more and of one block less: the report then pins it.
std::uint64_t telltale_real_blocks(std::uint64_t total) {
  auto shown = [&](std::uint64_t real) {
    const double est = gb(real);
    return fixed(est, 2) + "/" + fixed((1 - est / gb(total)) * 100, 1);
  };
  std::uint64_t best = 0;
  for (std::uint64_t real = total / 8; real < total / 2; ++real) {
    const bool pinned = shown(real) != shown(real - 1) && shown(real) != shown(real + 1);
    const auto distance = [&](std::uint64_t b) { return b > total / 4 ? b - total / 4 : total / 4 - b; };
    if (pinned && (best == 0 || distance(real) < distance(best))) best = real;
  }
  return best;
}

TEST(Detect, DroppingDriveIsEstimatedAtItsRealCapacityToTheBlock) {
  const std::uint64_t total = max_run_blocks(SMALL);
  const std::uint64_t real = telltale_real_blocks(total);
  ASSERT_NE(real, 0u);
  FAKEDRIVE_MOUNT(drive, "advertised=256M,mode=drop,real=" + std::to_string(real * BLOCK));

  const RunResult r = run_tool({drive / "testfile.dat"});
  ASSERT_EQ(r.status, 1) << all_of(r);
  // Past the real flash every block reads blank: lost, never a repeat.
  const double s = survival(real, total);
  const auto mb = [](std::uint64_t blocks) { return fixed(static_cast<double>(blocks) / 16, 1) + " MiB"; };
  std::vector<std::string> lines = {
      "   -> Blocks written: " + count_text(total),
      "   -> Unique blocks found: " + count_text(real),
      "   -> Duplicate blocks: 0",  // blank blocks are lost, not copies
      "   -> Survival rate: " + fixed(s, 4) + "%",
      "DATA INTEGRITY:",
      "   -> Intact: " + std::to_string(real) + " blocks (" + mb(real) + ")",
      "   [!] Blank (never written): " + std::to_string(total - real) + " blocks (" + mb(total - real) + ")",
      "   -> First damaged block at: " + fixed(gb(real), 2) + " GB",
      level_line(s),
      "   [TYPE] LOST WRITES PATTERN",
      "   -> Real capacity: " + fixed(gb(real), 2) + " GB",
  };
  EXPECT_EQ(r.out.find("LOOP DETECTED"), std::string::npos);
  lines.push_back("   -> Estimated real capacity: " + fixed(gb(real), 2) + " GB");
  lines.push_back("   -> Advertised vs Real: " + fixed(gb(total), 1) + " GB vs " + fixed(gb(real), 1) +
                  " GB");
  lines.push_back("   -> Fraud percentage: " + fixed((1 - gb(real) / gb(total)) * 100, 1) + "%");
  expect_lines(r.out, lines);
}

// The read-back must test the flash, not the page cache, also when the kernel
// keeps file pages across opens and the cache cannot be dropped globally:
// the writer's sync and the verifier's per-file cache drop carry the verdict.
struct CacheCase {
  const char* name;
  const char* mount_options;
  std::optional<uid_t> uid;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class DetectThroughCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(DetectThroughCache, VerdictDoesNotChange) {
  const CacheCase& c = GetParam();
  FAKEDRIVE_MOUNT(drive, std::string(c.mount_options));
  const std::uint64_t total = max_run_blocks(SMALL);
  const RunResult r = run_tool({drive / "testfile.dat"}, {{"PATH", "/nonexistent"}}, c.uid);
  ASSERT_EQ(r.status, 1) << all_of(r);
  expect_lines(r.out, wrap_lines(total, 64 * MiB / BLOCK));
  if (c.uid)
    expect_lines(
        r.out,
        {"Note: Running as non-root: the cached pages of each test file are dropped before it is read; "
         "only root can drop the whole page cache, which some file systems need"});
  EXPECT_TRUE(names_in(drive.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    KeptCache, DetectThroughCache,
    ::testing::Values(CacheCase{"root_without_sysctl", "advertised=256M,real=64M,mode=wrap,keep_cache", {}},
                      CacheCase{"unprivileged", "advertised=256M,real=64M,mode=wrap,keep_cache,allow_other",
                                static_cast<uid_t>(NOBODY)}),
    [](const auto& info) { return std::string(info.param.name); });

// How often the page cache was dropped machine-wide (vm.drop_caches); nullopt
// when the kernel does not count it.
std::optional<std::uint64_t> global_cache_drops() {
  const std::string vmstat = capsleuth::testing::read_file("/proc/vmstat");
  const auto at = vmstat.find("\ndrop_pagecache ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(vmstat.substr(at + 16));
}

// The same run with fsync, fdatasync and posix_fadvise preloaded away: the
// read-back then comes from RAM and the counterfeit passes as genuine. Run by
// hand (--gtest_also_run_disabled_tests): whether every written page is still
// cached when it is read back is the kernel's call (a cache drop anywhere on the
// machine, or pages it chose not to keep, let the flash show through), so this
// cannot be a CI test. A drop seen in /proc/vmstat makes it skip.
TEST(Detect, DISABLED_WithoutSyncAndCacheDropTheCacheHidesTheFraud) {
#ifndef FAKEDRIVE_NOSYNC
  GTEST_SKIP() << "the nosync preload library was not built";
#else
  FAKEDRIVE_MOUNT(drive, "advertised=256M,real=64M,mode=wrap,keep_cache");
  const auto drops_before = global_cache_drops();
  if (!drops_before) GTEST_SKIP() << "this kernel does not count page-cache drops (/proc/vmstat)";
  const RunResult r = run_tool({drive / "testfile.dat"}, {{"PATH", "/nonexistent"},
                                                          {"LD_PRELOAD", FAKEDRIVE_NOSYNC},
                                                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  ASSERT_EQ(r.status, 0) << all_of(r);
  if (global_cache_drops() != drops_before)
    GTEST_SKIP() << "another process dropped the page cache during the run";
  expect_lines(r.out, {"   -> Survival rate: 100.0000%", level_line(100)});
#endif
}

// The whole drive is tested, and what a drive refused or failed to take is
// held against it: a MAX run writes until the drive refuses, whatever statfs
// says, and keeps the whole blocks written before a failure as evidence.
struct WholeDriveCase {
  const char* name;
  const char* drive;
  int status;
  std::vector<std::string> lines;
};

void PrintTo(const WholeDriveCase& c, std::ostream* os) { *os << c.name; }

// A forced size past the drive: it takes all it has, and that is the whole
// drive tested, with nothing said to be left untested.
TEST(Detect, ForcedSizePastAGenuineDriveTestsItWhole) {
  FAKEDRIVE_MOUNT(drive, "advertised=128M,mode=genuine");
  const RunResult r = run_tool({drive.path(), "-f", "200M"});
  EXPECT_EQ(r.status, 0) << all_of(r);
  expect_lines(r.out, {"   [OK] GENUINE - Storage device appears authentic", "Test completed successfully"});
  EXPECT_EQ(r.out.find("not tested"), std::string::npos) << r.out;
}

// A drive whose writes fail with an I/O error after 6 MiB of a 32 MiB run:
// what it refused is under the tolerance a full drive gets, yet a failed
// write is never GENUINE. The error names the file.
TEST(Detect, AFailedWriteIsNeverGenuine) {
  FAKEDRIVE_MOUNT(drive, "advertised=256M,mode=genuine,wr_eio_total=6M");
  const RunResult r = run_tool({drive.path(), "32M"});
  EXPECT_EQ(r.status, 3) << all_of(r);
  expect_lines(r.out, {"   [!] SUSPICIOUS - Minor issues detected"});
  EXPECT_NE(r.out.find(" The drive failed a write at 6.0 MiB\n"), std::string::npos) << r.out;
  EXPECT_NE(all_of(r).find("Error: Failed to write " + drive / "testfile_1.dat"), std::string::npos)
      << all_of(r);
  EXPECT_EQ(r.out.find("Test completed successfully"), std::string::npos) << r.out;
}

// Ctrl-C during the read-back of a drive whose write phase already proved a
// loss: the proof stands, as the write phase promised, and the run ends on
// the fraud with status 1, not without a verdict.
TEST(Detect, CtrlCAfterAProvenLossKeepsTheFraud) {
  FAKEDRIVE_MOUNT(drive, "advertised=2G,real=512M,mode=wrap,read_rate=100M");
  RunOptions o;
  o.args = {drive.path()};
  o.interrupt_after = "Verifying file 1/2";
  const RunResult r = capsleuth::testing::run(o);
  ASSERT_TRUE(r.interrupted);
  ASSERT_NE(r.out.find("This drive has already lost data at"), std::string::npos) << all_of(r);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("The write phase proved a loss at "), std::string::npos) << all_of(r);
  EXPECT_TRUE(r.out.ends_with(
      "\nTest completed: FRAUD DETECTED - the write phase proved that the drive loses data\n"))
      << all_of(r);
  EXPECT_EQ(r.out.find("no verdict"), std::string::npos) << all_of(r);
  EXPECT_TRUE(names_in(drive.path()).empty());
}

class WholeDrive : public ::testing::TestWithParam<WholeDriveCase> {};

TEST_P(WholeDrive, VerdictOnWhatTheDriveReallyTook) {
  const WholeDriveCase& c = GetParam();
  FAKEDRIVE_MOUNT(drive, c.drive);
  const RunResult r = run_tool({drive.path()});
  EXPECT_EQ(r.status, c.status) << all_of(r);
  expect_lines(r.out, c.lines);
  EXPECT_EQ(r.out.find("no verdict"), std::string::npos) << all_of(r);
  EXPECT_TRUE(names_in(drive.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Detect, WholeDrive,
    ::testing::Values(
        // 1.2 % short: the last 2 % of the drive is written too, and the
        // loop proves a capacity fraud however small the shortfall.
        WholeDriveCase{"short_by_one_percent",
                       "advertised=512M,real=506M,mode=wrap",
                       1,
                       {"[OK] Drive full after 0.54 GB: a MAX run ends here", "   -> Survival rate: 98.8281%",
                        "   [ALERT] MODERATE FRAUD - Capacity likely exaggerated"}},
        // statfs says 100M free: the run goes on to the drive's real end.
        WholeDriveCase{"free_space_under_reported",
                       "advertised=512M,real=128M,mode=wrap,statfs_free=100M",
                       1,
                       {"[OK] Drive full after 0.54 GB: a MAX run ends here", "   -> Survival rate: 25.0000%",
                        level_line(25)}},
        // The drive stops taking data at 40M of the 512M it reports free.
        WholeDriveCase{"refuses_writes_early",
                       "advertised=512M,mode=genuine,enospc_at=40M",
                       1,
                       {"WARNING: The drive stopped accepting data at 0.04 GB of the 0.54 GB it should take",
                        "  -> Will verify the 0.04 GB that were written", "   -> Blocks written: 640"}},
        // Writes fail with EIO past 256M: the first 256M are verified, and
        // the survival rate counts the refused 256M as lost.
        WholeDriveCase{"write_errors_part_way",
                       "advertised=512M,real=128M,mode=wrap,wr_eio_total=256M",
                       1,
                       {"WARNING: The drive stopped accepting data at 0.27 GB of the 0.54 GB it should take",
                        "   -> Blocks written: 4.1K", "   -> Survival rate: 25.0000%"}},
        // statfs says 1G free on a genuine 512M drive: it takes all of its
        // own size, which is all it claims.
        WholeDriveCase{
            "free_space_over_reported",
            "advertised=512M,mode=genuine,statfs_free=1G",
            0,
            {"[OK] Drive full after 0.54 GB: a MAX run ends here", "   -> Survival rate: 100.0000%",
             "   [OK] GENUINE - Storage device appears authentic", "Test completed successfully"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Detect, ExplicitSizeBeyondTheDriveWithForceFillsItAndVerifiesWhatStands) {
  // One whole 1 GiB test file fits, the second runs into the end of the
  // drive and keeps the whole blocks it got.
  constexpr std::uint64_t ADVERTISED = 1024 * MiB + 40 * MiB + 512 * 1024;
  FAKEDRIVE_MOUNT(drive, "advertised=" + std::to_string(ADVERTISED) + ",mode=genuine");
  const std::uint64_t batches_that_fit = (ADVERTISED - 1024 * MiB) / MiB;
  const std::uint64_t second = (ADVERTISED - 1024 * MiB) / BLOCK;  // 648 blocks

  const RunResult r = run_tool({drive / "testfile.dat", "2G", "--force"});
  ASSERT_EQ(r.status, 0) << all_of(r);
  expect_lines(r.out,
               {
                   "[SKULL] Disk full while writing! (at " + fixed(batches_that_fit + 1.0, 1) + " MiB)",
                   "  -> Final available space: 0.0 MiB",
                   "[SKULL] DISK FULL while writing file 2",
                   "  -> Written so far: 1.12 GB",
                   "[OK] 2 file(s) created/partially written",
                   "WARNING: Test incomplete - disk full or errors occurred",
                   "  -> Will verify the 1.12 GB that were successfully written",
                   "Found 2 file(s) to verify",
                   "  Size: 1024.0 MiB (16384 blocks)",
                   "  Size: 40.5 MiB (" + std::to_string(second) + " blocks)",
                   "   -> Blocks written: " + count_text(16384 + second),
                   "   -> Duplicate blocks: 0",
                   level_line(100),
                   "Test completed successfully",
               });
  EXPECT_TRUE(names_in(drive.path()).empty());
}

// The lines a terminal shows for a byte stream: "\r" returns to the start of
// the line, "\n" goes to the next one, ESC[1A to the one above, ESC[K clears
// the line from the cursor on, ESC[J that and every line below; other escape
// sequences (colours) take no room.
std::vector<std::string> screen_lines(const std::string& stream) {
  std::vector<std::string> lines(1);
  std::size_t row = 0;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    if (c == '\r') {
      cursor = 0;
    } else if (c == '\n') {
      if (++row == lines.size()) lines.emplace_back();
      cursor = 0;
    } else if (c == '\x1b' && i + 1 < stream.size() && stream[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < stream.size() && !(stream[end] >= 0x40 && stream[end] <= 0x7E)) ++end;
      if (end < stream.size()) {
        if (stream[end] == 'K' || stream[end] == 'J') lines[row].resize(std::min(lines[row].size(), cursor));
        if (stream[end] == 'J') lines.resize(row + 1);
        if (stream[end] == 'A' && row > 0) --row;
      }
      i = end;
    } else {
      std::string& line = lines[row];
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line += c;
      }
      ++cursor;
    }
  }
  return lines;
}

// A message printed while a bar is drawn clears the bar's line first and
// draws the bar again below itself: no stale copy of a bar under way stays on
// screen, and no message shares a line with a bar.
TEST(Detect, MessagesAndBarsShareTheTerminalCleanly) {
  FAKEDRIVE_MOUNT(drive, "advertised=256M,real=64M,mode=wrap");
  RunOptions o;
  o.args = {drive.path(), "--no-color"};
  o.stdout_tty = true;
  o.stderr_tty = true;
  const RunResult r = capsleuth::testing::run(o);
  ASSERT_EQ(r.status, 1) << r.out;
  // Under each file's bar, while it runs, a line for the whole phase.
  EXPECT_NE(r.out.find("\n\x1b[KWrite: "), std::string::npos);
  EXPECT_NE(r.out.find(" | file 1 of 1 | "), std::string::npos);
  EXPECT_NE(r.out.find("\n\x1b[KRead: "), std::string::npos);
  const std::vector<std::string> lines = screen_lines(r.out);
  std::size_t loops = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Unique: "), std::string::npos) << "a bar under way left on screen: " << line;
    EXPECT_EQ(line.find("Writing..."), std::string::npos) << "a bar under way left on screen: " << line;
    EXPECT_EQ(line.find("Reading..."), std::string::npos) << "a bar under way left on screen: " << line;
    // The phase's own line goes with the bar; the summary after the phase stays.
    EXPECT_FALSE((line.starts_with("Write: ") || line.starts_with("Read: ")) &&
                 line.find(" | file ") != std::string::npos)
        << "a phase line left on screen: " << line;
    if (line.find("LOOP DETECTED") != std::string::npos) {
      ++loops;
      EXPECT_EQ(line, "[!] LOOP DETECTED!");
    }
  }
  EXPECT_EQ(loops, 1u);
  for (const char* summary : {"Write: 0.27 GB in ", "Read: 0.27 GB in "})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [summary](const std::string& line) { return line.starts_with(summary); }),
              1)
        << summary;
  // A finished bar goes: each file is one line, its name, in each phase.
  for (const char* finished : {"Written: ", "Verified: "})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(finished) != std::string::npos; }),
              0)
        << finished;
  for (const char* file : {"Creating file 1: ", "Verifying file 1/1: "})
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(file); }),
        1)
        << file;
}

TEST(Detect, CtrlCWhileWritingEndsInOrderAndKeepsWholeBatches) {
  // A slow flash (64 MiB/s) so that Ctrl-C lands mid-file.
  FAKEDRIVE_MOUNT(drive, "advertised=256M,real=64M,mode=wrap,write_rate=64M");
  RunOptions o;
  o.args = {drive / "testfile.dat", "--keep-files", "--no-color"};
  o.stdout_tty = true;
  o.stderr_tty = true;
  o.interrupt_after = "MiB/s |";  // the bar's rate message: batches have been written
  const RunResult r = capsleuth::testing::run(o);
  ASSERT_TRUE(r.interrupted) << r.out;
  ASSERT_EQ(r.status, 1) << r.out;
  // Bar redraws share the terminal with the lines: look for the texts alone.
  for (const char* text :
       {"Operation interrupted by user.", "WARNING: Operation interrupted - test may be incomplete",
        "Write phase interrupted", "Test interrupted - no verdict",
        "Error: Write phase interrupted [Interrupted]"})
    EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
  // The write phase was interrupted, not a verification that never started.
  EXPECT_EQ(r.out.find("Verification interrupted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Write phase completed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FRAUD ANALYSIS REPORT"), std::string::npos);

  ASSERT_EQ(names_in(drive.path()), std::vector<std::string>{"testfile_1.dat"});
  const std::uint64_t size = capsleuth::testing::file_size(drive / "testfile_1.dat");
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, max_run_blocks(SMALL) * BLOCK);
  EXPECT_EQ(size % (16 * BLOCK), 0u) << size;
}

}  // namespace
