#include "ui/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using std::chrono::milliseconds;

struct FakeTerminal {
  ProgressClock::time_point now = ProgressClock::time_point{} + std::chrono::hours(5);
  std::string written;

  ProgressTerminal terminal() {
    return {[this] { return now; }, [this](std::string_view t) { written += t; },
            [] { return std::size_t{80}; }, true};
  }
};

const OutputStyle PLAIN{};

TEST(Progress, PositionMovesOnEveryUpdateMessageAtMostTwiceASecond) {
  FakeTerminal term;
  const auto t0 = term.now;
  ProgressTracker tracker = create_progress_tracker(1000, "Writing", PLAIN, term.terminal());
  std::vector<std::string> messages;
  for (int k = 1; k <= 20; ++k) {  // every 0.1 s, 1 MiB (16 blocks) each time
    term.now = t0 + milliseconds(100 * k);
    const std::uint64_t position = 16 * static_cast<std::uint64_t>(k);
    update_progress(tracker, position, fmt("k={}", k));
    ASSERT_TRUE(tracker.bar);
    EXPECT_EQ(tracker.bar->position, position);
    messages.push_back(tracker.bar->message);
  }
  for (int k = 1; k <= 20; ++k) {
    const int refreshed = k / 5 * 5;  // at 0.5, 1.0, 1.5 and 2.0 s
    EXPECT_EQ(messages[k - 1], refreshed ? fmt("10.00 MiB/s | k={}", refreshed) : "Writing") << k;
  }
  EXPECT_NE(term.written.find(" 320/1000 (4.2s) 10.00 MiB/s | k=20"), std::string::npos);
}

TEST(Progress, FinishDrawsTheFinalMessageAndKeepsTheLine) {
  FakeTerminal term;
  ProgressTracker tracker = create_progress_tracker(4, "Reading", PLAIN, term.terminal());
  update_progress(tracker, 4, "x");
  term.now += milliseconds(1);  // a redraw would be too soon; the finish draws anyway
  finish_progress(tracker, "done");
  EXPECT_FALSE(tracker.bar);
  const std::string last = term.written.substr(term.written.rfind('\r'));
  // 12 + 17 columns of text on 80 leave 51 for the bar.
  EXPECT_EQ(last, "\r\x1b[K[00:00:00] [" + std::string(51, '#') + "] 4/4 (0.0s) done\n");
  update_progress(tracker, 5, "x");  // released: nothing more
  finish_progress(tracker, "again");
  EXPECT_EQ(term.written.substr(term.written.rfind('\r')), last);
}

TEST(Progress, ZeroTotalShowsNothing) {
  FakeTerminal term;
  ProgressTracker tracker =
      create_progress_tracker(0, "Writing", OutputStyle{.styled = true}, term.terminal());
  EXPECT_FALSE(tracker.bar);
  update_progress(tracker, 3, "x");
  finish_progress(tracker, "done");
  EXPECT_EQ(term.written, "");
}

TEST(Progress, ReleasedTrackerLeavesItsBarAndEndsTheLine) {
  FakeTerminal term;
  { ProgressTracker tracker = create_progress_tracker(10, "Writing", PLAIN, term.terminal()); }
  EXPECT_EQ(term.written,  // drawn once at creation, 47 columns of bar
            "\r\x1b[K[00:00:00] [>" + std::string(46, '-') + "] 0/10 (0.0s) Writing\n");
}

TEST(Progress, NothingIsDrawnWhenStderrIsNotATerminal) {
  const auto captured = testing::capture([] {
    ProgressTracker tracker = create_progress_tracker(10, "Writing", OutputStyle{.styled = true});
    update_progress(tracker, 5, "x");
    finish_progress(tracker, "done");
  });
  EXPECT_EQ(captured.err, "");
  EXPECT_EQ(captured.out, "");
}

// A bar on a real pseudo-terminal as stderr: drawn, as wide as the terminal.
TEST(Progress, DrawsOnStderrWhenItIsATerminal) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 60;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  {
    ProgressTracker tracker = create_progress_tracker(10, "Writing", PLAIN);
    update_progress(tracker, 10, "x");
    finish_progress(tracker, "done");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  std::string got;
  char buf[4096];
  ssize_t n;
  while (got.find('\n') == std::string::npos && (n = ::read(master, buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(master);
  const std::size_t last = got.rfind("\r\x1b[K");
  ASSERT_NE(last, std::string::npos) << got;
  const std::string line = got.substr(last + 4, got.find('\r', last + 4) - last - 4);
  EXPECT_TRUE(line.ends_with("] 10/10 (0.0s) done")) << line;
  EXPECT_EQ(display_width(line), 60u) << line;
}

}  // namespace
}  // namespace capsleuth
