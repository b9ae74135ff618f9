/*
 * Pins down what plan_write decides and what the console prints while it does so, with the file
 * system's figures and the clock supplied by a fake. The tests go through plan_with, which opens a
 * series on a real temporary directory, runs the plan and captures its output. They then compare
 * the total, the error and the exact text, so a reworded or reordered message fails here even when
 * the plan itself is right.
 */
#include "write/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.h"
#include "core/units.h"
#include "device/fake_os.h"
#include "support/process.h"
#include "ui/write_console.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::FakeOs;
using testing::TempDir;

constexpr OutputStyle ASCII{};

struct Planned {
  Result<WritePlan> plan;
  std::string out;
};

// Runs one plan and returns it with everything printed on the way. A directory that cannot be
// opened as a series comes back as the plan's error with no output, so callers check the plan
// before they read the text.
Planned plan_with(FakeOs& fake, const std::string& path, std::uint64_t size, bool force, double margin,
                  OutputStyle style = ASCII) {
  // A placeholder error that both paths below replace; seeing "not run" in a failure means
  // plan_write never assigned its result.
  Planned p{fail(make_error(ErrorKind::Other, "not run")), ""};
  ConsoleWriteEvents console(style);
  Result<TestSeries> series = open_series(path);
  if (!series) {
    p.plan = fail(series.error());
    return p;
  }
  p.out = capture([&] { p.plan = plan_write(*series, size, force, margin, console, fake.os()); }).out;
  return p;
}

// The probe's line for the 4096 × 1000000 / 250000 file system: the target's
// line above already names it.
std::string probe_lines() { return "  [D] Total: 4.10 GB, used: 3.07 GB, available: 1.02 GB\n"; }

TEST(PlanWrite, MaxModeUsesTheMarginShareOfFreeSpace) {
  struct Case {
    double margin;
    std::string lines;  // from the clamp line to the safety-margin line, probe lines cut out
    std::uint64_t total;
  };
  // The free space is 250000 × 4096 = 1024000000 bytes, so 98% gives 1003520000 and 95.5% gives
  // 977920000. Margins outside 1..100 are pulled to the nearer end first: 150 plans all 1024000000
  // bytes, and both 0.5 and -5 plan 1%, 10240000.
  const Case cases[] = {
      {98, "\n[S] MAX mode: using 98% of available space (1.00 GB), then on until the drive is full\n",
       1003520000},
      {57, "\n[S] MAX mode: using 57% of available space (0.58 GB), then on until the drive is full\n",
       583680000},
      {95.5, "\n[S] MAX mode: using 95.5% of available space (0.98 GB), then on until the drive is full\n",
       977920000},
      {98.6, "\n[S] MAX mode: using 98.6% of available space (1.01 GB), then on until the drive is full\n",
       1009664000},
      {150, "\n[S] MAX mode: using 100% of available space (1.02 GB), then on until the drive is full\n",
       1024000000},
      {0.5, "\n[S] MAX mode: using 1% of available space (0.01 GB), then on until the drive is full\n",
       10240000},
      {-5, "\n[S] MAX mode: using 1% of available space (0.01 GB), then on until the drive is full\n",
       10240000},
  };
  TempDir tmp;
  // The expected lines spell the path in canonical form, so the comparison holds even where the
  // temporary directory is reached through a symlink.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.margin);
    FakeOs fake;
    const Planned p = plan_with(fake, dir, 0, false, c.margin);
    ASSERT_TRUE(p.plan.has_value());
    EXPECT_EQ(p.plan->total, c.total);
    EXPECT_EQ(p.plan->target_dir, dir);
    std::string clamp;
    if (c.margin > 100)
      clamp = "[!] Safety margin clamped to 100% (was " + format_shortest(c.margin) + "%)\n";
    // The clamp message quotes the margin as it was given, and it comes before the target line
    // because plan_write clamps before it reports anything else.
    if (c.margin < 1) clamp = "[!] Safety margin clamped to 1% (was " + format_shortest(c.margin) + "%)\n";
    // The MAX line says how much, and no "Total size to write" line repeats it.
    EXPECT_EQ(p.out, clamp + "[T] Target filesystem: " + dir + "\n" + probe_lines() + c.lines);
  }
}

