/*
 * Checks the progress line as callers use it: bar_line as a pure function of a BarState, and
 * ProgressLine as an object that draws on creation, on updates and on finish. ProgressLine reads
 * the clock itself, so the tests move the fake terminal's time before each call and then inspect
 * the recorded writes. The last tests leave the fake out and run against the process's own stderr,
 * first captured and then attached to a pseudo-terminal.
 */
#include "ui/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "support/process.h"
#include "ui/style.h"

namespace capsleuth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A terminal of a given width on a clock that only moves when told to.
struct FakeTerminal {
  // Tests change this between calls. It starts away from the clock's zero, so an absolute time
  // shown in place of an elapsed one would read 05:00:00.
  ProgressClock::time_point now = ProgressClock::time_point{} + std::chrono::hours(5);
  std::vector<std::string> writes;
  std::size_t columns = 80;

  // The returned callbacks refer back to this object, so it has to outlive the line, whose
  // destructor may still write.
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

// Colour is process-wide, so a test that changes it must put it back whatever way it ends; the
// destructor does that even after a failed ASSERT.
struct ColorSwitch {
  bool saved = colors_enabled();
  explicit ColorSwitch(bool on) { set_colors_enabled(on); }
  ~ColorSwitch() { set_colors_enabled(saved); }
};

const OutputStyle PLAIN{};
// The styled form puts the spinner at the start of the line; the plain one starts with the elapsed
// time.
const OutputStyle STYLED{.styled = true};

// Slices by bytes: the Braille glyphs take 3 bytes each in UTF-8.
std::string frame(std::size_t i) { return std::string(SPINNER_FRAMES.substr(i * 3, 3)); }

TEST(BarLine, PlainLineFillsTheWidthExactly) {
  ColorSwitch colors(true);  // the plain form has no colours at all
  // 12 + 20 columns of text leave 48 for the bar, a quarter of it done.
  EXPECT_EQ(bar_line({.position = 25, .length = 100, .elapsed = seconds(10), .message = "msg"}, false, 80),
            "[00:00:10] [" + std::string(12, '#') + ">" + std::string(35, '-') + "] 25/100 (30.0s) msg");
}

TEST(BarLine, StyledLineColoursSpinnerAndBarOnlyWhileColoursAreOn) {
  const BarState bar{.position = 2, .length = 4, .elapsed = seconds(3661), .frame = 0, .message = "m"};
  // 14 + 17 columns of text leave 9 for the bar on a 40-column terminal.
  {
    ColorSwitch colors(true);
    // The escape sequences take no columns, so the coloured line has the same 4 + 1 + 4 bar cells
    // as the uncoloured one below.
    EXPECT_EQ(bar_line(bar, true, 40), "\x1b[32m" + frame(0) + "\x1b[0m [01:01:01] [\x1b[36m####>\x1b[0m" +
                                           "\x1b[34m----\x1b[0m] 2/4 (3661.0s) m");
  }
  {
    ColorSwitch colors(false);
    EXPECT_EQ(bar_line(bar, true, 40), frame(0) + " [01:01:01] [####>----] 2/4 (3661.0s) m");
  }
}

TEST(BarLine, BarEndsAndNarrowTerminals) {
  ColorSwitch colors(false);
  // Text around the bar takes 40 columns at 0/10 and 41 at 10/10, which leaves 5 and 4 of 45. At
  // 40 columns the bar is empty but its brackets stay; at 30 the message keeps 4 characters.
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
    const BarState bar{.position = c.position, .length = 10, .message = "a long message"};
    EXPECT_EQ(bar_line(bar, false, c.columns), c.line) << c.position << " " << c.columns;
  }
}

TEST(BarLine, WideCharactersAreCutWhole) {
  ColorSwitch colors(false);
  // 25 columns before the message, which is 5 wide: no room for the bar.
  const BarState bar{.position = 0, .length = 1, .message = "ab💀c"};
  // 28 columns leave 3 for the message, and the skull would need columns 3 and 4 of it. One column
  // more lets the skull in and cuts only the "c".
  EXPECT_EQ(bar_line(bar, false, 28), "[00:00:00] [] 0/1 (0.0s) ab");
  EXPECT_EQ(bar_line(bar, false, 29), "[00:00:00] [] 0/1 (0.0s) ab💀");
}

