#pragma once
// The speed profile of a phase: how fast each stretch of the run's positions
// was written or read, and, for reads, how many of its blocks came back
// damaged, and as what. One sample per PROFILE_INTERVAL bytes keeps a 2 TB run
// at about 30 000 samples a phase.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/units.h"

namespace capsleuth {

/// Bytes of the run's positions a sample covers (the last one may be shorter).
inline constexpr std::uint64_t PROFILE_INTERVAL = 64 * MIB;

/// One stretch of a phase.
struct SpeedSample {
  /// Bytes into the phase where the stretch starts.
  std::uint64_t position = 0;
  std::uint64_t bytes = 0;
  double seconds = 0.0;
  /// Reads only: blocks of the stretch that were not intact, and those of
  /// them that came back blank, as copies of other blocks, or not at all
  /// (unreadable); the rest of them came back changed or foreign.
  std::uint64_t damaged_blocks = 0;
  std::uint64_t blank_blocks = 0;
  std::uint64_t copy_blocks = 0;
  std::uint64_t unreadable_blocks = 0;

  /// 2^20 bytes a second; 0 for a stretch that took no measurable time.
  double mib_per_second() const;
};

/// The blocks of a read that were not intact (`damaged`), and of them those
/// that came back blank, as copies of other blocks, or not at all.
struct ReadDamage {
  std::uint64_t damaged = 0;
  std::uint64_t blank = 0;
  std::uint64_t copies = 0;
  std::uint64_t unreadable = 0;
};

/// One phase (write or read) as it ran.
struct PhaseProfile {
  /// Set by begin_phase: the phase ran, even when it moved no byte.
  bool ran = false;
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point ended{};
  /// Bytes written or read, and the seconds between begin and end.
  std::uint64_t bytes = 0;
  double seconds = 0.0;
  std::vector<SpeedSample> samples;

  // The stretch in progress.
  std::chrono::steady_clock::time_point begun{};
  std::chrono::steady_clock::time_point mark{};
  SpeedSample open;
};

/// Starts the phase's clock.
void begin_phase(PhaseProfile& profile,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Adds `bytes` moved by `now` (with, for reads, the blocks among them that
/// were not intact); closes the stretch in progress once it holds PROFILE_INTERVAL bytes.
void record_bytes(PhaseProfile& profile, std::uint64_t bytes, const ReadDamage& damage = {},
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Adds `bytes` that could not be read at all (`damaged_blocks` blocks, all
/// unreadable): they take their positions in stretches of their own, of no
/// time and no rate.
void record_unread(PhaseProfile& profile, std::uint64_t bytes, std::uint64_t damaged_blocks,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Closes the stretch in progress and the phase; nothing once it has ended.
void end_phase(PhaseProfile& profile,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Average rate of the phase in 2^20 bytes a second; 0 when it took no time.
double average_mib_per_second(const PhaseProfile& profile);

/// The slowest whole stretch (PROFILE_INTERVAL bytes); none when there is no whole stretch.
std::optional<SpeedSample> slowest_sample(const PhaseProfile& profile);

/// The line after a phase: "Read: 3.98 GB in 41.2 s, 96.6 MiB/s; slowest 64 MiB at
/// 12.1 MiB/s at 1.61 GB" (the part after ";" only with a whole stretch).
std::string profile_summary(const PhaseProfile& profile, std::string_view phase_name);

}  // namespace capsleuth
