#include "ui/write_console.h"

#include <string>

#include "core/block.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/cleanup_console.h"
#include "ui/message.h"

namespace capsleuth {

namespace {

constexpr std::size_t SUMMARY_RULER_WIDTH = 60;

}  // namespace

// The space figures are shown while the run is planned; later probes (while
// writing, on a full drive, for the summary) stay quiet, and the summary says
// what is left in one line.
void ConsoleWriteEvents::space_probe_started(std::string_view dir) {
  // The target's line above already names the file system.
  if (planned_ || dir == target_dir_) return;
  say(style_, {.mark = Mark{Tag::Arrow, DIMMED}}, " Checking space on filesystem containing: {}\n",
      printable(dir));
}

void ConsoleWriteEvents::space_figures(std::uint64_t total, std::uint64_t used, std::uint64_t available) {
  if (planned_) return;
  say(style_, {.lead = "  ", .mark = Tag::Figures},
      " Total: {:.2f} GB, used: {:.2f} GB, available: {:.2f} GB\n", bytes_to_gb(total), bytes_to_gb(used),
      bytes_to_gb(available));
}

void ConsoleWriteEvents::statvfs_failed(int os_code) {
  if (planned_) return;
  const std::string reason = errno_name(os_code) + ": " + errno_description(os_code);
  say(style_, {.lead = "  ", .mark = Tag::Warn}, " statvfs failed: {}\n", reason);
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, YELLOW}}, " Falling back to df command...\n");
}

void ConsoleWriteEvents::df_figure(std::uint64_t available) {
  if (planned_) return;
  say(style_, {.lead = "  ", .mark = Tag::Figures}, " Available (df): {:.2f} GB\n", bytes_to_gb(available));
}

void ConsoleWriteEvents::leftovers_removed(const RemovalReport& removal) {
  if (removal.removed > 0)
    say(style_, {.mark = Tag::Ok}, " Removed {} test file(s) left by an earlier run\n", removal.removed);
  say_removal_remains(style_, removal);
}

void ConsoleWriteEvents::margin_clamped(double used, double given) {
  say(style_, {.mark = Tag::Warn}, " Safety margin clamped to {}% (was {}%)\n", used, given);
}

void ConsoleWriteEvents::target_chosen(std::string_view dir, std::string_view placement) {
  target_dir_ = dir;
  say(style_, {.mark = Tag::Target}, " Target filesystem: {}\n", printable(dir));
  if (!placement.empty()) say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, CYAN}}, " {}\n", placement);
}

void ConsoleWriteEvents::max_mode_planned(double margin, std::uint64_t bytes) {
  max_mode_ = true;
  say(style_, {.lead = "\n", .mark = Tag::MaxMode},
      " MAX mode: using {}% of available space ({:.2f} GB), then on until the drive is full\n", margin,
      bytes_to_gb(bytes));
}

void ConsoleWriteEvents::max_mode_fallback() {
  max_mode_ = true;
  say(style_, {.mark = Tag::Warn}, " Could not determine available space, using 10GB as default\n");
}

void ConsoleWriteEvents::space_checked(std::uint64_t required, std::uint64_t available) {
  say(style_, {.lead = "\n", .mark = Tag::Search}, " Space check:\n");
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, CYAN}}, " Required: {:.2f} GB\n",
      bytes_to_gb(required));
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, CYAN}}, " Available: {:.2f} GB\n",
      bytes_to_gb(available));
  if (available >= required) {
    say(style_, {.lead = "  ", .mark = Tag::Ok}, " Sufficient space available\n");
    return;
  }
  say(style_, {.lead = "  ", .mark = Tag::Cross}, " Insufficient space!\n");
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, RED}}, " Missing: {:.2f} GB\n",
      bytes_to_gb(required - available));
}

