#include "ui/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text.h"
#include "ui/style.h"

namespace capsleuth {

namespace {

constexpr std::size_t FRAME_BYTES = 3;  // every braille frame is one 3-byte UTF-8 character
constexpr std::size_t FRAME_COUNT = SPINNER_FRAMES.size() / FRAME_BYTES;
constexpr std::size_t DEFAULT_COLUMNS = 80;

// A piece of the rendered line: bare text and how it is painted.
struct Span {
  std::string text;
  Look look;
};

// Decodes the UTF-8 character at `i`, advancing `i`; malformed bytes count as one character each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::size_t code_point_width(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return 0;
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

Look look_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Look> NAMES[] = {
      {"red", RED},   {"green", GREEN}, {"yellow", YELLOW}, {"blue", BLUE},  {"magenta", MAGENTA},
      {"cyan", CYAN}, {"white", WHITE}, {"bold", BOLD},     {"dim", DIMMED},
  };
  for (const auto& [n, look] : NAMES)
    if (n == name) return look;
  return Look{};
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t k = 0; k < times; ++k) s += unit;
  return s;
}

// The i-th UTF-8 character of a short text.
std::string_view nth_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  std::size_t end = i;
  if (end < s.size()) next_code_point(s, end);
  return s.substr(i, end - i);
}

double seconds_of(ProgressClock::duration d) { return std::chrono::duration<double>(d).count(); }

double seconds_left(const ProgressBar& bar, ProgressClock::time_point now) {
  if (bar.position == 0 || bar.position >= bar.length) return 0.0;
  const double per_step = seconds_of(now - bar.start) / static_cast<double>(bar.position);
  return per_step * static_cast<double>(bar.length - bar.position);
}

std::string spinner_frame(const ProgressBar& bar) {
  const std::size_t frame = bar.finished ? FRAME_COUNT - 1 : (bar.draws % (FRAME_COUNT - 1));
  return std::string(SPINNER_FRAMES.substr(frame * FRAME_BYTES, FRAME_BYTES));
}

void draw(ProgressBar& bar, ProgressClock::time_point now);

// From its first draw on, messages printed while the bar is on screen clear
// it first and draw it again below them.
void register_on_screen(ProgressBar& bar) {
  if (bar.registered || !bar.terminal.shared_with_messages) return;
  bar.on_screen.clear = [&bar] { bar.terminal.write(bar.overall ? "\r\x1b[J" : "\r\x1b[K"); };
  bar.on_screen.redraw = [&bar] { draw(bar, bar.terminal.now()); };
  bar.on_screen.owner = std::this_thread::get_id();
  set_bar_on_screen(&bar.on_screen);
  bar.registered = true;
}

void unregister_on_screen(ProgressBar& bar) {
  if (!bar.registered) return;
  set_bar_on_screen(nullptr);
  bar.registered = false;
}

void draw(ProgressBar& bar, ProgressClock::time_point now) {
  register_on_screen(bar);
  const std::size_t columns = bar.terminal.columns ? bar.terminal.columns() : DEFAULT_COLUMNS;
  // Clear first, then write: a line that fills the last column leaves the
  // cursor there, and clearing after it would erase that column.
  std::string text = "\r\x1b[K" + render_bar_line(bar, now, columns);
  // The second line goes below; the cursor comes back to the bar's line, so
  // that the next draw, or the clear before a message, starts there.
  if (bar.overall && !bar.finished)
    text += "\n\x1b[K" + fit(bar.overall(bar.position, now), columns) + "\x1b[1A\r";
  bar.terminal.write(text);
  bar.last_draw = now;
  bar.drawn_position = bar.position;
  bar.drawn_message = bar.message;
  ++bar.draws;
  if (bar.terminal.console_writes) bar.writes_at_draw = bar.terminal.console_writes();
}

}  // namespace

ProgressTerminal stderr_terminal() {
  ProgressTerminal terminal;
  terminal.now = [] { return ProgressClock::now(); };
  terminal.write = [](std::string_view text) { err_raw(text); };
  terminal.shared_with_messages = true;
  terminal.console_writes = [] { return console_writes(); };
  terminal.columns = [] {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return std::size_t{ws.ws_col};
    return DEFAULT_COLUMNS;
  };
  terminal.visible = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

ProgressStyle make_progress_style(bool styled) {
  return ProgressStyle{
      .template_text =
          styled ? "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {pos}/{len} ({eta}) {msg}"
                 : "[{elapsed_precise}] [{wide_bar}] {pos}/{len} ({eta}) {msg}",
      .progress_chars = "#>-",
      .format_eta = format_eta,
  };
}

std::string format_eta(double seconds) { return format_fixed(seconds, 1) + "s"; }

std::string format_elapsed(ProgressClock::duration elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  auto two = [](long long v) { return (v < 10 ? "0" : "") + fmt("{}", v); };
  return two(total / 3600) + ":" + two(total / 60 % 60) + ":" + two(total % 60);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      ++i;
      continue;
    }
    width += code_point_width(next_code_point(text, i));
  }
  return width;
}

