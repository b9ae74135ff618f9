/*
 * Drives the speed profile with made-up clock times instead of real waits, so sample sizes, rates
 * and summary lines come out the same on each run. A helper feeds a phase in 2 MiB steps, and the
 * tests compare samples, totals and text with values worked out by hand. Covered are whole and
 * short stretches, bytes that could not be read, and phases that are empty, not begun or already
 * ended.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include "core/units.h"

namespace capsleuth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A phase fed in 2 MiB steps: `seconds_per_step(i)` for the step ending at 2 MiB × (i + 1).
template <class F>
PhaseProfile run_phase(std::uint64_t bytes, F seconds_per_step, std::uint64_t damaged_per_step = 0) {
  PhaseProfile profile;
  Clock::time_point now{};
  begin_phase(profile, now);
  for (std::uint64_t done = 0, i = 0; done < bytes; done += 2 * MIB, ++i) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_step(i)));
    // The last step carries only what is left when `bytes` is no multiple of 2 MiB.
    record_bytes(profile, std::min<std::uint64_t>(2 * MIB, bytes - done), {.damaged = damaged_per_step}, now);
  }
  // The extra second goes to the stretch still open; with none open it counts only in the phase's
  // total.
  end_phase(profile, now + 1s);
  return profile;
}

TEST(Profile, OneSampleEveryIntervalAndAShortLastOne) {
  // 200 MiB is three stretches of 64 MiB and one of 8; each whole one takes 32 steps of 0.02 s, or
  // 0.64 s.
  const PhaseProfile profile = run_phase(
      200 * MIB, [](std::uint64_t) { return 0.02; }, 3);
  ASSERT_EQ(profile.samples.size(), 4u);
  EXPECT_EQ(profile.bytes, 200 * MIB);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(profile.samples[i].position, i * PROFILE_INTERVAL);
    EXPECT_EQ(profile.samples[i].bytes, PROFILE_INTERVAL);
    EXPECT_EQ(profile.samples[i].damaged_blocks, 32u * 3);
    EXPECT_NEAR(profile.samples[i].mib_per_second(), 100.0, 0.01);
  }
  // The last 8 MiB, and the second after the last step that end_phase adds to it.
  EXPECT_EQ(profile.samples[3].bytes, 8 * MIB);
  EXPECT_NEAR(profile.samples[3].seconds, 1.08, 1e-6);
  EXPECT_NEAR(profile.seconds, 3.0, 1e-6);
  EXPECT_NEAR(average_mib_per_second(profile), 200.0 / 3.0, 0.01);
}

TEST(Profile, SummaryNamesTheSlowestWholeStretch) {
  // The third stretch (128 MiB on) is four times slower; the short tail is slower still but not whole.
  const PhaseProfile profile =
      run_phase(200 * MIB, [](std::uint64_t step) { return step >= 64 && step < 96 ? 0.08 : 0.02; });
  // The slow stretch takes 32 * 0.08 = 2.56 s, so 25 MiB/s. The other 68 steps take 1.36 s and the
  // end adds 1 s: 200 MiB in 4.92 s.
  EXPECT_EQ(profile_summary(profile, "Read"),
            "Read: 0.21 GB in 4.9 s, 40.7 MiB/s; slowest 64 MiB at 25.0 MiB/s at 0.13 GB");
}

TEST(Profile, UnreadBytesKeepTheirPositionsAndHaveNoRate) {
  PhaseProfile profile;
  Clock::time_point now{};
  begin_phase(profile, now);
  record_bytes(profile, 10 * MIB, {}, now + 1s);
  // Cuts the open stretch short at 10 MiB, then splits the 100 MiB into 64 and 36.
  record_unread(profile, 100 * MIB, 1600, now + 2s);
  record_bytes(profile, 2 * MIB, {}, now + 3s);
  end_phase(profile, now + 3s);
  ASSERT_EQ(profile.samples.size(), 4u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> spans = {
      {0, 10 * MIB}, {10 * MIB, 64 * MIB}, {74 * MIB, 36 * MIB}, {110 * MIB, 2 * MIB}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(profile.samples[i].position, spans[i].first) << i;
    EXPECT_EQ(profile.samples[i].bytes, spans[i].second) << i;
  }
  EXPECT_EQ(profile.samples[1].damaged_blocks + profile.samples[2].damaged_blocks, 1600u);
  EXPECT_EQ(profile.samples[1].damaged_blocks, 1024u);
  // All of them unreadable, none of another kind.
  EXPECT_EQ(profile.samples[1].unreadable_blocks + profile.samples[2].unreadable_blocks, 1600u);
  EXPECT_EQ(profile.samples[1].blank_blocks + profile.samples[1].copy_blocks, 0u);
  EXPECT_EQ(profile.samples[1].mib_per_second(), 0.0);
  // Measured from the 2 s mark that record_unread left, not from the last bytes read at 1 s.
  EXPECT_NEAR(profile.samples[3].seconds, 1.0, 1e-9) << "the time after the unread bytes";
  EXPECT_EQ(profile.bytes, 112 * MIB);
}

TEST(Profile, ShortOrEmptyPhasesHaveNoSlowestStretch) {
  const PhaseProfile short_phase = run_phase(10 * MIB, [](std::uint64_t) { return 0.1; });
  // 5 steps of 0.1 s and the final second make 1.5 s.
  EXPECT_EQ(profile_summary(short_phase, "Write"), "Write: 0.01 GB in 1.5 s, 6.7 MiB/s");

  PhaseProfile empty;
  begin_phase(empty, Clock::time_point{});
  // Ends at the instant it began: the rate must come out as 0, not as a division by zero.
  end_phase(empty, Clock::time_point{});
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(profile_summary(empty, "Write"), "Write: 0.00 GB in 0.0 s, 0.0 MiB/s");

  // Bytes before the phase begins, and a second end, change nothing.
  PhaseProfile never;
  // Without begin_phase `ran` is false, so the call is ignored.
  record_bytes(never, MIB);
  EXPECT_EQ(never.bytes, 0u);
  PhaseProfile ended = short_phase;
  end_phase(ended, Clock::time_point{} + 100s);
  EXPECT_EQ(ended.seconds, short_phase.seconds);
}

}  // namespace
}  // namespace capsleuth
