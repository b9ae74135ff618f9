/*
 * Stamps a new tracker with the steady clock and gives ProgressBar its complete type.
 */
#include "console/progress.h"

namespace capsleuth {

class ProgressBar {};

// Defaulted here rather than in the header, since destroying the unique_ptr member needs
// ProgressBar to be complete.
ProgressTracker::ProgressTracker() = default;
ProgressTracker::ProgressTracker(ProgressTracker&&) noexcept = default;
ProgressTracker& ProgressTracker::operator=(ProgressTracker&&) noexcept = default;
ProgressTracker::~ProgressTracker() = default;

ProgressTracker create_progress_tracker(std::uint64_t, std::string_view, OutputStyle) {
  ProgressTracker tracker;
  tracker.start = std::chrono::steady_clock::now();
  tracker.last_update = std::chrono::steady_clock::now();
  return tracker;
}

void update_progress(ProgressTracker&, std::uint64_t, std::string_view) {}

void finish_progress(ProgressTracker&, std::string_view) {}

}  // namespace capsleuth
