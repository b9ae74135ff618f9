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

void ConsoleWriteEvents::space_probe_started(std::string_view dir) {
  say(style_, {.mark = Mark{Tag::Arrow, DIMMED}}, " Checking space on filesystem containing: {}\n",
      printable(dir));
}

void ConsoleWriteEvents::space_figures(std::uint64_t total, std::uint64_t used, std::uint64_t available) {
  say(style_, {.lead = "  ", .mark = Tag::Figures}, " Total: {:.2f} GB\n", bytes_to_gb(total));
  say(style_, {.lead = "  ", .mark = Tag::Figures}, " Used: {:.2f} GB\n", bytes_to_gb(used));
  say(style_, {.lead = "  ", .mark = Tag::Figures}, " Available: {:.2f} GB\n", bytes_to_gb(available));
}

void ConsoleWriteEvents::statvfs_failed(int os_code) {
  const std::string reason = errno_name(os_code) + ": " + errno_description(os_code);
  say(style_, {.lead = "  ", .mark = Tag::Warn}, " statvfs failed: {}\n", reason);
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, YELLOW}}, " Falling back to df command...\n");
}

void ConsoleWriteEvents::df_figure(std::uint64_t available) {
  say(style_, {.lead = "  ", .mark = Tag::Figures}, " Available (df): {:.2f} GB\n", bytes_to_gb(available));
}

void ConsoleWriteEvents::safe_share(std::uint64_t percent, std::uint64_t bytes) {
  say(style_, {.lead = "  ", .mark = Mark{Tag::Figures, GREEN}}, " Safe available ({}%): {:.2f} GB\n",
      percent, bytes_to_gb(bytes));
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
  say(style_, {.mark = Tag::Target}, " Target filesystem: {}\n", printable(dir));
  if (!placement.empty()) say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, CYAN}}, " {}\n", placement);
}

void ConsoleWriteEvents::max_mode_planned(double margin, std::uint64_t bytes) {
  say(style_, {.lead = "\n", .mark = Tag::MaxMode}, " MAX mode: using {}% of available space ({:.2f} GB)\n",
      margin, bytes_to_gb(bytes));
  say(style_, {.lead = "  ", .mark = Tag::Locked},
      " Then on until the drive is full: every block it takes is tested\n");
}

void ConsoleWriteEvents::max_mode_fallback() {
  say(style_, {.mark = Tag::Warn}, " Could not determine available space, using 10GB as default\n");
}

void ConsoleWriteEvents::free_space_unknown(const Error& error) {
  say(style_, {.mark = Tag::Warn}, " Could not check available space: {}\n", error.text);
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
  say(style_, {.lead = "\n", .label = "Total size to write:", .look = CYAN}, " {:.2f} GB\n",
      bytes_to_gb(bytes));
}

void ConsoleWriteEvents::file_started(std::uint64_t number, std::string_view path, std::uint64_t bytes) {
  say(style_, {.lead = "\n", .label = "Creating file", .look = CYAN}, " {}: {}\n", number, printable(path));
  say(style_, {.label = "File size:", .look = CYAN}, " {:.2f} MiB ({:.2f} GB)\n", bytes_to_mib(bytes),
      bytes_to_gb(bytes));
}

void ConsoleWriteEvents::run_progress(std::uint64_t written, std::uint64_t free) {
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

void ConsoleWriteEvents::file_written(std::uint64_t blocks) {
  if (bar_) bar_->finish(fmt("Written: {:.1f} MiB", bytes_to_mib(blocks * BLOCK_SIZE)));
}

void ConsoleWriteEvents::file_closed() { bar_.reset(); }

void ConsoleWriteEvents::file_created(double seconds, std::uint64_t bytes) {
  const double speed = seconds > 0 ? bytes_to_mib(bytes) / seconds : 0;
  say(style_, {.label = "Created in:", .look = DIMMED}, " {:.1f} seconds ({:.1f} MiB/s)\n", seconds, speed);
}

void ConsoleWriteEvents::stopped_by_user() { out("\nOperation interrupted by user.\n"); }

void ConsoleWriteEvents::write_failed(const Error& error) { out("Error: " + error.text + "\n"); }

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

void ConsoleWriteEvents::disk_full(std::uint64_t bytes_queued) {
  say(style_, {.lead = "\n", .mark = Tag::Skull}, " Disk full while writing! (at {:.1f} MiB)\n",
      bytes_to_mib(bytes_queued));
}

void ConsoleWriteEvents::final_free_space(std::uint64_t free) {
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, RED}}, " Final available space: {:.1f} MiB\n",
      bytes_to_mib(free));
}

void ConsoleWriteEvents::drive_filled(std::uint64_t written) {
  say(style_, {.lead = "\n", .mark = Tag::Ok}, " Drive full after {:.2f} GB: a MAX run ends here\n",
      bytes_to_gb(written));
}

void ConsoleWriteEvents::full_at_file(std::uint64_t number, std::uint64_t written) {
  say(style_, {.lead = "\n", .mark = Mark{Tag::Skull, RED | BOLD}}, " DISK FULL while writing file {}\n",
      number);
  say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, YELLOW}}, " Written so far: {:.2f} GB\n",
      bytes_to_gb(written));
}

void ConsoleWriteEvents::summary_started(const WriteSummary& summary) {
  // One unit for every speed of the run: MiB/s, 2^20 bytes a second.
  const double average = summary.seconds > 0 ? bytes_to_mib(summary.bytes) / summary.seconds : 0;
  const Mark arrow{Tag::Arrow, DIMMED};
  say(style_, {.lead = "\n", .label = ruler(style_, SUMMARY_RULER_WIDTH), .look = CYAN}, "\n");
  say(style_, {.mark = Tag::Ok}, " {} file(s) created/partially written\n", summary.files);
  say(style_, {.mark = arrow}, " Total written: {:.2f} GB\n", bytes_to_gb(summary.bytes));
  say(style_, {.mark = arrow}, " Total time: {:.1f} seconds\n", summary.seconds);
  say(style_, {.mark = arrow}, " Average speed: {:.1f} MiB/s\n", average);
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
