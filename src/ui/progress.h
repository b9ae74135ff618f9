#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/style.h"

namespace capsleuth {

using ProgressClock = std::chrono::steady_clock;

/// Where a progress line is drawn and the clock it reads. The real one is
/// stderr; tests hand in their own clock, sink and width.
struct ProgressTerminal {
  std::function<ProgressClock::time_point()> now;
  std::function<void(std::string_view)> write;
  std::function<std::size_t()> columns;
  bool visible = false;  // false: nothing is ever written
  /// How many messages the console has printed so far (see console_writes);
  /// empty: the line is alone on its terminal.
  std::function<std::uint64_t()> console_writes = {};
  /// The line shares the terminal with the console's messages: it is the
  /// line on screen (see set_line_on_screen) while it is drawn.
  bool shared_with_messages = false;
};

/// stderr: visible when it is a terminal, as wide as TIOCGWINSZ says (80 when
/// it cannot tell), on the monotonic clock.
ProgressTerminal stderr_terminal();

/// The spinner's frames, one per redraw; the last one stays on a finished bar.
inline constexpr std::string_view SPINNER_FRAMES = "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈";

/// Redraws closer together than this are skipped (at most 20 a second).
inline constexpr ProgressClock::duration REDRAW_INTERVAL = std::chrono::milliseconds(50);

/// The rate message is rebuilt at most this often.
inline constexpr ProgressClock::duration RATE_INTERVAL = std::chrono::milliseconds(500);

/// Seconds left with one digit after the point and "s": 0.0s, 125.4s.
std::string format_eta(double seconds);

/// Hours, minutes and seconds as HH:MM:SS (hours grow past two digits).
std::string format_elapsed(ProgressClock::duration elapsed);

/// Columns a text takes on a terminal: wide characters count 2, combining
/// marks and variation selectors 0, escape sequences nothing.
std::size_t display_width(std::string_view text);

/// What the bar line shows at one moment.
struct BarState {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  ProgressClock::duration elapsed{};  // the time left is estimated from it
  std::size_t frame = 0;              // of SPINNER_FRAMES, in the styled form
  std::string_view message;
};

/// The bar line on a terminal `columns` wide, without the carriage return:
///   styled  "⠁ [00:00:10] [####>-----] 25/100 (30.0s) message"
///   plain   "[00:00:10] [####>-----] 25/100 (30.0s) message"
/// The styled form paints the spinner green, the done part of the bar cyan
/// and the rest blue (while colours are on). The bar takes the columns the
/// rest leaves; a terminal too narrow cuts the line instead of wrapping it,
/// which would leave stale rows behind on every redraw.
std::string bar_line(const BarState& bar, bool styled, std::size_t columns);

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

/// The progress display of one test file: the bar line and, once a phase is
/// shown, the phase line under it, drawn in place on a visible terminal. It
/// draws only when the position or the message changed, at most every
/// REDRAW_INTERVAL; finish() ends the line. Released unfinished, the line
/// stays as last drawn and ends, so that whatever follows starts on a fresh
/// one. On a terminal shared with messages it is the line on screen from its
/// first draw to its end: a message clears it first and, printed from the
/// thread that draws it, draws it again below itself.
class ProgressLine final : private LineOnScreen {
 public:
  /// A line for `total` blocks showing `message`, drawn at once; for a total
  /// of 0 there is no line: nothing is ever drawn.
  ProgressLine(std::uint64_t total, std::string_view message, OutputStyle style,
               ProgressTerminal terminal = stderr_terminal());
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  /// Draws the phase line under the bar from the next draw on, while the
  /// line is under way.
  void show_phase(const PhaseProgress& phase);

  /// Moves the bar to `position` blocks; at most every RATE_INTERVAL the
  /// message becomes "<MiB/s with 2 digits> MiB/s | <extra>".
  void update(std::uint64_t position, std::string_view extra);

  /// Moves the bar to `position` blocks with `message` as it stands.
  void show(std::uint64_t position, std::string_view message);

  /// Draws the whole length a last time with `message`, whatever the
  /// interval, and ends the line; nothing more is drawn after it.
  void finish(std::string_view message);

  /// Ends the line and takes it off the screen, the phase line with it: a
  /// display that lasts only while its work does.
  void finish_and_clear();

  /// Until finish() (never for a total of 0).
  bool running() const { return length_ > 0 && !finished_; }
  std::uint64_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  void redraw_if_due(ProgressClock::time_point now);
  void draw(ProgressClock::time_point now);
  void leave_screen();
  void clear() override;
  void redraw() override;

  ProgressTerminal terminal_;
  bool styled_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::string message_;
  std::optional<PhaseProgress> phase_;
  ProgressClock::time_point start_;       // of the bar's clock
  ProgressClock::time_point rate_start_;  // the rate counts from here
  ProgressClock::time_point last_rate_;   // renewed by every rate refresh
  ProgressClock::time_point last_draw_;
  std::size_t draws_ = 0;             // picks the spinner frame
  std::uint64_t drawn_position_ = 0;  // what the last draw showed
  std::string drawn_message_;
  std::uint64_t writes_at_draw_ = 0;  // console_writes() right after the last draw
  bool finished_ = false;
  bool on_screen_ = false;
};

/// A line of text kept up to date in place, for work whose length is not
/// known ahead (no bar, no time left): "⠁ [00:00:12] text" styled, "[00:00:12]
/// text" plain, the time counted from the first show(). Drawn like a
/// ProgressLine: only on a visible terminal, at most every REDRAW_INTERVAL,
/// cleared by a message and drawn again below it; end() takes it away.
class StatusLine final : private LineOnScreen {
 public:
  explicit StatusLine(OutputStyle style, ProgressTerminal terminal = stderr_terminal());
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  ~StatusLine() { end(); }

  /// Shows `text` from now on; drawn at once unless the last draw was too recent.
  void show(std::string_view text);

  /// Clears the line and draws nothing more until the next show().
  void end();

  const std::string& text() const { return text_; }

 private:
  void draw(ProgressClock::time_point now);
  void clear() override;
  void redraw() override;

  ProgressTerminal terminal_;
  bool styled_ = false;
  std::string text_;
  std::optional<ProgressClock::time_point> start_;
  ProgressClock::time_point last_draw_;
  std::size_t draws_ = 0;
  bool on_screen_ = false;
};

}  // namespace capsleuth
