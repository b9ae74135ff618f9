/*
 * Decides whether output is styled and coloured, builds coloured spans, and passes console text
 * through one lock. decide_output_style sets a process-wide switch that paint reads on each call,
 * so it has to run before text is painted. out and err go through message, which takes the
 * progress line away around the write; write_to underneath notices a stdout whose reader is gone,
 * after which later messages are dropped.
 */
#include "ui/style.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace capsleuth {

namespace {
std::atomic<bool> g_colors{false};
std::atomic<std::uint64_t> g_writes{0};
std::atomic<bool> g_output_closed{false};
}  // namespace

bool colors_from_environment(const char* clicolor_force, const char* no_color, const char* clicolor,
                             bool stdout_is_terminal, const char* term) {
  // Only the exact text "0" does not force: an empty value does, even with NO_COLOR set.
  if (clicolor_force && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color || (term && std::strcmp(term, "dumb") == 0)) return false;
  const bool clicolor_on = !clicolor || std::strcmp(clicolor, "0") != 0;
  return clicolor_on && stdout_is_terminal;
}

OutputStyle decide_output_style(bool no_color, bool ascii_only) {
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  OutputStyle style{.styled = !no_color && !ascii_only && tty, .ascii_only = ascii_only};
  set_colors_enabled(style.styled &&
                     colors_from_environment(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                             std::getenv("CLICOLOR"), tty, std::getenv("TERM")));
  return style;
}

void set_colors_enabled(bool enabled) { g_colors.store(enabled); }
bool colors_enabled() { return g_colors.load(); }

std::string paint(std::string_view text, Look look) {
  if (!colors_enabled() || (!look.color && !look.bold && !look.dimmed)) return std::string(text);
  std::string codes;
  auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (look.bold) add("1");
  if (look.dimmed) add("2");
  // to_string takes the code as an int, so 36 becomes the digits "36"; with bold and dimmed the
  // codes read 1;2;36.
  if (look.color) add(std::to_string(look.color));
  std::string s = "\x1b[" + codes + "m";
  s += text;
  s += "\x1b[0m";
  return s;
}

std::string ruler(const OutputStyle& style, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; i < width; ++i) s += style.ascii_only ? "=" : "─";
  return s;
}

namespace {

// Messages, drawings of the progress line and its coming and going, one at a
// time; the line draws (through err_raw) while a message holds the lock.
std::recursive_mutex g_console;
StopFlag g_stop_on_closed;  // set when stdout closes
LineOnScreen* g_line = nullptr;
std::thread::id g_line_owner;

void write_to(std::FILE* stream, std::string_view text) {
  // Cleared first, so that an EPIPE left by some earlier call is not taken for this write's.
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  if (std::ferror(stream)) {
    if (stream == stdout && errno == EPIPE) {
      g_output_closed.store(true);
      if (g_stop_on_closed) g_stop_on_closed->store(true);
    }
    // The stream's error mark is sticky: left set, it would make later writes look failed too.
    std::clearerr(stream);
  }
  g_writes.fetch_add(1);
}

// A message: around the progress line on screen, if there is one.
void message(std::FILE* stream, std::string_view text) {
  const std::lock_guard lock(g_console);
  if (g_output_closed.load()) return;
  LineOnScreen* line = g_line;
  if (line) line->clear();
  write_to(stream, text);
  if (line && g_line_owner == std::this_thread::get_id()) line->redraw();
}

}  // namespace

void out(std::string_view text) { message(stdout, text); }

bool output_closed() { return g_output_closed.load(std::memory_order_relaxed); }

void stop_when_output_closes(StopFlag flag) {
  const std::lock_guard lock(g_console);
  // Done under the lock that writes hold, so stdout cannot be found closed between this check and
  // the store below; tested before the move empties flag.
  if (flag && g_output_closed.load()) flag->store(true);
  g_stop_on_closed = std::move(flag);
}

void err(std::string_view text) { message(stderr, text); }

void err_raw(std::string_view text) {
  const std::lock_guard lock(g_console);
  if (g_output_closed.load()) return;
  write_to(stderr, text);
}

// The pointer is borrowed: a line has to be taken off with nullptr before it is destroyed, or the
// next message would call into a dead object.
void set_line_on_screen(LineOnScreen* line) {
  const std::lock_guard lock(g_console);
  g_line = line;
  g_line_owner = std::this_thread::get_id();
}

std::uint64_t console_writes() { return g_writes.load(); }

}  // namespace capsleuth