TEST(PhaseLine, PositionFilesRateAndTimeLeft) {
  const ProgressClock::time_point start{};
  // The fields are the phase's name, its total bytes, the bytes done before this file, its start,
  // and this file's number among 4. Bytes done before count towards the rate, so 2 GiB in 16 s
  // gives 128 MiB/s rather than 64.
  const PhaseProgress write{"Write", 4 * 1048576 * 1024ULL, 1048576 * 1024ULL, start, 2, 4};
  // 1 GiB before this file and 16384 blocks (1 GiB) of it in 16 s: 128 MiB/s, 2 GiB left.
  EXPECT_EQ(phase_line(write, 16384, start + seconds(16)),
            "Write: 2.15 of 4.29 GB | file 2 of 4 | 128.0 MiB/s | 0:16 left");
  EXPECT_EQ(phase_line(write, 0, start), "Write: 1.07 of 4.29 GB | file 2 of 4");
}

TEST(FormatEta, OneDigitSecondsNeverMinutes) {
  const struct {
    double seconds;
    // Long times stay in seconds, 7200.0s and not two hours, and a value just below a minute may
    // round to 60.0s.
    const char* text;
  } cases[] = {{0.0, "0.0s"}, {125.44, "125.4s"}, {59.96, "60.0s"}, {7200.0, "7200.0s"}, {0.25, "0.2s"}};
  for (const auto& c : cases) EXPECT_EQ(format_eta(c.seconds), c.text);
}

TEST(FormatElapsed, HoursMinutesSeconds) {
  EXPECT_EQ(format_elapsed(milliseconds(999)), "00:00:00");
  EXPECT_EQ(format_elapsed(seconds(59)), "00:00:59");
  EXPECT_EQ(format_elapsed(seconds(3661)), "01:01:01");
  // Hours are not wrapped into days; the field grows to three digits.
  EXPECT_EQ(format_elapsed(seconds(100 * 3600 + 5)), "100:00:05");
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},    {"abc", 3}, {"⠁⠉", 2}, {"→ ✓", 3}, {"⚠️", 1}, {"💀!", 3}, {"\x1b[1;31mab\x1b[0m", 2},
      {"\xff", 1}};
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// The phase line goes under the bar while it runs; the cursor comes back to
// the bar's line, and a finished bar takes the phase line with it.
TEST(ProgressLine, PhaseLineUnderTheBarWhileItRuns) {
  ColorSwitch colors(false);
  FakeTerminal term;
  const auto t0 = term.now;
  ProgressLine line(10, "", PLAIN, term.terminal());  // drawn at once, before the phase is known
  // 1 GiB before this file, its phase begun just now: no rate yet.
  line.show_phase(
      PhaseProgress{"Write", 4 * 1048576 * 1024ULL, 1048576 * 1024ULL, t0 + milliseconds(50), 2, 4});
  term.now = t0 + milliseconds(50);
  line.show(3, "");
  term.now = t0 + milliseconds(1050);
  line.finish("done");
  // The second draw goes down a line, writes the phase and moves back up, so the final "\r\x1b[J"
  // clears both lines from the bar's own. Of 54 bar columns 3/10 fills 16, and 50 ms for 3 steps
  // leaves about 0.1 s for the other 7.
  EXPECT_EQ(term.all(), "\r\x1b[K[00:00:00] [>" + std::string(53, '-') + "] 0/10 (0.0s) " +  //
                            "\r\x1b[K[00:00:00] [" + std::string(16, '#') + ">" + std::string(37, '-') +
                            "] 3/10 (0.1s) \n\x1b[KWrite: 1.07 of 4.29 GB | file 2 of 4\x1b[1A\r" +  //
                            "\r\x1b[J\r\x1b[K[00:00:01] [" + std::string(49, '#') + "] 10/10 (0.0s) done\n");
}

TEST(ProgressLine, RedrawsAtMostTwentyTimesASecond) {
  FakeTerminal term;
  const auto t0 = term.now;
  ProgressLine line(1000, "", PLAIN, term.terminal());  // drawn at 0 ms
  // Creation has already used the draw at 0 ms, so of these 100 calls the 20 that fall on a
  // multiple of 50 ms draw.
  for (int k = 1; k <= 100; ++k) {                      // every 10 ms for one second
    term.now = t0 + milliseconds(10 * k);
    line.show(k, "");
  }
  ASSERT_EQ(term.writes.size(), 21u);  // at 0, 50, 100, ... 1000 ms
  for (const auto& w : term.writes) EXPECT_EQ(w.rfind("\r\x1b[K", 0), 0u) << w;
  EXPECT_NE(term.writes.back().find(" 100/1000 "), std::string::npos);
  EXPECT_EQ(term.all().find('\n'), std::string::npos);
  // No ticking of its own: nothing changed, nothing drawn, however late.
  term.now = t0 + seconds(5);
  line.show(100, "");
  EXPECT_EQ(term.writes.size(), 21u);
  term.now = t0 + seconds(6);
  // Same position, but a different message is enough to make a draw due.
  line.show(100, "new");
  ASSERT_EQ(term.writes.size(), 22u);
  EXPECT_NE(term.writes.back().find("[00:00:06]"), std::string::npos) << term.writes.back();
}