TEST(PlanWrite, MaxModeOnFullOrUnmeasurableFileSystem) {
  TempDir tmp;
  FakeOs full;
  // No free space is still a measurement: MAX mode then succeeds with a total of 0, which writes
  // nothing, instead of failing.
  full.figures->available_blocks = 0;
  const Planned empty = plan_with(full, tmp.path(), 0, false, 98);
  ASSERT_TRUE(empty.plan.has_value());
  EXPECT_EQ(empty.plan->total, 0u);
  EXPECT_TRUE(empty.out.ends_with(
      "MAX mode: using 98% of available space (0.00 GB), then on until the drive is full\n"))
      << empty.out;

  FakeOs blind;
  // Without figures the statvfs step fails and df is tried next; that gives no number here either,
  // so the plan ends with the probe's error.
  blind.figures.reset();
  const Planned refused = plan_with(blind, tmp.path(), 0, false, 98);
  ASSERT_FALSE(refused.plan.has_value());
  EXPECT_EQ(refused.plan.error().kind, ErrorKind::Other);
  EXPECT_TRUE(refused.out.ends_with("  -> Falling back to df command...\n")) << refused.out;

  // The same blind file system with force set: the failed measurement is replaced by
  // MAX_FALLBACK_SIZE and the plan succeeds.
  const Planned forced = plan_with(blind, tmp.path(), 0, true, 98);
  ASSERT_TRUE(forced.plan.has_value());
  EXPECT_EQ(forced.plan->total, MAX_FALLBACK_SIZE);
  EXPECT_TRUE(
      forced.out.ends_with("  -> Falling back to df command...\n"
                           "[!] Could not determine available space, using 10GB as default\n"))
      << forced.out;
}