void ConsoleWriteEvents::planned(std::uint64_t bytes) {
  planned_ = true;
  // A MAX run's line above already says how much, and that it goes on until the drive is full.
  if (max_mode_) return;
  say(style_, {.lead = "\n", .label = "Total size to write:", .look = CYAN}, " {:.2f} GB\n",
      bytes_to_gb(bytes));
}

// On a terminal each file is one line, its name: the progress line under it
// shows its size, time and rate while it is written, and goes when it ends.
void ConsoleWriteEvents::file_started(std::uint64_t number, std::string_view path, std::uint64_t bytes) {
  say(style_, {.lead = terminal_.visible ? "" : "\n", .label = "Creating file", .look = CYAN}, " {}: {}\n",
      number, printable(path));
  if (terminal_.visible) return;
  // A MAX run's files go on until the drive is full: this is their most.
  say(style_, {.label = "File size:", .look = CYAN}, " {}{:.2f} MiB ({:.2f} GB)\n", max_mode_ ? "up to " : "",
      bytes_to_mib(bytes), bytes_to_gb(bytes));
}

void ConsoleWriteEvents::run_progress(std::uint64_t written, std::uint64_t free) {
  if (terminal_.visible) return;  // the phase line under the bar says as much
  say(style_, {.lead = "  ", .mark = Tag::Progress}, " Progress: {:.1f} GB written, {:.1f} GB remaining\n",
      bytes_to_gb(written), bytes_to_gb(free));
}

void ConsoleWriteEvents::file_writing(const FileInPhase& file) {
  bar_.emplace(file.blocks, "Writing...", style_, terminal_);
  bar_->show_phase(
      PhaseProgress{"Write", file.phase_bytes, file.bytes_before, file.phase_start, file.number, file.files});
}

void ConsoleWriteEvents::write_progress(std::uint64_t blocks, std::uint64_t bytes_queued) {
  if (bar_) bar_->update(blocks, fmt("{:.1f} MiB", bytes_to_mib(bytes_queued)));
}

void ConsoleWriteEvents::file_written(std::uint64_t) {
  if (bar_) bar_->finish_and_clear();
}

void ConsoleWriteEvents::file_closed() { bar_.reset(); }

void ConsoleWriteEvents::file_created(double seconds, std::uint64_t bytes) {
  if (terminal_.visible) return;  // the progress line said it; the phase's line says it again
  const double speed = seconds > 0 ? bytes_to_mib(bytes) / seconds : 0;
  say(style_, {.label = "Created in:", .look = DIMMED}, " {:.1f} seconds ({:.1f} MiB/s)\n", seconds, speed);
}

// A stopped file's progress line would stay on screen, stale, under the
// report that follows: it goes.
void ConsoleWriteEvents::stopped_by_user() {
  if (bar_) bar_->finish_and_clear();
  out("\nOperation interrupted by user.\n");
}

void ConsoleWriteEvents::write_failed(const Error& error) { err("Error: " + error.text + "\n"); }

void ConsoleWriteEvents::file_skipped() {
  say(style_, {.lead = "  ", .mark = Tag::Warn}, " Force flag set, skipping this file\n");
}

void ConsoleWriteEvents::stopped_before(std::string_view path) {
  say(style_, {.lead = "\n", .mark = Tag::Warn}, " Stopped before {}: it is not a test file\n",
      printable(path));
}

void ConsoleWriteEvents::space_low(std::uint64_t free) {
  say(style_, {.lead = "\n", .mark = Mark{Tag::Warn, RED}}, " Very low disk space! ({:.1f} MiB remaining)\n",
      bytes_to_mib(free));
}

void ConsoleWriteEvents::space_check_failed(const Error& error) {
  say(style_, {.mark = Tag::Warn}, " Could not check disk space: {}\n", error.text);
}

