#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "console/style.h"

namespace capsleuth {

class ProgressBar;

/// The progress display of one test file: a bar on stderr (only when stderr is
/// a terminal) and the rate message, refreshed at most twice a second.
struct ProgressTracker {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_update;
  std::unique_ptr<ProgressBar> bar;  // absent for a total of 0

  ProgressTracker();
  ProgressTracker(ProgressTracker&&) noexcept;
  ProgressTracker& operator=(ProgressTracker&&) noexcept;
  ~ProgressTracker();  // leaves the bar on screen as last drawn
};

/// A tracker for `total` blocks showing `message`; no bar when total is 0.
ProgressTracker create_progress_tracker(std::uint64_t total, std::string_view message, OutputStyle style);

/// Moves the bar to `position` blocks; at most every 0.5 s the message becomes
/// "<MiB/s with 2 digits> MB/s | <extra>".
void update_progress(ProgressTracker& tracker, std::uint64_t position, std::string_view extra);

/// Draws the bar a last time with `message` and leaves it on screen.
void finish_progress(ProgressTracker& tracker, std::string_view message);

}  // namespace capsleuth
