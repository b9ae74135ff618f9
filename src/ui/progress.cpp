/*
 * Draws progress lines in place: each draw returns the cursor to the start of the row, clears it
 * and writes text already cut to the terminal's width. Position and message changes are stored at
 * once but reach the terminal only when a redraw is due, so a skipped state is simply replaced by
 * a newer one. The output calls, clock and width come from a ProgressTerminal. On a terminal
 * shared with messages, a line registers itself with set_line_on_screen at its first draw and must
 * withdraw before it is destroyed or its row is given up.
 */
#include "ui/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/block.h"
#include "core/text.h"
#include "core/units.h"

namespace capsleuth {

namespace {

constexpr std::size_t FRAME_BYTES = 3;  // every braille frame is one 3-byte UTF-8 character
constexpr std::size_t FRAME_COUNT = SPINNER_FRAMES.size() / FRAME_BYTES;
constexpr std::size_t DEFAULT_COLUMNS = 80;

// Decodes the UTF-8 character at `i`, advancing `i`; malformed bytes count as one character each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; a stray continuation byte matches no pattern
  // and gets length 1.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text is taken byte by byte, so the loop below cannot
  // read past the end.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // The mask keeps the payload bits of the lead byte, and each further byte adds six: E2 A0 81
  // gives 2, then 0xA0, then 0x2801.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::size_t code_point_width(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return 0;
  // These attach to the character before them and take no column of their own.
  if ((cp >= 0x300 && cp <= 0x36F) || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
                    (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F680 && cp <= 0x1F6FF) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The longest prefix of `text` that fits in `columns`.
std::string fit(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const std::size_t w = code_point_width(next_code_point(text, next));
    if (used + w > columns) break;
    used += w;
    i = next;
  }
  return std::string(text.substr(0, i));
}

// Assumes the remaining steps take as long as the average so far: 25 of 100 after 10 s is 0.4 s a
// step, so 30 s left. The early return avoids a division by zero and an unsigned subtraction below
// zero.
double seconds_left(const BarState& bar) {
  if (bar.position == 0 || bar.position >= bar.length) return 0.0;
  const double per_step =
      std::chrono::duration<double>(bar.elapsed).count() / static_cast<double>(bar.position);
  return per_step * static_cast<double>(bar.length - bar.position);
}

}  // namespace

ProgressTerminal stderr_terminal() {
  ProgressTerminal terminal;
  terminal.now = [] { return ProgressClock::now(); };
  terminal.write = [](std::string_view text) { err_raw(text); };
  terminal.shared_with_messages = true;
  terminal.console_writes = [] { return console_writes(); };
  // Asked again at each draw, so a resized window is picked up by the next one.
  terminal.columns = [] {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return std::size_t{ws.ws_col};
    return DEFAULT_COLUMNS;
  };
  terminal.visible = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

std::string format_eta(double seconds) { return format_fixed(seconds, 1) + "s"; }

std::string format_elapsed(ProgressClock::duration elapsed) {
  // Fractions of a second are dropped; 3725 s becomes 01:02:05.
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  auto two = [](long long v) { return (v < 10 ? "0" : "") + fmt("{}", v); };
  return two(total / 3600) + ":" + two(total / 60 % 60) + ":" + two(total % 60);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Skips parameters up to the final byte, then that byte too. An unterminated sequence runs
      // to the end of the text, where the outer loop stops.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      ++i;
      continue;
    }
    width += code_point_width(next_code_point(text, i));
  }
  return width;
}

std::string bar_line(const BarState& bar, bool styled, std::size_t columns) {
  struct Piece {
    std::string text;
    Look look;
  };
  Piece pieces[] = {
      {styled ? std::string(SPINNER_FRAMES.substr(bar.frame * FRAME_BYTES, FRAME_BYTES)) : "", GREEN},
      {(styled ? " [" : "[") + format_elapsed(bar.elapsed) + "] [", {}},
      {"", styled ? CYAN : Look{}},  // the done part of the bar, with its head
      {"", styled ? BLUE : Look{}},  // the rest of the bar
      {fmt("] {}/{} ({}) {}", bar.position, bar.length, format_eta(seconds_left(bar)), bar.message), {}},
  };
  // The two bar pieces are still empty here, so this is the width of everything else. Plain, with
  // 25/100, 30.0s and "message" on 80 columns, rest is 36 and the bar gets 44: 11 '#', one '>' and
  // 32 '-'.
  std::size_t rest = 0;
  for (const Piece& p : pieces) rest += display_width(p.text);
  const std::size_t width = columns > rest ? columns - rest : 0;
  const double done =
      bar.length == 0 ? 1.0
                      : std::min(1.0, static_cast<double>(bar.position) / static_cast<double>(bar.length));
  const auto full = static_cast<std::size_t>(done * static_cast<double>(width));
  pieces[2].text = std::string(full, '#');
  // A full bar has no head. The test also keeps width - full - 1 from wrapping when there is no
  // room at all.
  if (full < width) {
    pieces[2].text += '>';
    pieces[3].text = std::string(width - full - 1, '-');
  }

  std::string line;
  std::size_t used = 0;
  for (const Piece& p : pieces) {
    // fit() never returns more than the columns left, so this subtraction cannot go below zero.
    std::string text = fit(p.text, columns - used);
    used += display_width(text);
    if (!text.empty()) line += paint(text, p.look);
    // Once a piece is cut, nothing may follow it, or a later short piece could slip into a
    // leftover column.
    if (text.size() < p.text.size()) break;
  }
  return line;
}

