/*
 * Turns byte counts and clock readings into samples and totals for one phase. begin_phase resets
 * the profile, the record functions add to it, and end_phase closes the last stretch and sets the
 * totals; until then `seconds` stays 0, so the average and the summary belong after it. The open
 * stretch and `mark`, the time it is measured from, carry the state between calls.
 */
#include "core/profile.h"

#include <algorithm>

#include "core/text.h"
#include "core/units.h"

namespace capsleuth {

namespace {

// With a full 64 MiB part, the product below would pass 64 bits from 2^38 blocks on.
__extension__ using Wide = unsigned __int128;  // a GNU type: products of 64-bit values

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

double mib_per_second(std::uint64_t bytes, double seconds) {
  return seconds > 0.0 ? bytes_to_mib(bytes) / seconds : 0.0;
}

// Needs profile.bytes to include the stretch already, as it becomes the next one's position. An
// empty stretch is not stored and leaves `mark` alone, so its time counts towards the bytes that
// follow.
void close_sample(PhaseProfile& profile, std::chrono::steady_clock::time_point now) {
  if (profile.open.bytes == 0) return;
  profile.open.seconds = seconds_between(profile.mark, now);
  profile.samples.push_back(profile.open);
  profile.open = SpeedSample{.position = profile.bytes};
  profile.mark = now;
}

}  // namespace

double SpeedSample::mib_per_second() const { return capsleuth::mib_per_second(bytes, seconds); }

void begin_phase(PhaseProfile& profile, std::chrono::steady_clock::time_point now) {
  profile = PhaseProfile{};
  profile.ran = true;
  profile.started = std::chrono::system_clock::now();
  profile.begun = now;
  profile.mark = now;
}

void record_bytes(PhaseProfile& profile, std::uint64_t bytes, const ReadDamage& damage,
                  std::chrono::steady_clock::time_point now) {
  if (!profile.ran || bytes == 0) return;
  profile.bytes += bytes;
  profile.open.bytes += bytes;
  profile.open.damaged_blocks += damage.damaged;
  profile.open.blank_blocks += damage.blank;
  profile.open.copy_blocks += damage.copies;
  profile.open.unreadable_blocks += damage.unreadable;
  // A call is not split: 62 MiB held plus 4 MiB gives one sample of 66 MiB.
  if (profile.open.bytes >= PROFILE_INTERVAL) close_sample(profile, now);
}

void record_unread(PhaseProfile& profile, std::uint64_t bytes, std::uint64_t damaged_blocks,
                   std::chrono::steady_clock::time_point now) {
  if (!profile.ran || bytes == 0) return;
  // Done before profile.bytes grows, so that the unread bytes start where the read ones stop.
  close_sample(profile, now);
  while (bytes > 0) {
    // The blocks shared out in proportion: exact for whole blocks.
    const std::uint64_t part = std::min(bytes, PROFILE_INTERVAL);
    // 1600 blocks over 100 MiB give 1600 * 64 / 100 = 1024, then the 576 left for the last 36 MiB.
    // The last part equals `bytes`, so it takes what remains and no block is lost to rounding.
    const auto share = static_cast<std::uint64_t>(static_cast<Wide>(damaged_blocks) * part / bytes);
    profile.samples.push_back(SpeedSample{
        .position = profile.bytes, .bytes = part, .damaged_blocks = share, .unreadable_blocks = share});
    profile.bytes += part;
    bytes -= part;
    damaged_blocks -= share;
  }
  profile.open = SpeedSample{.position = profile.bytes};
  // The next stretch is timed from here, so time spent on unread bytes does not lower its rate.
  profile.mark = now;
}

void end_phase(PhaseProfile& profile, std::chrono::steady_clock::time_point now) {
  // A set `ended` marks a closed phase, so the first end wins.
  if (!profile.ran || profile.ended != std::chrono::system_clock::time_point{}) return;
  close_sample(profile, now);
  // From the monotonic clock: a wall clock set back meanwhile cannot end the
  // phase before it started.
  profile.ended =
      profile.started + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - profile.begun);
  profile.seconds = seconds_between(profile.begun, now);
}

double average_mib_per_second(const PhaseProfile& profile) {
  return mib_per_second(profile.bytes, profile.seconds);
}

std::optional<SpeedSample> slowest_sample(const PhaseProfile& profile) {
  std::optional<SpeedSample> slowest;
  for (const SpeedSample& sample : profile.samples) {
    // Unread stretches have zero seconds and would otherwise win with a rate of 0.
    if (sample.bytes < PROFILE_INTERVAL || sample.seconds <= 0.0) continue;
    if (!slowest || sample.mib_per_second() < slowest->mib_per_second()) slowest = sample;
  }
  return slowest;
}

std::string profile_summary(const PhaseProfile& profile, std::string_view phase_name) {
  std::string line = fmt("{}: {:.2f} GB in {:.1f} s, {:.1f} MiB/s", phase_name, bytes_to_gb(profile.bytes),
                         profile.seconds, average_mib_per_second(profile));
  if (const std::optional<SpeedSample> slowest = slowest_sample(profile)) {
    line += fmt("; slowest 64 MiB at {:.1f} MiB/s at {:.2f} GB", slowest->mib_per_second(),
                bytes_to_gb(slowest->position));
  }
  return line;
}

}  // namespace capsleuth
