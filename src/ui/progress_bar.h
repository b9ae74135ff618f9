#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ui/style.h"

namespace capsleuth {

using ProgressClock = std::chrono::steady_clock;

/// Where a bar is drawn and the clock it reads. The real one is stderr;
/// tests hand in their own clock, sink and width.
struct ProgressTerminal {
  std::function<ProgressClock::time_point()> now;
  std::function<void(std::string_view)> write;
  std::function<std::size_t()> columns;
  bool visible = false;  // false: nothing is ever written
  /// How many messages the console has printed so far (see console_writes);
  /// empty: the bar is alone on its terminal.
  std::function<std::uint64_t()> console_writes = {};
  /// The bar shares the terminal with the console's messages: it registers
  /// itself as the bar on screen (see set_bar_on_screen) while it is drawn.
  bool shared_with_messages = false;
};

/// stderr: visible when it is a terminal, as wide as TIOCGWINSZ says (80 when
/// it cannot tell), on the monotonic clock.
ProgressTerminal stderr_terminal();

/// How a bar looks: a template of placeholders ({spinner}, {elapsed_precise},
/// {wide_bar}, {pos}, {len}, {eta}, {msg}, each optionally ":.colour" or, for
/// the bar, ":.filled/unfilled"), the "filled, head, unfilled" characters and
/// the formatter of {eta} (seconds left).
struct ProgressStyle {
  std::string template_text;
  std::string progress_chars;
  std::function<std::string(double)> format_eta;
};

/// The spinner's frames, one per redraw; the last one stays on a finished bar.
inline constexpr std::string_view SPINNER_FRAMES = "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈";

/// Redraws closer together than this are skipped (at most 20 a second).
inline constexpr ProgressClock::duration REDRAW_INTERVAL = std::chrono::milliseconds(50);

/// The coloured template for the styled form, the plain one otherwise; "#>-".
ProgressStyle make_progress_style(bool styled);

/// Seconds left with one digit after the point and "s": 0.0s, 125.4s.
std::string format_eta(double seconds);

/// Hours, minutes and seconds as HH:MM:SS (hours grow past two digits).
std::string format_elapsed(ProgressClock::duration elapsed);

/// Columns a text takes on a terminal: wide characters count 2, combining
/// marks and variation selectors 0, escape sequences nothing.
std::size_t display_width(std::string_view text);

/// One bar of `length` steps. It draws only when its state changed, at most
/// every REDRAW_INTERVAL, as one line rewritten in place; finish_bar ends the
/// line. Released unfinished, it stays as last drawn and ends its line so
/// that whatever follows starts on a fresh one.
struct ProgressBar {
  ProgressStyle style;
  ProgressTerminal terminal;
  std::uint64_t length = 0;
  std::uint64_t position = 0;
  std::string message;
  ProgressClock::time_point start;
  ProgressClock::time_point last_draw;
  std::size_t draws = 0;             // picks the spinner frame
  std::uint64_t drawn_position = 0;  // what the last draw showed
  std::string drawn_message;
  std::uint64_t writes_at_draw = 0;  // console_writes() right after the last draw
  bool finished = false;
  BarOnScreen on_screen;  // registered from the first draw until the bar ends
  bool registered = false;
  /// A second line under the bar, while it is under way (the whole phase);
  /// given the bar's position and the time. Empty: one line.
  std::function<std::string(std::uint64_t position, ProgressClock::time_point now)> overall;

  ProgressBar(ProgressStyle style, ProgressTerminal terminal, std::uint64_t length, std::string message);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();
};

/// The line the bar shows at `now` on a terminal `columns` wide, without the
/// carriage return: never wider than `columns`.
std::string render_bar_line(const ProgressBar& bar, ProgressClock::time_point now, std::size_t columns);

/// Draws the bar if its position or message changed since the last draw (or
/// it was never drawn), unless it was drawn less than REDRAW_INTERVAL ago.
void redraw_if_due(ProgressBar& bar, ProgressClock::time_point now);

/// Sets the message, draws a last time whatever the interval, ends the line.
void finish_bar(ProgressBar& bar, std::string_view message, ProgressClock::time_point now);

}  // namespace capsleuth
