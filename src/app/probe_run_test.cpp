/*
 * Feeds hand-built endings to end_probe_run and checks that the returned status, the JSON and the
 * console text agree. Each ending goes through end(), which gives the run a JSON file in a
 * temporary directory, captures what is printed and parses the file back. The status is compared
 * twice with one expected value, so a document that disagrees with the process fails the test.
 */
#include "app/probe_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/driver.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::TempDir;

struct Ended {
  int status = -1;
  nlohmann::json json;
  testing::Captured console;
};

// Ends a run the way run_probe does, its JSON into a file.
Ended end(const ProbeEnding& ending) {
  TempDir dir;
  const std::string path = dir / "probe.json";
  ResultsOutput output;
  output.json = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  output.json_name = path;
  BlockTarget target;
  target.path = "/dev/sdz";
  Ended e;
  // capture returns the console text, so the status leaves the lambda by reference.
  e.console = capture([&] { e.status = end_probe_run(ending, target, output, OutputStyle{}); });
  // Parsing throws on an empty or cut-off document, which fails the test.
  e.json = nlohmann::json::parse(testing::read_file(path));
  return e;
}

ProbeOutcome genuine() {
  ProbeOutcome o;
  // 96 << 20 is 100663296 bytes, so real_sectors comes to 196608 at 512 bytes each.
  o.claimed_bytes = o.real_bytes = 96 << 20;
  o.real_sectors = (96 << 20) / 512;
  o.sector_size = 512;
  o.exact = true;
  return o;
}

// The JSON says what the process exits with in every ending: a genuine
// drive that could not be restored fails the run, and its document says so.
TEST(ProbeRunEnd, JsonHoldsTheStatusTheProcessExitsWith) {
  ProbeOutcome locked;
  locked.status = ProbeStatus::WriteProtected;
  locked.claimed_bytes = 96 << 20;
  locked.sector_size = 512;
  struct Case {
    const char* name;
    ProbeEnding ending;
    int status;
    const char* last_line;
  };
  const Case cases[] = {
      {"genuine, restored",
       {.outcome = genuine(), .journal = JournalEnd::Restored},
       EXIT_GENUINE,
       "Test completed successfully"},
      {"genuine, not restored",
       {.outcome = genuine(),
        .journal = JournalEnd::Kept,
        .journal_path = "/var/lib/capsleuth/j",
        .restore_error = make_error(ErrorKind::InvalidData, "1 of 3 saved range(s) did not come back")},
       EXIT_FAILED,
       "Test failed - the drive was not restored"},
      {"write-protected",
       {.outcome = locked},
       EXIT_FAILED,
       "Test ended: the drive is write-protected - no verdict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended e = end(c.ending);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.json["exit_status"], c.status);
    // The newline is part of the match: anything printed to stdout after this line fails the case.
    EXPECT_TRUE(e.console.out.ends_with(std::string(c.last_line) + "\n")) << e.console.out;
  }
}

TEST(ProbeRunEnd, WriteProtectedSaysSoLast) {
  ProbeOutcome locked;
  locked.status = ProbeStatus::WriteProtected;
  const Ended e = end({.outcome = locked});
  EXPECT_EQ(e.json["status"], "write_protected");
  // Compares the whole of stderr, so an extra warning or a second error line fails too.
  EXPECT_EQ(e.console.err,
            "Error: the drive is write-protected: it takes no writes, so it cannot be probed "
            "[ReadOnlyFilesystem]\n");
}

}  // namespace
}  // namespace capsleuth
