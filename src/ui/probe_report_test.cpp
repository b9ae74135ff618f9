/*
 * Checks the probe's report and status line by their text. The report tests judge an outcome with
 * judge_probe and search the captured standard output, so they cover verdict and wording together.
 * The status line tests drive ConsoleProbeEvents with a terminal that records its writes and a
 * clock that stands still until moved, which makes times and redraws exact.
 */
#include "ui/probe_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace capsleuth {
namespace {

using std::chrono::milliseconds;
using testing::capture;

const OutputStyle PLAIN{};
const OutputStyle STYLED{.styled = true};

// Sets a claimed size but no real one. 32 is widened to 64 bits before the shift, as 32 << 30 does
// not fit a 32-bit int.
ProbeOutcome write_protected() {
  ProbeOutcome o;
  o.status = ProbeStatus::WriteProtected;
  o.claimed_bytes = std::uint64_t{32} << 30;
  o.sector_size = 512;
  return o;
}

ProbeReportContext context_of(std::chrono::duration<double> elapsed = {}) {
  ProbeReportContext context;
  context.target.path = "/dev/sdz";
  context.elapsed = elapsed;
  return context;
}

std::string report(const ProbeOutcome& o, const ProbeReportContext& context, OutputStyle style) {
  return capture([&] { print_probe_report(o, judge_probe(o), context, style); }).out;
}

// No fraud level and nothing that blames the seller: the lock or the worn
// flash is named, in both forms.
TEST(ProbeReport, WriteProtectedIsNoFraud) {
  for (const OutputStyle style : {PLAIN, STYLED}) {
    const std::string out = report(write_protected(), context_of(), style);
    EXPECT_NE(out.find("NO VERDICT - the drive is write-protected"), std::string::npos) << out;
    EXPECT_NE(out.find("lock switch"), std::string::npos) << out;
    EXPECT_NE(out.find("Real capacity: not tested"), std::string::npos) << out;
    // "at least" belongs to the text for an unfinished probe and "--fix" to the partition hint;
    // neither may turn up for a drive that takes no writes.
    for (const char* never :
         {"Report the seller", "TOTAL FRAUD", "Fraud percentage", "STOP USING", "at least", "--fix"})
      EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
  }
}

TEST(ProbeReport, TimeTakenShowsTheRestoresShare) {
  ProbeOutcome o = write_protected();
  const auto seconds = [](double s) { return std::chrono::duration<double>(s); };
  // Times are rounded to one decimal: 12.34 shows as 12.3, and 4.06 below as 4.1.
  ProbeReportContext context = context_of(seconds(12.34));
  EXPECT_NE(report(o, context, PLAIN).find("Time taken: 12.3 seconds\n"), std::string::npos);
  context.restore = seconds(4.06);
  EXPECT_NE(report(o, context, PLAIN).find("Time taken: 12.3 seconds (restore 4.1 seconds)\n"),
            std::string::npos);
}

// A terminal whose clock only moves when told to.
struct FakeTerminal {
  // The first status line still reads 00:00:00, so the time shown is counted from a start and not
  // read off this clock.
  ProgressClock::time_point now = ProgressClock::time_point{} + std::chrono::hours(5);
  std::vector<std::string> writes;
  ProgressTerminal terminal(bool visible) {
    // The lambdas point back into this object, so it must outlive the terminal made from it and
    // stay where it is.
    ProgressTerminal t{[this] { return now; }, [this](std::string_view w) { writes.emplace_back(w); },
                       [] { return std::size_t{100}; }, visible};
    t.shared_with_messages = true;
    return t;
  }
};

// The status line: the phase, the bytes so far and the time, no time left;
// a message clears it first and it comes back below; finished, it is gone.
TEST(ProbeStatusLine, ShowsWhatTheProbeDidAndMakesWayForMessages) {
  FakeTerminal tty;
  const std::string out = capture([&] {
                            ConsoleProbeEvents events(PLAIN, 512, true, tty.terminal(true));
                            events.progress(4 << 20, 0);
                            tty.now += std::chrono::seconds(75);
                            events.phase_started(ProbePhase::Reading);  // prints its line on stdout
                            events.finish();
                          }).out;
  EXPECT_EQ(out, "[R] Reading them back...\n");
  // ASSERT stops the test here, as the lines below index the writes and would read past the end of
  // a shorter list.
  ASSERT_GE(tty.writes.size(), 4u);
  EXPECT_EQ(tty.writes[0], "\r\x1b[K[00:00:00] Writing | written 4.0 MiB | read 0.0 MiB");
  EXPECT_EQ(tty.writes[1], "\r\x1b[K[00:01:15] Reading | written 4.0 MiB | read 0.0 MiB");
  EXPECT_EQ(tty.writes[2], "\r\x1b[K");  // cleared for the message
  EXPECT_EQ(tty.writes[3], "\r\x1b[K[00:01:15] Reading | written 4.0 MiB | read 0.0 MiB");
  EXPECT_EQ(tty.writes.back(), "\r\x1b[K");
  for (const std::string& w : tty.writes) EXPECT_EQ(w.find("left"), std::string::npos) << w;
}

TEST(ProbeStatusLine, NothingOffATerminalAndNoFasterThanTheRedrawInterval) {
  FakeTerminal off;
  capture([&] {
    ConsoleProbeEvents events(PLAIN, 512, false, off.terminal(false));
    events.progress(1 << 20, 0);
    events.finish();
  });
  EXPECT_TRUE(off.writes.empty());

  FakeTerminal tty;
  ConsoleProbeEvents events(PLAIN, 512, false, tty.terminal(true));
  events.progress(1 << 20, 0);
  events.progress(2 << 20, 0);  // too soon after the first
  tty.now += milliseconds(60);
  events.progress(3 << 20, 0);
  events.finish();
  // The three writes are 1.0 MiB at once, 3.0 MiB after the 60 ms, and the clearing one from
  // finish; 2.0 MiB is dropped, not queued.
  ASSERT_EQ(tty.writes.size(), 3u);
  EXPECT_NE(tty.writes[1].find("written 3.0 MiB"), std::string::npos) << tty.writes[1];
}

}  // namespace
}  // namespace capsleuth
