/*
 * Checks how a bar's line is composed, when it is redrawn and what it leaves on the terminal,
 * without needing a real one. A fake terminal keeps each write as a separate string, so the tests
 * can compare text, escape sequences and the number of writes. Time reaches the drawing functions
 * as an argument, mostly bar.start plus an offset, which makes elapsed times and the redraw
 * interval exact. Colour is global state, so tests that compare whole bar lines pin it for their
 * own scope.
 */
#include "ui/progress_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/progress.h"
#include "ui/style.h"

namespace capsleuth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A terminal of a given width on a clock that only moves when told to.
struct FakeTerminal {
  ProgressClock::time_point now = ProgressClock::time_point{} + std::chrono::hours(5);
  std::vector<std::string> writes;
  std::size_t columns = 80;

  // The callbacks capture this, so the fake must outlive the bar and stay where it is; the tests
  // declare it before the bar. The fields left out keep their defaults: no console counter and no
  // sharing with messages.
  ProgressTerminal terminal(bool visible = true) {
    return {[this] { return now; }, [this](std::string_view t) { writes.emplace_back(t); },
            [this] { return columns; }, visible};
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

// Restores the global colour setting on scope exit, also when an ASSERT returns early. The member
// initialiser reads the old value before the constructor body changes it.
struct ColorSwitch {
  bool saved = colors_enabled();
  explicit ColorSwitch(bool on) { set_colors_enabled(on); }
  ~ColorSwitch() { set_colors_enabled(saved); }
};

// Each spinner glyph is a Braille character of 3 bytes in UTF-8, so frame i starts at byte 3 * i;
// frame(28) is the last of 29.
std::string frame(std::size_t i) { return std::string(SPINNER_FRAMES.substr(i * 3, 3)); }

TEST(ProgressBar, PlainLineFillsTheWidthExactly) {
  ColorSwitch colors(true);  // the plain template has no colours at all
  FakeTerminal term;
  ProgressBar bar(make_progress_style(false), term.terminal(), 100, "msg");
  // 25 steps in 10 s leave 75 steps, or 30 s; a quarter of 48 columns gives 12 filled, one head
  // and 35 unfilled.
  bar.position = 25;
  // 12 + 20 columns of text leave 48 for the bar, a quarter of it done.
  EXPECT_EQ(render_bar_line(bar, bar.start + seconds(10), 80),
            "[00:00:10] [" + std::string(12, '#') + ">" + std::string(35, '-') + "] 25/100 (30.0s) msg");
}

TEST(ProgressBar, StyledLineColoursSpinnerAndBarOnlyWhileColoursAreOn) {
  FakeTerminal term;
  ProgressBar bar(make_progress_style(true), term.terminal(), 4, "m");
  bar.position = 2;
  // 3661 s is 1 h 1 min 1 s, and half the steps are done, so the time left is the same 3661 s.
  // Half of 9 columns rounds down to 4 filled, then the head and 4 unfilled.
  const auto now = bar.start + seconds(3661);
  // 14 + 17 columns of text leave 9 for the bar on a 40-column terminal.
  {
    ColorSwitch colors(true);
    EXPECT_EQ(render_bar_line(bar, now, 40), "\x1b[32m" + frame(0) +
                                                 "\x1b[0m [01:01:01] [\x1b[36m####>\x1b[0m" +
                                                 "\x1b[34m----\x1b[0m] 2/4 (3661.0s) m");
  }
  {
    ColorSwitch colors(false);
    EXPECT_EQ(render_bar_line(bar, now, 40), frame(0) + " [01:01:01] [####>----] 2/4 (3661.0s) m");
  }
}

TEST(ProgressBar, BarEndsAndNarrowTerminals) {
  ColorSwitch colors(false);
  FakeTerminal term;
  ProgressBar bar(make_progress_style(false), term.terminal(), 10, "a long message");
  // The fixed text takes 40 columns at 0/10, so 45 leave 5 for the bar; 10/10 is one character
  // longer and leaves 4. A position past the length fills the bar but is printed as it is. With no
  // columns left the bar vanishes first, then the line is cut from the right.
  const struct {
    std::uint64_t position;
    std::size_t columns;
    const char* line;
  } cases[] = {
      {0, 45, "[00:00:00] [>----] 0/10 (0.0s) a long message"},
      {10, 45, "[00:00:00] [####] 10/10 (0.0s) a long message"},
      {15, 45, "[00:00:00] [####] 15/10 (0.0s) a long message"},
      {5, 40, "[00:00:00] [] 5/10 (0.0s) a long message"},
      {5, 30, "[00:00:00] [] 5/10 (0.0s) a lo"},
      {5, 5, "[00:0"},
  };
  for (const auto& c : cases) {
    bar.position = c.position;
    EXPECT_EQ(render_bar_line(bar, bar.start, c.columns), c.line) << c.position << " " << c.columns;
  }
}

TEST(ProgressBar, WideCharactersAreCutWhole) {
  ColorSwitch colors(false);
  FakeTerminal term;
  ProgressBar bar(ProgressStyle{"{msg}", "#>-", format_eta}, term.terminal(), 1, "ab💀c");
  // After "ab" one column is left, too few for the two-column skull, so the line ends a column
  // short instead of splitting it.
  EXPECT_EQ(render_bar_line(bar, bar.start, 3), "ab");
  EXPECT_EQ(render_bar_line(bar, bar.start, 4), "ab💀");
}

// A second line for the whole phase goes under the bar while it runs; the
// cursor comes back to the bar's line, and a finished bar takes the second
// line with it.
TEST(ProgressBar, PhaseLineUnderTheBarWhileItRuns) {
  ColorSwitch colors(false);
  FakeTerminal term;
  ProgressBar bar(ProgressStyle{"{pos}/{len}", "#>-", format_eta}, term.terminal(), 10, "");
  bar.overall = [](std::uint64_t position, ProgressClock::time_point) {
    return "phase at " + std::to_string(position);
  };
  // The position stays at 3 until finish_bar, which shows 10/10 by itself. The message "done" does
  // not appear because this template has no {msg}.
  bar.position = 3;
  redraw_if_due(bar, term.now);
  finish_bar(bar, "done", term.now + seconds(1));
  EXPECT_EQ(term.all(), "\r\x1b[K3/10\n\x1b[Kphase at 3\x1b[1A\r\r\x1b[J\r\x1b[K10/10\n");
}

TEST(PhaseLine, PositionFilesRateAndTimeLeft) {
  const ProgressClock::time_point start{};
  // The rate covers the whole phase: 2 GiB since its start in 16 s is 128 MiB/s, so the remaining
  // 2 GiB need 16 s. Sizes are shown in decimal units, 2 GiB as 2.15 GB.
  const PhaseProgress write{"Write", 4 * 1048576 * 1024ULL, 1048576 * 1024ULL, start, 2, 4};
  // 1 GiB before this file and 16384 blocks (1 GiB) of it in 16 s: 128 MiB/s, 2 GiB left.
  EXPECT_EQ(phase_line(write, 16384, start + seconds(16)),
            "Write: 2.15 of 4.29 GB | file 2 of 4 | 128.0 MiB/s | 0:16 left");
  // No time has passed, so there is no rate to compute and both rate and time left are dropped.
  EXPECT_EQ(phase_line(write, 0, start), "Write: 1.07 of 4.29 GB | file 2 of 4");
}

TEST(FormatEta, OneDigitSecondsNeverMinutes) {
  // 59.96 rounds up to 60.0s without turning into a minute. 0.25 is an exact tie in binary and
  // goes to the even digit, 0.2.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0.0, "0.0s"}, {125.44, "125.4s"}, {59.96, "60.0s"}, {7200.0, "7200.0s"}, {0.25, "0.2s"}};
  for (const auto& c : cases) EXPECT_EQ(format_eta(c.seconds), c.text);
}

TEST(FormatElapsed, HoursMinutesSeconds) {
  // Fractions of a second are cut off, not rounded: 999 ms is still zero seconds.
  EXPECT_EQ(format_elapsed(milliseconds(999)), "00:00:00");
  EXPECT_EQ(format_elapsed(seconds(59)), "00:00:59");
  EXPECT_EQ(format_elapsed(seconds(3661)), "01:01:01");
  EXPECT_EQ(format_elapsed(seconds(100 * 3600 + 5)), "100:00:05");
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  // The warning sign's variation selector adds no column, colour sequences add none, and a byte
  // that is not valid UTF-8 counts as one.
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},    {"abc", 3}, {"⠁⠉", 2}, {"→ ✓", 3}, {"⚠️", 1}, {"💀!", 3}, {"\x1b[1;31mab\x1b[0m", 2},
      {"\xff", 1}};
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(ProgressBar, RedrawsAtMostTwentyTimesASecond) {
  FakeTerminal term;
  ProgressBar bar(make_progress_style(false), term.terminal(), 1000, "");
  for (int k = 0; k <= 100; ++k) {  // every 10 ms for one second
    bar.position = k;
    redraw_if_due(bar, bar.start + milliseconds(10 * k));
  }
  ASSERT_EQ(term.writes.size(), 21u);  // at 0, 50, 100, ... 1000 ms
  // rfind with position 0 tests for a prefix: each redraw returns to the line's start and clears
  // it first.
  for (const auto& w : term.writes) EXPECT_EQ(w.rfind("\r\x1b[K", 0), 0u) << w;
  EXPECT_NE(term.writes.back().find(" 100/1000 "), std::string::npos);
  EXPECT_EQ(term.all().find('\n'), std::string::npos);
  // No ticking of its own: nothing changed, nothing drawn, however late.
  redraw_if_due(bar, bar.start + seconds(5));
  EXPECT_EQ(term.writes.size(), 21u);
  // A new message alone makes the bar due, and the elapsed time catches up with that draw.
  bar.message = "new";
  redraw_if_due(bar, bar.start + seconds(6));
  ASSERT_EQ(term.writes.size(), 22u);
  EXPECT_NE(term.writes.back().find("[00:00:06]"), std::string::npos) << term.writes.back();
}

TEST(ProgressBar, SpinnerStepsOnceARedrawAndRestsOnTheLastFrame) {
  ColorSwitch colors(false);
  FakeTerminal term;
  {
    ProgressBar bar(make_progress_style(true), term.terminal(), 100, "");
    for (int k = 0; k < 30; ++k) {
      bar.position = k;
      redraw_if_due(bar, bar.start + milliseconds(50 * k));
    }
    finish_bar(bar, "done", bar.start + milliseconds(1501));  // 1 ms after the last redraw
    ASSERT_EQ(term.writes.size(), 32u);
    // The text after the 4 bytes of "\r\x1b[K" begins with the spinner, as colours are off.
    // Running bars cycle through 28 frames, so draw 28 shows frame 0 again; frame 28 is kept for
    // the finished bar.
    for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(term.writes[k].substr(4, 3), frame(k % 28)) << k;
    EXPECT_EQ(term.writes[30].substr(4, 3), frame(28));
    EXPECT_NE(term.writes[30].find(" done"), std::string::npos);
    EXPECT_EQ(term.writes[31], "\n");
  }
  EXPECT_EQ(term.writes.size(), 32u);  // finished: nothing more on release
}

TEST(ProgressBar, ReleasedUnfinishedEndsItsLineOnce) {
  FakeTerminal term;
  {
    ProgressBar bar(make_progress_style(false), term.terminal(), 10, "writing");
    redraw_if_due(bar, bar.start);
    bar.position = 5;
    redraw_if_due(bar, bar.start + milliseconds(10));  // too soon: stays as drawn
  }
  ASSERT_EQ(term.writes.size(), 2u);
  EXPECT_NE(term.writes[0].find(" 0/10 "), std::string::npos);
  EXPECT_EQ(term.writes[1], "\n");
}

TEST(ProgressBar, ReleasedAfterAMessageLeavesTheLineToIt) {
  FakeTerminal term;
  std::uint64_t messages = 0;
  {
    ProgressTerminal terminal = term.terminal();
    // Set before the bar is built, because the bar is given its own terminal value. The counter
    // moving after the last draw tells the destructor that the cursor has left the bar's line, so
    // it adds no newline.
    terminal.console_writes = [&] { return messages; };
    ProgressBar bar(make_progress_style(false), terminal, 10, "reading");
    redraw_if_due(bar, bar.start);
    ++messages;  // "\nVerification interrupted by user.\n" ended the bar's line
  }
  ASSERT_EQ(term.writes.size(), 1u);
  EXPECT_NE(term.writes[0].find(" 0/10 "), std::string::npos);
}

TEST(ProgressBar, FinishedBarShowsTheWholeLength) {
  FakeTerminal term;
  ProgressBar bar(make_progress_style(false), term.terminal(), 10, "writing");
  bar.position = 7;
  redraw_if_due(bar, bar.start);
  finish_bar(bar, "done", bar.start + seconds(1));
  // One redraw, the final line and its newline are three separate writes.
  ASSERT_EQ(term.writes.size(), 3u);
  EXPECT_NE(term.writes[0].find(" 7/10 "), std::string::npos);
  EXPECT_NE(term.writes[1].find("#] 10/10 (0.0s) done"), std::string::npos) << term.writes[1];
  EXPECT_EQ(term.writes[1].find('-'), std::string::npos) << term.writes[1];
}

TEST(ProgressBar, HiddenBarWritesNothing) {
  FakeTerminal term;
  {
    // Both ways a bar can end are covered: finished here, released unfinished in the next block.
    ProgressBar bar(make_progress_style(true), term.terminal(false), 10, "x");
    redraw_if_due(bar, bar.start);
    finish_bar(bar, "done", bar.start + seconds(1));
  }
  {
    ProgressBar bar(make_progress_style(true), term.terminal(false), 10, "x");
    redraw_if_due(bar, bar.start);
  }
  EXPECT_TRUE(term.writes.empty());
}

}  // namespace
}  // namespace capsleuth
