#include "ui/write_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/block.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::count_of;

// A terminal for the progress line that keeps what was written to it.
struct Screen {
  std::string written;
  ProgressTerminal terminal(bool visible) {
    return {[] { return ProgressClock::now(); }, [this](std::string_view t) { written += t; },
            [] { return std::size_t{80}; }, visible};
  }
};

// What the console prints on stdout for `events`, with the progress line on
// a terminal or not.
std::string printed(bool on_terminal, const std::function<void(ConsoleWriteEvents&)>& events,
                    Screen* screen = nullptr) {
  Screen own;
  Screen& s = screen ? *screen : own;
  return capture([&] {
           ConsoleWriteEvents console(OutputStyle{.ascii_only = true}, s.terminal(on_terminal));
           events(console);
         })
      .out;
}

// A MAX run's plan, one file written until the drive was full, and the summary.
void max_run_to_full(ConsoleWriteEvents& c) {
  c.target_chosen("/m", "");
  c.space_probe_started("/m");
  c.space_figures(2000000000, 0, 2000000000);
  c.max_mode_planned(98, 1960000000);
  c.planned(1960000000);
  c.file_started(1, "/m/t_1.dat", 1 << 30);
  c.file_writing({1, 1, 16384, 1 << 30, 0, {}});
  c.write_progress(16, 1 << 20);
  c.space_probe_started("/m");  // the check while writing
  c.space_figures(2000000000, 1000000000, 1000000000);
  c.disk_full(1 << 20);
  c.space_probe_started("/m");
  c.space_figures(2000000000, 2000000000, 0);
  c.final_free_space(0);
  c.file_written(16);
  c.file_closed();
  c.drive_filled(1 << 20);
  c.summary_started({.files = 1, .bytes = 1 << 20, .expected = 1 << 20, .seconds = 1});
  c.space_probe_started("/m");
  c.space_figures(2000000000, 2000000000, 0);
  c.summary_ended({.files = 1, .bytes = 1 << 20, .expected = 1 << 20, .seconds = 1}, 0, {});
}

// The ordinary end of a MAX run is one [OK] line, whatever the terminal: the
// space figures show once in the plan, and the summary says what is left.
TEST(ConsoleWriteEvents, AMaxRunEndsOnItsFullDriveQuietly) {
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "terminal" : "piped");
    const std::string out = printed(on_terminal, max_run_to_full);
    EXPECT_EQ(out.find("Disk full"), std::string::npos) << out;
    EXPECT_EQ(out.find("Final available space"), std::string::npos) << out;
    EXPECT_EQ(out.find("Total size to write"), std::string::npos) << out;
    EXPECT_EQ(out.find("Safe available"), std::string::npos) << out;
    EXPECT_EQ(out.find("Checking space"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "[D] Total:"), 1u) << out;
    EXPECT_NE(
        out.find("[T] Target filesystem: /m\n  [D] Total: 2.00 GB, used: 0.00 GB, available: 2.00 GB\n"
                 "\n[S] MAX mode: using 98% of available space (1.96 GB), then on until the drive is full\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("[OK] Drive full after 0.00 GB: a MAX run ends here\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-> Remaining space: 0.00 GB\n"), std::string::npos) << out;
  }
}

// A drive full before its time is said in full, once its meaning is known.
TEST(ConsoleWriteEvents, AFullDriveBeforeItsTimeIsSaid) {
  const std::string out = printed(false, [](ConsoleWriteEvents& c) {
    c.planned(3 << 20);
    c.file_started(1, "/m/t_1.dat", 3 << 20);
    c.disk_full(1 << 20);
    c.final_free_space(0);
    c.file_written(16);
    c.file_closed();
    c.full_at_file(1, 1 << 20);
  });
  EXPECT_TRUE(
      out.ends_with("\n[SKULL] Disk full while writing! (at 1.0 MiB)\n"
                    "  -> Final available space: 0.0 MiB\n"
                    "\n[SKULL] DISK FULL while writing file 1\n"
                    "  -> Written so far: 0.00 GB\n"))
      << out;
}

// On a terminal a file is one line, its name: its size, time and rate are the
// progress line's, which goes when the file ends. Piped, every line stays.
TEST(ConsoleWriteEvents, OneLineAFileOnATerminal) {
  const auto one_file = [](ConsoleWriteEvents& c) {
    c.planned(1 << 20);
    c.file_started(1, "/m/t_1.dat", 1 << 20);
    c.file_writing({1, 1, 16, 1 << 20, 0, {}});
    c.write_progress(16, 1 << 20);
    c.file_written(16);
    c.file_closed();
    c.file_created(2.0, 1 << 20);
    c.run_progress(1 << 20, 1 << 30);
  };
  Screen screen;
  const std::string terminal = printed(true, one_file, &screen);
  EXPECT_EQ(terminal, "\nTotal size to write: 0.00 GB\nCreating file 1: /m/t_1.dat\n");
  EXPECT_TRUE(screen.written.ends_with("\r\x1b[J")) << "the progress line and its phase line are cleared";

  const std::string piped = printed(false, one_file);
  EXPECT_EQ(piped,
            "\nTotal size to write: 0.00 GB\n"
            "\nCreating file 1: /m/t_1.dat\n"
            "File size: 1.00 MiB (0.00 GB)\n"
            "Created in: 2.0 seconds (0.5 MiB/s)\n"
            "  [C] Progress: 0.0 GB written, 1.1 GB remaining\n");
}

}  // namespace
}  // namespace capsleuth
