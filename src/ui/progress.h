#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/progress_bar.h"
#include "ui/style.h"

namespace capsleuth {

/// The progress display of one test file: a bar on stderr (only when stderr is
/// a terminal) and the rate message, refreshed at most twice a second.
struct ProgressTracker {
  ProgressClock::time_point start;
  ProgressClock::time_point last_update;  // renewed by every rate refresh
  std::unique_ptr<ProgressBar> bar;       // absent for a total of 0

  ProgressTracker();
  ProgressTracker(ProgressTracker&&) noexcept;
  ProgressTracker& operator=(ProgressTracker&&) noexcept;
  ~ProgressTracker();  // leaves the bar on screen as last drawn
};

/// The rate message is rebuilt at most this often.
inline constexpr ProgressClock::duration RATE_INTERVAL = std::chrono::milliseconds(500);

/// A tracker for `total` blocks showing `message`; no bar when total is 0.
ProgressTracker create_progress_tracker(std::uint64_t total, std::string_view message, OutputStyle style);

/// The same, drawn on `terminal` (tests pass their own clock, sink and width).
ProgressTracker create_progress_tracker(std::uint64_t total, std::string_view message, OutputStyle style,
                                        ProgressTerminal terminal);

/// Moves the bar to `position` blocks; at most every 0.5 s the message becomes
/// "<MiB/s with 2 digits> MiB/s | <extra>".
void update_progress(ProgressTracker& tracker, std::uint64_t position, std::string_view extra);

/// Draws the bar a last time with `message`, leaves it on screen and releases it.
void finish_progress(ProgressTracker& tracker, std::string_view message);

/// Where the whole phase stands, for the line under a file's bar.
struct PhaseProgress {
  std::string_view phase;           // "Write", "Read"
  std::uint64_t total_bytes = 0;    // of the phase
  std::uint64_t done_before = 0;    // bytes in the files before this one
  ProgressClock::time_point start;  // of the phase
  std::uint64_t file = 0;           // this file's number, from 1
  std::uint64_t files = 0;
};

/// The phase line for a bar at `position` blocks of the file: "Write: 1.23 of
/// 4.29 GB | file 2 of 4 | 95.3 MiB/s | 0:32 left".
std::string phase_line(const PhaseProgress& phase, std::uint64_t position, ProgressClock::time_point now);

/// Draws the phase line under the tracker's bar while it is under way
/// (terminals only, as the bar).
void show_phase(ProgressTracker& tracker, PhaseProgress phase);

}  // namespace capsleuth