TEST(ProgressLine, SpinnerStepsOnceARedrawAndRestsOnTheLastFrame) {
  ColorSwitch colors(false);
  FakeTerminal term;
  const auto t0 = term.now;
  {
    ProgressLine line(100, "", STYLED, term.terminal());  // the first frame, at 0 ms
    for (int k = 1; k < 30; ++k) {
      term.now = t0 + milliseconds(50 * k);
      line.show(k, "");
    }
    term.now = t0 + milliseconds(1451);  // 1 ms after the last redraw
    line.finish("done");
    // One draw at creation, 29 from the loop, the final line and its newline.
    ASSERT_EQ(term.writes.size(), 32u);
    // The modulus is 28, not 29, because the last frame is reserved for the finished line.
    for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(term.writes[k].substr(4, 3), frame(k % 28)) << k;
    EXPECT_EQ(term.writes[30].substr(4, 3), frame(28));
    EXPECT_NE(term.writes[30].find(" done"), std::string::npos);
    EXPECT_EQ(term.writes[31], "\n");
  }
  EXPECT_EQ(term.writes.size(), 32u);  // finished: nothing more on release
}

TEST(ProgressLine, ReleasedUnfinishedEndsItsLineOnce) {
  FakeTerminal term;
  {
    ProgressLine line(10, "writing", PLAIN, term.terminal());
    // Only 10 ms after the draw made at creation, so position 5 is never shown and release adds
    // just the newline.
    term.now += milliseconds(10);
    line.show(5, "writing");  // too soon: stays as drawn
  }
  ASSERT_EQ(term.writes.size(), 2u);
  EXPECT_NE(term.writes[0].find(" 0/10 "), std::string::npos);
  EXPECT_EQ(term.writes[1], "\n");
}

TEST(ProgressLine, ReleasedAfterAMessageLeavesTheLineToIt) {
  FakeTerminal term;
  std::uint64_t messages = 0;
  {
    ProgressTerminal terminal = term.terminal();
    // The callback has to be in place before the terminal is handed over. A count that differs
    // from the one at the last draw means a message already ended the line, so release writes
    // nothing.
    terminal.console_writes = [&] { return messages; };
    ProgressLine line(10, "reading", PLAIN, terminal);
    ++messages;  // "\nVerification interrupted by user.\n" ended the bar's line
  }
  ASSERT_EQ(term.writes.size(), 1u);
  EXPECT_NE(term.writes[0].find(" 0/10 "), std::string::npos);
}

TEST(ProgressLine, FinishedBarShowsTheWholeLength) {
  FakeTerminal term;
  const auto t0 = term.now;
  ProgressLine line(10, "writing", PLAIN, term.terminal());
  term.now = t0 + milliseconds(50);
  line.show(7, "writing");
  term.now = t0 + seconds(1);
  line.finish("done");
  // Draws at creation, at 50 ms and on finish, then the newline; the finish shows 10/10 although
  // the last position shown was 7.
  ASSERT_EQ(term.writes.size(), 4u);
  EXPECT_NE(term.writes[0].find(" 0/10 "), std::string::npos);
  EXPECT_NE(term.writes[1].find(" 7/10 "), std::string::npos);
  EXPECT_NE(term.writes[2].find("#] 10/10 (0.0s) done"), std::string::npos) << term.writes[2];
  EXPECT_EQ(term.writes[2].find('-'), std::string::npos) << term.writes[2];
  EXPECT_EQ(term.writes[3], "\n");
}

TEST(ProgressLine, HiddenBarWritesNothing) {
  FakeTerminal term;
  {
    ProgressLine line(10, "x", STYLED, term.terminal(false));
    term.now += seconds(1);
    // Enough time has passed for a redraw, so only the visible flag keeps the finish silent.
    line.finish("done");
  }
  { ProgressLine line(10, "x", STYLED, term.terminal(false)); }
  EXPECT_TRUE(term.writes.empty());
}

