#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/stop.h"

namespace capsleuth {

/// How messages are shown, decided once a run: `styled` picks the emoji and
/// colour form of every message, `ascii_only` the "=" ruler. Never both true.
struct OutputStyle {
  bool styled = false;
  bool ascii_only = false;
};

/// A foreground colour and attributes of a styled span.
struct Look {
  std::uint8_t color = 0;  // SGR code 31..37, 0 for none
  bool bold = false;
  bool dimmed = false;
};

constexpr Look operator|(Look a, Look b) {
  return Look{b.color ? b.color : a.color, a.bold || b.bold, a.dimmed || b.dimmed};
}

inline constexpr Look BOLD{0, true, false};
inline constexpr Look DIMMED{0, false, true};
inline constexpr Look RED{31};
inline constexpr Look GREEN{32};
inline constexpr Look YELLOW{33};
inline constexpr Look BLUE{34};
inline constexpr Look MAGENTA{35};
inline constexpr Look CYAN{36};
inline constexpr Look WHITE{37};

/// The environment rule for colours in the styled form: CLICOLOR_FORCE other
/// than "0" forces them on; else NO_COLOR (any value) or TERM=dumb turns them
/// off; else they are on when CLICOLOR is unset or not "0" and stdout is a
/// terminal. Null pointers stand for unset variables.
bool colors_from_environment(const char* clicolor_force, const char* no_color, const char* clicolor,
                             bool stdout_is_terminal, const char* term);

/// Decides the style for the options and the process's stdout, and sets the
/// process-wide colour switch: off whenever the style is not `styled`,
/// otherwise as the environment says (read here, once).
OutputStyle decide_output_style(bool no_color, bool ascii_only);

/// The process-wide colour switch (off until decide_output_style or a test turns it on).
void set_colors_enabled(bool enabled);
bool colors_enabled();

/// A styled span: ESC[<codes>m text ESC[0m with the attributes first (bold
/// before dimmed), then the colour; the bare text while colours are off.
std::string paint(std::string_view text, Look look);

/// The ruler of `width` characters: "=" with ascii_only, "─" otherwise.
std::string ruler(const OutputStyle& style, std::size_t width);

/// Writes to stdout (flushed at once, so that lines from other threads and
/// from child processes keep their order). Notes a reader that went away.
void out(std::string_view text);

/// True once a write to stdout failed with EPIPE (the reader went away, with
/// SIGPIPE ignored): from then on out() and err() print nothing.
bool output_closed();

/// Sets `flag` once a write to stdout failed with EPIPE, at once when one
/// already did: a run whose output nobody reads stops.
void stop_when_output_closes(StopFlag flag);

/// Writes to stderr.
void err(std::string_view text);

/// The progress line on screen, if any: the one piece of it the console
/// keeps, since a message may come from anywhere (the interrupt thread among
/// others). A message printed while it is there first clears it and then
/// draws it again below itself, so that no stale copy stays behind. Only the
/// thread that put the line on screen redraws it; a message from another
/// thread only clears it.
class LineOnScreen {
 public:
  virtual void clear() = 0;
  virtual void redraw() = 0;

 protected:
  ~LineOnScreen() = default;
};

/// Puts `line`, drawn by the calling thread, on screen, or with nullptr takes it off.
void set_line_on_screen(LineOnScreen* line);

/// Writes to stderr as is, around no line: the progress line's own drawing.
void err_raw(std::string_view text);

/// How many times out() and err() have written, from any thread.
std::uint64_t console_writes();

}  // namespace capsleuth
