#include "ui/verify_console.h"

#include "core/fraud_types.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/count.h"
#include "ui/message.h"

namespace capsleuth {

void ConsoleVerifyEvents::clearing_cache(CacheClearing clearing) {
  say(style_, {.label = "Clearing disk cache for accurate verification...", .look = DIMMED}, "\n");
  // As root the whole cache goes, as the line above says; only a run
  // without root has something to add.
  switch (clearing) {
    case CacheClearing::WholeCache: break;
    case CacheClearing::PerFile:
      say(style_,
          {.label = "Note: Running as non-root: the cached pages of each test file are dropped before it is "
                    "read; only root can drop the whole page cache, which some file systems need",
           .look = YELLOW},
          "\n");
      break;
  }
}

void ConsoleVerifyEvents::files_found(std::size_t count) {
  say(style_, {.lead = terminal_.visible ? "" : "\n", .label = "Found", .look = CYAN},
      " {} file(s) to verify\n", count);
}

// On a terminal each file is one line, its name: the progress line under it
// shows its size and what it found while it is read, and goes when it ends.
void ConsoleVerifyEvents::file_started(std::size_t number, std::size_t count, std::string_view path) {
  say(style_, {.lead = terminal_.visible ? "" : "\n", .label = "Verifying file", .look = BOLD | WHITE},
      " {}/{}: {}\n", number, count, printable(path));
}

void ConsoleVerifyEvents::file_unreadable(const Error& error) {
  say(style_, {.lead = "  ", .mark = Tag::Lost}, " Unreadable: {}\n", error.text);
}

void ConsoleVerifyEvents::file_empty() {
  say(style_, {.label = "  Empty file, skipping", .look = YELLOW}, "\n");
}

void ConsoleVerifyEvents::file_short(std::uint64_t missing) {
  say(style_, {.lead = "  ", .mark = Tag::Lost}, " Shorter than written: {} block(s) missing\n", missing);
}

void ConsoleVerifyEvents::file_reading(std::uint64_t bytes, const FileInPhase& file) {
  if (!terminal_.visible)
    say(style_, {.label = "  Size:", .look = DIMMED}, " {:.1f} MiB ({} blocks)\n", bytes_to_mib(bytes),
        file.blocks);
  bar_.emplace(file.blocks, "Reading...", style_, terminal_);
  bar_->show_phase(
      PhaseProgress{"Read", file.phase_bytes, file.bytes_before, file.phase_start, file.number, file.files});
}

void ConsoleVerifyEvents::read_progress(std::uint64_t blocks, std::uint64_t unique, std::uint64_t damaged) {
  if (bar_) bar_->update(blocks, fmt("Unique: {} | Dup: {}", format_count(unique), format_count(damaged)));
}

void ConsoleVerifyEvents::file_verified(std::uint64_t) {
  if (bar_) bar_->finish_and_clear();
}

void ConsoleVerifyEvents::file_closed() { bar_.reset(); }

void ConsoleVerifyEvents::loop_found(std::uint64_t number, std::uint64_t first_at, std::uint64_t at) {
  // The positions are shown in GB, as blocks read before them.
  const Mark arrow{Tag::Arrow, RED};
  say(style_, {.lead = "\n", .mark = Mark{Tag::Warn, BOLD | RED}, .label = "LOOP", .look = BOLD | RED},
      " DETECTED!\n");
  say(style_, {.lead = "  ", .mark = arrow}, " Block #{} duplicated\n", number);
  say(style_, {.lead = "  ", .mark = arrow}, " First written at: {:.2f} GB\n", blocks_to_gb(first_at));
  say(style_, {.lead = "  ", .mark = arrow}, " Duplicated at: {:.2f} GB\n", blocks_to_gb(at));
}

// A stopped file's progress line would stay on screen, stale, under the
// report that follows: it goes.
void ConsoleVerifyEvents::stopped_by_user() {
  if (bar_) bar_->finish_and_clear();
  out("\nVerification interrupted by user.\n");
}

void ConsoleVerifyEvents::pass_ended(const PhaseProfile& profile) {
  out((terminal_.visible ? "" : "\n") + profile_summary(profile, "Read") + "\n");
}

}  // namespace capsleuth