void ConsoleWriteEvents::loss_proven(std::uint64_t at, bool stopping) {
  const double gb = bytes_to_gb(at);
  const std::string line =
      stopping
          ? fmt("Data loss proven after {:.2f} GB written: stopping the write phase early (--quick)", gb)
          : fmt("This drive has already lost data at {:.2f} GB: it is not genuine. Ctrl-C stops the test "
                "now; the report will follow",
                gb);
  say(style_, {.lead = "\n", .label = line, .look = RED | BOLD}, "\n");
}

// A full drive is said once it is known whether it is the ordinary end of a
// MAX run (one [OK] line) or a drive full before its time.
void ConsoleWriteEvents::disk_full(std::uint64_t bytes_queued) { full_at_ = bytes_queued; }

void ConsoleWriteEvents::final_free_space(std::uint64_t free) { final_free_ = free; }

void ConsoleWriteEvents::drive_filled(std::uint64_t written) {
  full_at_.reset();
  final_free_.reset();
  say(style_, {.lead = terminal_.visible ? "" : "\n", .mark = Tag::Ok},
      " Drive full after {:.2f} GB: a MAX run ends here\n", bytes_to_gb(written));
}

void ConsoleWriteEvents::full_at_file(std::uint64_t number, std::uint64_t written) {
  if (full_at_)
    say(style_, {.lead = "\n", .mark = Tag::Skull}, " Disk full while writing! (at {:.1f} MiB)\n",
        bytes_to_mib(*full_at_));
  if (final_free_)
    say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, RED}}, " Final available space: {:.1f} MiB\n",
        bytes_to_mib(*final_free_));
  full_at_.reset();
  final_free_.reset();
  say(style_, {.lead = "\n", .mark = Mark{Tag::Skull, RED | BOLD}}, " DISK FULL while writing file {}\n",
      number);
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, YELLOW}}, " Written so far: {:.2f} GB\n",
      bytes_to_gb(written));
}

void ConsoleWriteEvents::summary_started(const WriteSummary& summary) {
  // On a terminal the files' lines end without a progress line: no gap is needed.
  say(style_,
      {.lead = terminal_.visible ? "" : "\n", .label = ruler(style_, SUMMARY_RULER_WIDTH), .look = CYAN},
      "\n");
  // What was written, in what time and at what rate, is the profile line's to say.
  say(style_, {.mark = Tag::Ok}, " {} file(s) created/partially written\n", summary.files);
}

void ConsoleWriteEvents::summary_ended(const WriteSummary& summary, std::optional<std::uint64_t> free,
                                       const PhaseProfile& profile) {
  const double gb = bytes_to_gb(summary.bytes);
  if (free)
    say(style_, {.mark = Mark{Tag::Arrow, DIMMED}}, " Remaining space: {:.2f} GB\n", bytes_to_gb(*free));
  out(profile_summary(profile, "Write") + "\n");
  switch (summary.ending) {
    case WriteEnding::Interrupted: out("WARNING: Operation interrupted - test may be incomplete\n"); break;
    case WriteEnding::LossProven:
      out("WARNING: Test stopped early - data loss already proven (--quick)\n");
      say(style_, {.lead = "  ", .mark = Tag::Arrow}, " Will verify the {:.2f} GB that were written\n", gb);
      break;
    case WriteEnding::Refused:
      out(fmt("WARNING: The drive stopped accepting data at {:.2f} GB of the {:.2f} GB it should take\n", gb,
              bytes_to_gb(summary.expected)));
      say(style_, {.lead = "  ", .mark = Tag::Arrow}, " Will verify the {:.2f} GB that were written\n", gb);
      break;
    case WriteEnding::Incomplete:
      out("WARNING: Test incomplete - disk full or errors occurred\n");
      say(style_, {.lead = "  ", .mark = Tag::Arrow},
          " Will verify the {:.2f} GB that were successfully written\n", gb);
      break;
    case WriteEnding::Complete:
      say(style_, {.label = "All files generated successfully", .look = GREEN}, "\n");
      break;
  }
}

}  // namespace capsleuth