TEST(PlanWrite, ExplicitSizeIsCheckedAgainstFreeSpace) {
  TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  FakeOs fake;
  fake.figures = FsFigures{1, 3000000000, 3000000000};  // 3 GB free
  const std::string head =
      "[T] Target filesystem: " + dir + "\n  [D] Total: 3.00 GB, used: 0.00 GB, available: 3.00 GB\n";

  // 4 GiB is 4294967296 bytes, shown as 4.29 GB; less the 3000000000 available, 1294967296 are
  // missing, shown as 1.29 GB.
  const Planned too_big = plan_with(fake, dir, 4 * GIB, false, 98);
  ASSERT_FALSE(too_big.plan.has_value());
  EXPECT_EQ(too_big.plan.error().kind, ErrorKind::StorageFull);
  EXPECT_EQ(too_big.plan.error().text,
            "Insufficient disk space: need 4.29 GB, have 3.00 GB; give a smaller size, or MAX to test all "
            "the free space");
  EXPECT_EQ(too_big.out, head +
                             "\n[?] Space check:\n  -> Required: 4.29 GB\n  -> Available: 3.00 GB\n"
                             "  [X] Insufficient space!\n  -> Missing: 1.29 GB\n");

  // A size equal to the free space is accepted, since the check refuses only when less is
  // available than asked for.
  const Planned exact = plan_with(fake, dir, 3000000000, false, 98);
  ASSERT_TRUE(exact.plan.has_value());
  EXPECT_EQ(exact.plan->total, 3000000000u);
  EXPECT_EQ(exact.out, head +
                           "\n[?] Space check:\n  -> Required: 3.00 GB\n  -> Available: 3.00 GB\n"
                           "  [OK] Sufficient space available\n\nTotal size to write: 3.00 GB\n");

  // Force skips the space check, so neither the probe's line nor the check is printed and the full
  // 4 GiB stays planned. The free space is recorded all the same, and a measured 0 must stay
  // distinct from an unknown value.
  fake.figures->available_blocks = 0;
  const Planned forced = plan_with(fake, dir, 4 * GIB, true, 98);
  ASSERT_TRUE(forced.plan.has_value());
  EXPECT_EQ(forced.plan->total, 4 * GIB);
  EXPECT_EQ(forced.out, "[T] Target filesystem: " + dir + "\n\nTotal size to write: 4.29 GB\n");
  EXPECT_EQ(forced.plan->available, 0u);  // measured without a word

  // Forced far past the whole file system (3 GB): refused before any name is looked at.
  const Planned absurd = plan_with(fake, dir, 16 * 1099511627776ULL, true, 98);
  // 16 TiB halved is still far above the 3 GB file system, which is what plan_write compares for a
  // forced size.
  ASSERT_FALSE(absurd.plan.has_value());
  EXPECT_EQ(absurd.plan.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(
      absurd.plan.error().text,
      "Size 17592.19 GB is far beyond the whole file system (3.00 GB): give at most the drive's capacity");
  // The limit itself is allowed: 6000000000 / 2 equals the 3000000000 bytes of the whole file
  // system and does not exceed it.
  EXPECT_TRUE(plan_with(fake, dir, 6000000000, true, 98).plan.has_value())
      << "twice the drive is still tried";

  FakeOs blind;
  blind.figures.reset();
  // An explicit size without force needs a measurement too; the 10 GiB fallback belongs to forced
  // MAX mode alone.
  const Planned unknown = plan_with(blind, dir, GIB, false, 98);
  ASSERT_FALSE(unknown.plan.has_value());
  EXPECT_EQ(unknown.plan.error().text, "Could not determine available space for " + dir);
  // The error is the caller's to say, once.
  EXPECT_TRUE(unknown.out.ends_with("  -> Falling back to df command...\n")) << unknown.out;
}

TEST(PlanWrite, StyledFormsAndStartInstant) {
  TempDir tmp;
  FakeOs fake;
  fake.time = Clock::time_point(std::chrono::seconds(42));
  fake.figures = FsFigures{1, 3000000000, 3000000000};
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  // The colour switch outlives the call, so it is on just for the run and off again before the
  // assertions; a failed check then cannot leave it on for later tests.
  set_colors_enabled(true);
  const Planned p = plan_with(fake, dir, 4 * GIB, false, 150, {.styled = true});
  set_colors_enabled(false);
  EXPECT_TRUE(
      p.out.starts_with("\x1b[33m⚠️\x1b[0m Safety margin clamped to 100% (was 150%)\n"
                        "\x1b[36m🎯\x1b[0m Target filesystem: " +
                        dir + "\n"))
      << p.out;
  EXPECT_TRUE(
      p.out.ends_with("\n\x1b[36m🔍\x1b[0m Space check:\n"
                      "  \x1b[36m→\x1b[0m Required: 4.29 GB\n"
                      "  \x1b[36m→\x1b[0m Available: 3.00 GB\n"
                      "  \x1b[31m❌\x1b[0m Insufficient space!\n"
                      "  \x1b[31m→\x1b[0m Missing: 1.29 GB\n"))
      << p.out;
  // The block size is 1 here, so these counts are bytes. The total is raised along with the free
  // space to keep the figures consistent, and 98% of 4294967296 is about 4.21 GB.
  fake.figures->available_blocks = 4 * GIB;
  fake.figures->blocks = 4 * GIB;
  set_colors_enabled(true);
  const Planned ok = plan_with(fake, dir, 0, false, 98, {.styled = true});
  set_colors_enabled(false);
  ASSERT_TRUE(ok.plan.has_value());
  // The phase start has to come from the injected clock, fixed at 42 seconds above, and not from
  // the real one.
  EXPECT_EQ(ok.plan->start, fake.time);
  EXPECT_TRUE(ok.out.ends_with(
      "\n\x1b[32m⚡\x1b[0m MAX mode: using 98% of available space (4.21 GB), then on until the "
      "drive is full\n"))
      << ok.out;
}

}  // namespace
}  // namespace capsleuth