TEST(ProgressLine, PositionMovesOnEveryUpdateMessageAtMostTwiceASecond) {
  FakeTerminal term;
  const auto t0 = term.now;
  ProgressLine line(1000, "Writing", PLAIN, term.terminal());
  std::vector<std::string> messages;
  for (int k = 1; k <= 20; ++k) {  // every 0.1 s, 1 MiB (16 blocks) each time
    term.now = t0 + milliseconds(100 * k);
    // 16 blocks are 1 MiB, so one step every 0.1 s is a steady 10 MiB/s.
    const std::uint64_t position = 16 * static_cast<std::uint64_t>(k);
    line.update(position, fmt("k={}", k));
    ASSERT_TRUE(line.running());
    EXPECT_EQ(line.position(), position);
    messages.push_back(line.message());
  }
  for (int k = 1; k <= 20; ++k) {
    // Integer division rounds k down to a multiple of 5: k = 7 still shows the message taken at 5,
    // and k = 1 to 4 give 0, the message from creation.
    const int refreshed = k / 5 * 5;  // at 0.5, 1.0, 1.5 and 2.0 s
    EXPECT_EQ(messages[k - 1], refreshed ? fmt("10.00 MiB/s | k={}", refreshed) : "Writing") << k;
  }
  // 320 steps took 2 s, so the other 680 need about 4.25 s, shown as 4.2s.
  EXPECT_NE(term.all().find(" 320/1000 (4.2s) 10.00 MiB/s | k=20"), std::string::npos);
}

TEST(ProgressLine, FinishDrawsTheFinalMessageAndKeepsTheLine) {
  FakeTerminal term;
  ProgressLine line(4, "Reading", PLAIN, term.terminal());
  line.update(4, "x");
  term.now += milliseconds(1);  // a redraw would be too soon; the finish draws anyway
  line.finish("done");
  EXPECT_FALSE(line.running());
  const std::string written = term.all();
  // A redraw begins with a carriage return, so the last one in the output marks the final line.
  const std::string last = written.substr(written.rfind('\r'));
  // 12 + 17 columns of text on 80 leave 51 for the bar.
  EXPECT_EQ(last, "\r\x1b[K[00:00:00] [" + std::string(51, '#') + "] 4/4 (0.0s) done\n");
  // The line has ended and other output may follow it, so later updates and a second finish must
  // leave the terminal alone.
  line.update(5, "x");  // finished: nothing more
  line.finish("again");
  EXPECT_EQ(term.all(), written);
}

TEST(ProgressLine, ZeroTotalShowsNothing) {
  FakeTerminal term;
  {
    ProgressLine line(0, "Writing", STYLED, term.terminal());
    // With no steps the line is not running from the start; update, finish and release then all
    // stay silent.
    EXPECT_FALSE(line.running());
    line.update(3, "x");
    line.finish("done");
  }
  EXPECT_EQ(term.all(), "");
}

TEST(ProgressLine, ReleasedLineStaysAndEndsItself) {
  FakeTerminal term;
  { ProgressLine line(10, "Writing", PLAIN, term.terminal()); }
  EXPECT_EQ(term.all(),  // drawn once at creation, 47 columns of bar
            "\r\x1b[K[00:00:00] [>" + std::string(46, '-') + "] 0/10 (0.0s) Writing\n");
}

TEST(ProgressLine, NothingIsDrawnWhenStderrIsNotATerminal) {
  const auto captured = testing::capture([] {
    // With no terminal argument the line uses its default one; the next test shows that to be
    // stderr.
    ProgressLine line(10, "Writing", STYLED);
    line.update(5, "x");
    line.finish("done");
  });
  EXPECT_EQ(captured.err, "");
  EXPECT_EQ(captured.out, "");
}

// A line on a real pseudo-terminal as stderr: drawn, as wide as the terminal.
TEST(ProgressLine, DrawsOnStderrWhenItIsATerminal) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  // Different from the fallback of 80, so the width check at the end proves that the size came
  // from the terminal.
  ws.ws_col = 60;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  std::fflush(stderr);
  // Kept to restore the real stderr afterwards. The line lives in the inner block so that its last
  // write still goes to the pseudo-terminal.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  {
    ProgressLine line(10, "Writing", PLAIN);
    line.update(10, "x");
    line.finish("done");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  // The slave side is closed by now, so once the buffered output is used up read fails instead of
  // blocking, and the loop ends even if no newline arrives.
  std::string got;
  char buf[4096];
  ssize_t n;
  while (got.find('\n') == std::string::npos && (n = ::read(master, buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(master);
  const std::size_t last = got.rfind("\r\x1b[K");
  ASSERT_NE(last, std::string::npos) << got;
  // The terminal turns "\n" into "\r\n" on output, so the next carriage return marks the end of
  // the text; 4 is the length of "\r\x1b[K".
  const std::string line = got.substr(last + 4, got.find('\r', last + 4) - last - 4);
  EXPECT_TRUE(line.ends_with("] 10/10 (0.0s) done")) << line;
  EXPECT_EQ(display_width(line), 60u) << line;
}

}  // namespace
}  // namespace capsleuth