ProgressBar::ProgressBar(ProgressStyle style_, ProgressTerminal terminal_, std::uint64_t length_,
                         std::string message_)
    : style(std::move(style_)),
      terminal(std::move(terminal_)),
      length(length_),
      message(std::move(message_)) {
  start = terminal.now();
}

ProgressBar::~ProgressBar() {
  unregister_on_screen(*this);
  // A bar left unfinished ends its line, unless a message printed since its
  // last draw already did (every message that can follow a bar starts with "\n").
  const bool alone = !terminal.console_writes || terminal.console_writes() == writes_at_draw;
  // With a second line, the cursor waits on the bar's line: below it, clear it.
  if (terminal.visible && draws > 0 && !finished && alone) terminal.write(overall ? "\n\x1b[K" : "\n");
}

std::string render_bar_line(const ProgressBar& bar, ProgressClock::time_point now, std::size_t columns) {
  std::vector<Span> spans;
  std::size_t bar_index = SIZE_MAX;
  Look filled_look, unfilled_look;
  std::string_view t = bar.style.template_text;
  while (!t.empty()) {
    const std::size_t open = t.find('{');
    const std::size_t close = open == std::string_view::npos ? open : t.find('}', open);
    if (close == std::string_view::npos) {
      spans.push_back({std::string(t), {}});
      break;
    }
    if (open > 0) spans.push_back({std::string(t.substr(0, open)), {}});
    std::string_view key = t.substr(open + 1, close - open - 1);
    t.remove_prefix(close + 1);
    std::string_view looks;
    if (const std::size_t colon = key.find(":."); colon != std::string_view::npos) {
      looks = key.substr(colon + 2);
      key = key.substr(0, colon);
    }
    const std::size_t slash = looks.find('/');
    const Look look = look_named(looks.substr(0, slash));
    if (key == "spinner") {
      spans.push_back({spinner_frame(bar), look});
    } else if (key == "elapsed_precise") {
      spans.push_back({format_elapsed(now - bar.start), look});
    } else if (key == "wide_bar") {
      bar_index = spans.size();
      filled_look = look;
      unfilled_look = slash == std::string_view::npos ? look : look_named(looks.substr(slash + 1));
      spans.push_back({"", look});
    } else if (key == "pos") {
      spans.push_back({fmt("{}", bar.position), look});
    } else if (key == "len") {
      spans.push_back({fmt("{}", bar.length), look});
    } else if (key == "eta") {
      spans.push_back({bar.style.format_eta(seconds_left(bar, now)), look});
    } else if (key == "msg") {
      spans.push_back({bar.message, look});
    } else {
      spans.push_back({"{" + std::string(key) + "}", {}});
    }
  }

  std::size_t rest = 0;
  for (const Span& s : spans) rest += display_width(s.text);
  if (bar_index != SIZE_MAX) {
    const std::size_t width = columns > rest ? columns - rest : 0;
    const double done =
        bar.length == 0 ? 1.0
                        : std::min(1.0, static_cast<double>(bar.position) / static_cast<double>(bar.length));
    const auto full = static_cast<std::size_t>(done * static_cast<double>(width));
    const std::string_view chars = bar.style.progress_chars;
    std::string filled = repeat(nth_char(chars, 0), full);
    std::string unfilled;
    if (full < width) {
      filled += nth_char(chars, 1);
      unfilled = repeat(nth_char(chars, 2), width - full - 1);
    }
    spans[bar_index] = {std::move(filled), filled_look};
    spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(bar_index) + 1,
                 {std::move(unfilled), unfilled_look});
  }

  // Too narrow a terminal cuts the line instead of wrapping it, which would
  // leave stale rows behind on every redraw.
  std::string line;
  std::size_t used = 0;
  for (const Span& s : spans) {
    std::string text = fit(s.text, columns - used);
    used += display_width(text);
    if (!text.empty()) line += paint(text, s.look);
    if (text.size() < s.text.size()) break;
  }
  return line;
}

void redraw_if_due(ProgressBar& bar, ProgressClock::time_point now) {
  if (!bar.terminal.visible || bar.finished) return;
  if (bar.draws > 0 && bar.position == bar.drawn_position && bar.message == bar.drawn_message) return;
  if (bar.draws > 0 && now - bar.last_draw < REDRAW_INTERVAL) return;
  draw(bar, now);
}

void finish_bar(ProgressBar& bar, std::string_view message, ProgressClock::time_point now) {
  if (bar.finished) return;
  // Callers update the position only now and then (every batch, every 128
  // blocks); a finished bar shows the whole length.
  bar.position = bar.length;
  bar.message = std::string(message);
  bar.finished = true;
  if (!bar.terminal.visible) return;
  if (bar.overall && bar.draws > 0) bar.terminal.write("\r\x1b[J");  // the second line goes with the bar
  draw(bar, now);
  unregister_on_screen(bar);
  bar.terminal.write("\n");
}

}  // namespace capsleuth