std::string phase_line(const PhaseProgress& phase, std::uint64_t position, ProgressClock::time_point now) {
  // Counts whole blocks on top of the earlier files, so the rate below is the average over the
  // phase, not over this file.
  const std::uint64_t done = phase.done_before + position * BLOCK_SIZE;
  const double seconds = std::chrono::duration<double>(now - phase.start).count();
  const double rate = seconds > 0 ? bytes_to_mib(done) / seconds : 0.0;
  std::string line = fmt("{}: {:.2f} of {:.2f} GB | file {} of {}", phase.phase, bytes_to_gb(done),
                         bytes_to_gb(phase.total_bytes), phase.file, phase.files);
  // With no time passed or no bytes done there is no rate to divide by, and the line ends after
  // the file count.
  if (rate > 0) {
    const auto left = static_cast<std::uint64_t>(
        bytes_to_mib(phase.total_bytes > done ? phase.total_bytes - done : 0) / rate);
    // Minutes are not folded into hours: 125 s shows as 2:05 and 3725 s as 62:05.
    line += fmt(" | {:.1f} MiB/s | {}:{}{} left", rate, left / 60, left % 60 < 10 ? "0" : "", left % 60);
  }
  return line;
}

ProgressLine::ProgressLine(std::uint64_t total, std::string_view message, OutputStyle style,
                           ProgressTerminal terminal)
    : terminal_(std::move(terminal)), styled_(style.styled), length_(total), message_(message) {
  if (total == 0) return;
  // Must be set before the first draw, which subtracts it to get the elapsed time.
  start_ = terminal_.now();
  redraw_if_due(start_);
  // Read again after the first draw, so the time spent drawing does not lower the rate.
  rate_start_ = terminal_.now();
  last_rate_ = terminal_.now();
}

ProgressLine::~ProgressLine() {
  // Withdraws first, so that no later message calls back into a destroyed object.
  leave_screen();
  // A line left unfinished ends, unless a message printed since its last
  // draw already did (every message that can follow a bar starts with "\n").
  const bool alone = !terminal_.console_writes || terminal_.console_writes() == writes_at_draw_;
  // With a phase line, the cursor waits on the bar's line: below it, clear it.
  if (terminal_.visible && draws_ > 0 && !finished_ && alone) terminal_.write(phase_ ? "\n\x1b[K" : "\n");
}

void ProgressLine::show_phase(const PhaseProgress& phase) {
  // The copy holds only a view of the phase name, so that text must outlive its use here.
  if (running()) phase_ = phase;
}

void ProgressLine::update(std::uint64_t position, std::string_view extra) {
  if (!running()) return;
  position_ = position;
  const ProgressClock::time_point now = terminal_.now();
  // Between refreshes `extra` is ignored and the old message stays, though the position still
  // moves.
  if (now - last_rate_ >= RATE_INTERVAL) {
    // The rate is an average since the start: 3200 blocks are 200 MiB, so after 2 s it reads
    // 100.00 MiB/s.
    const double elapsed = std::chrono::duration<double>(now - rate_start_).count();
    if (elapsed > 0) {
      // Blocks of 64 KiB, shown in MiB per second.
      const double speed = bytes_to_mib(static_cast<double>(position) * BLOCK_SIZE) / elapsed;
      message_ = fmt("{:.2f} MiB/s | {}", speed, extra);
    }
    last_rate_ = now;
  }
  redraw_if_due(now);
}

void ProgressLine::show(std::uint64_t position, std::string_view message) {
  if (!running()) return;
  position_ = position;
  message_ = message;
  redraw_if_due(terminal_.now());
}

void ProgressLine::finish(std::string_view message) {
  if (!running()) return;
  const ProgressClock::time_point now = terminal_.now();
  // Callers update the position only now and then (every batch, every 128
  // blocks); a finished bar shows the whole length.
  position_ = length_;
  message_ = message;
  // Set before draw(), which then picks the last spinner frame and leaves out the phase line.
  finished_ = true;
  if (!terminal_.visible) return;
  if (phase_ && draws_ > 0) terminal_.write("\r\x1b[J");  // the phase line goes with the bar
  draw(now);
  // Withdrawn before the newline, so later messages leave the finished bar standing.
  leave_screen();
  terminal_.write("\n");
}

