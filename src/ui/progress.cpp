#include "ui/progress.h"

#include <utility>

#include "core/text.h"

namespace capsleuth {

ProgressTracker::ProgressTracker() = default;
ProgressTracker::ProgressTracker(ProgressTracker&&) noexcept = default;
ProgressTracker& ProgressTracker::operator=(ProgressTracker&&) noexcept = default;
ProgressTracker::~ProgressTracker() = default;

ProgressTracker create_progress_tracker(std::uint64_t total, std::string_view message, OutputStyle style) {
  return create_progress_tracker(total, message, style, stderr_terminal());
}

ProgressTracker create_progress_tracker(std::uint64_t total, std::string_view message, OutputStyle style,
                                        ProgressTerminal terminal) {
  ProgressTracker tracker;
  if (total > 0) {
    tracker.bar = std::make_unique<ProgressBar>(make_progress_style(style.styled), std::move(terminal), total,
                                                std::string(message));
    redraw_if_due(*tracker.bar, tracker.bar->start);
    tracker.start = tracker.bar->terminal.now();
    tracker.last_update = tracker.bar->terminal.now();
  } else {
    tracker.start = terminal.now ? terminal.now() : ProgressClock::now();
    tracker.last_update = terminal.now ? terminal.now() : ProgressClock::now();
  }
  return tracker;
}

void update_progress(ProgressTracker& tracker, std::uint64_t position, std::string_view extra) {
  if (!tracker.bar) return;
  ProgressBar& bar = *tracker.bar;
  bar.position = position;
  const ProgressClock::time_point now = bar.terminal.now();
  if (now - tracker.last_update >= RATE_INTERVAL) {
    const double elapsed = std::chrono::duration<double>(now - tracker.start).count();
    if (elapsed > 0) {
      // Blocks of 64 KiB, shown in MiB per second.
      const double speed = static_cast<double>(position) * 65536.0 / 1048576.0 / elapsed;
      bar.message = fmt("{:.2} MiB/s | {}", speed, extra);
    }
    tracker.last_update = now;
  }
  redraw_if_due(bar, now);
}

std::string phase_line(const PhaseProgress& phase, std::uint64_t position, ProgressClock::time_point now) {
  const std::uint64_t done = phase.done_before + position * 65536;
  const double seconds = std::chrono::duration<double>(now - phase.start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / 1048576.0 / seconds : 0.0;
  std::string line =
      fmt("{}: {:.2} of {:.2} GB | file {} of {}", phase.phase, static_cast<double>(done) / 1e9,
          static_cast<double>(phase.total_bytes) / 1e9, phase.file, phase.files);
  if (rate > 0) {
    const auto left = static_cast<std::uint64_t>(
        static_cast<double>(phase.total_bytes > done ? phase.total_bytes - done : 0) / 1048576.0 / rate);
    line += fmt(" | {:.1} MiB/s | {}:{}{} left", rate, left / 60, left % 60 < 10 ? "0" : "", left % 60);
  }
  return line;
}

void show_phase(ProgressTracker& tracker, PhaseProgress phase) {
  if (!tracker.bar) return;
  tracker.bar->overall = [phase](std::uint64_t position, ProgressClock::time_point now) {
    return phase_line(phase, position, now);
  };
}

void finish_progress(ProgressTracker& tracker, std::string_view message) {
  if (tracker.bar) finish_bar(*tracker.bar, message, tracker.bar->terminal.now());
  tracker.bar.reset();
}

}  // namespace capsleuth