void ProgressLine::finish_and_clear() {
  if (!running()) return;
  position_ = length_;
  finished_ = true;
  if (!terminal_.visible) return;
  // Clearing needs no newline: the cursor stays at the start of the emptied row for whatever is
  // printed next.
  if (draws_ > 0) clear();
  leave_screen();
}

void ProgressLine::redraw_if_due(ProgressClock::time_point now) {
  if (!terminal_.visible || finished_) return;
  if (draws_ > 0 && position_ == drawn_position_ && message_ == drawn_message_) return;
  // A change skipped here still differs from what was drawn, so the next call after the interval
  // shows it; without another call it waits for finish().
  if (draws_ > 0 && now - last_draw_ < REDRAW_INTERVAL) return;
  draw(now);
}

void ProgressLine::draw(ProgressClock::time_point now) {
  if (!on_screen_ && terminal_.shared_with_messages) {
    set_line_on_screen(this);
    on_screen_ = true;
  }
  const std::size_t columns = terminal_.columns ? terminal_.columns() : DEFAULT_COLUMNS;
  // The modulus leaves out the last frame, which is kept for a finished bar.
  const std::size_t frame = finished_ ? FRAME_COUNT - 1 : draws_ % (FRAME_COUNT - 1);
  // Clear first, then write: a line that fills the last column leaves the
  // cursor there, and clearing after it would erase that column.
  std::string text =
      "\r\x1b[K" + bar_line({position_, length_, now - start_, frame, message_}, styled_, columns);
  // The phase line goes below; the cursor comes back to the bar's line, so
  // that the next draw, or the clear before a message, starts there.
  if (phase_ && !finished_)
    text += "\n\x1b[K" + fit(phase_line(*phase_, position_, now), columns) + "\x1b[1A\r";
  terminal_.write(text);
  last_draw_ = now;
  drawn_position_ = position_;
  drawn_message_ = message_;
  ++draws_;
  // Taken after the write, as the destructor compares it to tell whether a message has come since.
  if (terminal_.console_writes) writes_at_draw_ = terminal_.console_writes();
}

void ProgressLine::leave_screen() {
  if (!on_screen_) return;
  set_line_on_screen(nullptr);
  on_screen_ = false;
}

// The cursor rests on the bar's row, so clearing to the end of the screen takes the phase line
// below with it.
void ProgressLine::clear() { terminal_.write(phase_ ? "\r\x1b[J" : "\r\x1b[K"); }

// Goes past the interval and no-change checks, since either could leave the row blank after a
// message cleared it.
void ProgressLine::redraw() { draw(terminal_.now()); }

StatusLine::StatusLine(OutputStyle style, ProgressTerminal terminal)
    : terminal_(std::move(terminal)), styled_(style.styled) {}

void StatusLine::show(std::string_view text) {
  text_ = text;
  if (!terminal_.visible) return;
  const ProgressClock::time_point now = terminal_.now();
  // Kept across end(), so a line shown again goes on counting from the first visible show().
  if (!start_) start_ = now;
  // After end() the interval does not apply and the text appears at once. Unchanged text is
  // redrawn too, which keeps the clock moving.
  if (draws_ > 0 && on_screen_ && now - last_draw_ < REDRAW_INTERVAL) return;
  draw(now);
}

void StatusLine::end() {
  // Makes a second call harmless, including the one from the destructor.
  if (!on_screen_) return;
  clear();
  if (terminal_.shared_with_messages) set_line_on_screen(nullptr);
  on_screen_ = false;
}

void StatusLine::draw(ProgressClock::time_point now) {
  if (!on_screen_) {
    if (terminal_.shared_with_messages) set_line_on_screen(this);
    // Set even on an unshared terminal, because end() relies on it to know there is a row to
    // clear.
    on_screen_ = true;
  }
  const std::size_t columns = terminal_.columns ? terminal_.columns() : DEFAULT_COLUMNS;
  std::string line = "\r\x1b[K";
  std::size_t room = columns;
  // The spinner and its space take two columns; on a terminal that narrow they are dropped and the
  // text gets the room.
  if (styled_ && columns > 2) {
    line += paint(SPINNER_FRAMES.substr(draws_ % (FRAME_COUNT - 1) * FRAME_BYTES, FRAME_BYTES), GREEN) + " ";
    room -= 2;
  }
  // Cut, never wrapped: a wrapped line leaves a stale row on every redraw.
  line += fit("[" + format_elapsed(now - start_.value_or(now)) + "] " + text_, room);
  terminal_.write(line);
  last_draw_ = now;
  ++draws_;
}

void StatusLine::clear() { terminal_.write("\r\x1b[K"); }

void StatusLine::redraw() { draw(terminal_.now()); }

}  // namespace capsleuth
