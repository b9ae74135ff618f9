// The results for scripts: the JSON document of each outcome, checked against
// its schema (doc/results.schema.json) and against the text report of the
// same run, and the speed plot parsed as XML.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakedrive_mount.h"
#include "support/process.h"
#include "support/report_figures.h"
#include "support/schema_check.h"

namespace {

using namespace std::chrono_literals;
using capsleuth::testing::count_text;
using capsleuth::testing::expect_lines;
using capsleuth::testing::fixed;
using capsleuth::testing::read_file;
using capsleuth::testing::RunOptions;
using capsleuth::testing::RunResult;
using capsleuth::testing::TempDir;
using nlohmann::json;

// The validator's verdict on a results file: "" when valid, else its findings.
std::string schema_findings(const std::string& results) {
  return capsleuth::testing::schema_findings(capsleuth::testing::results_schema(), results);
}

#define REQUIRE_VALIDATOR() CAPSLEUTH_REQUIRE_VALIDATOR()

// The number after `label` in `line`, as printed.
double number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The line that starts with `prefix`, without its newline; "" when none.
std::string line_starting(const std::string& out, const std::string& prefix) {
  const std::string text = "\n" + out;
  const std::size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The summary line of a phase agrees with the phase in the results (to the
// digits the line prints).
void expect_phase_line(const std::string& out, const json& phase, const std::string& name) {
  const std::string line = line_starting(out, name + ": ");
  ASSERT_FALSE(line.empty()) << "no " << name << " line in:\n" << out;
  EXPECT_EQ(line.substr(0, line.find(" GB in ")), name + ": " + fixed(phase["bytes"].get<double>() / 1e9, 2));
  EXPECT_NEAR(number_after(line, " GB in "), phase["seconds"].get<double>(), 0.051) << line;
  EXPECT_NEAR(number_after(line, " s, "), phase["average_mib_per_s"].get<double>(), 0.051) << line;
  if (phase["slowest"].is_null()) {
    EXPECT_EQ(line.find("slowest"), std::string::npos) << line;
  } else {
    EXPECT_NEAR(number_after(line, "slowest 64 MiB at "), phase["slowest"]["mib_per_s"].get<double>(), 0.051);
    EXPECT_EQ(line.substr(line.rfind(" at ") + 4),
              fixed(phase["slowest"]["position"].get<double>() / 1e9, 2) + " GB");
  }
  std::uint64_t bytes = 0;
  for (const json& sample : phase["profile"]["samples"]) {
    EXPECT_EQ(sample[0].get<std::uint64_t>(), bytes) << "samples follow each other";
    bytes += sample[1].get<std::uint64_t>();
  }
  EXPECT_EQ(bytes, phase["bytes"].get<std::uint64_t>());
}

// The verdict in the results agrees with the report's figures.
void expect_verdict_lines(const std::string& out, const json& verdict) {
  const auto blocks = [&verdict](const char* key) { return verdict[key].get<std::uint64_t>(); };
  expect_lines(out, {
                        "   -> Blocks written: " + count_text(blocks("total_blocks")),
                        "   -> Unique blocks found: " + count_text(blocks("unique_blocks")),
                        "   -> Duplicate blocks: " + count_text(blocks("duplicate_blocks")),
                        "   -> Survival rate: " + fixed(verdict["survival_rate"].get<double>(), 4) + "%",
                    });
  const json& integrity = verdict["integrity"];
  ASSERT_TRUE(integrity.is_object());
  // A drive that kept every block has no DATA INTEGRITY section: the statistics say it.
  if (out.find("\nDATA INTEGRITY:\n") == std::string::npos) {
    EXPECT_EQ(integrity["intact"].get<std::uint64_t>(), blocks("total_blocks"));
  } else {
    EXPECT_TRUE(line_starting(out, "   -> Intact: ")
                    .starts_with("   -> Intact: " + std::to_string(integrity["intact"].get<std::uint64_t>()) +
                                 " blocks"));
  }
  if (!verdict["estimated_real_capacity"].is_null()) {
    EXPECT_NE(out.find(fixed(verdict["estimated_real_capacity"].get<double>() / 1e9, 2) + " GB"),
              std::string::npos);
  }
}

// The plot of the run: well-formed, with a series for each phase that has samples.
void expect_plot(const std::string& path, const json& results) {
  tinyxml2::XMLDocument svg;
  ASSERT_EQ(svg.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << svg.ErrorStr();
  const tinyxml2::XMLElement* root = svg.RootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->Name(), "svg");
  EXPECT_STREQ(root->Attribute("xmlns"), "http://www.w3.org/2000/svg");
  std::vector<std::string> ids;
  std::vector<const tinyxml2::XMLElement*> stack{root};
  while (!stack.empty()) {
    const tinyxml2::XMLElement* e = stack.back();
    stack.pop_back();
    if (const char* id = e->Attribute("id")) ids.emplace_back(id);
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
      stack.push_back(c);
  }
  const auto has = [&ids](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& [phase, id] : {std::pair{"write", "write-speed"}, std::pair{"read", "read-speed"}}) {
    const json& p = results["phases"][phase];
    EXPECT_EQ(has(id), p.is_object() && !p["profile"]["samples"].empty()) << id;
  }
  const json& verdict = results["verdict"];
  const bool boundary = verdict.is_object() && (!verdict["estimated_real_capacity"].is_null() ||
                                                !verdict["first_duplicate_at"].is_null());
  EXPECT_EQ(has("real-capacity"), boundary);
  // The read-back is shaded by the classes the verdict counted, and by no other.
  if (!verdict.is_object() || !verdict.contains("integrity")) return;
  const json& counts = verdict["integrity"];
  const auto count = [&counts](std::initializer_list<const char*> names) {
    std::uint64_t sum = 0;
    for (const char* name : names) sum += counts[name].get<std::uint64_t>();
    return sum;
  };
  for (const auto& [kind, blocks] :
       {std::pair{"intact", count({"intact"})}, std::pair{"copy", count({"copies"})},
        std::pair{"blank", count({"blank"})}, std::pair{"changed", count({"corrupted", "foreign"})},
        std::pair{"unreadable", count({"unreadable"})},
        std::pair{"not-written", count({"refused", "unwritten"})}})
    EXPECT_EQ(has(std::string("shade-") + kind), blocks > 0) << kind;
}

struct OutcomeCase {
  std::string name;
  std::string drive;  // fakedrive options; empty: a directory under /tmp
  std::vector<std::string> args;
  std::string interrupt_after;      // SIGINT once stdout holds this
  std::uint64_t interrupt_bytes{};  // and the drive's files this many bytes
  std::string outcome;
  int status;
  std::optional<std::string> level;  // of a verdict
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Results : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Results, DocumentOfTheOutcome) {
  const OutcomeCase& c = GetParam();
  REQUIRE_VALIDATOR();
  std::unique_ptr<fakedrive::testing::FakeMount> fake;
  std::optional<capsleuth::testing::TmpfsMount> plain;
  std::string target;
  if (c.drive.empty()) {
    CAPSLEUTH_TMPFS(memory, 256 << 20);
    (void)memory;
    plain.emplace(std::move(*memory_mount));
    target = plain->path();
  } else {
    FAKEDRIVE_MOUNT(drive, c.drive);
    (void)drive;
    fake = std::move(drive_mount);
    target = fake->path();
  }
  TempDir results_dir;
  const std::string results_path = results_dir / "results.json";
  const std::string plot_path = results_dir / "profile.svg";
  RunOptions options;
  options.args = {target};
  options.args.insert(options.args.end(), c.args.begin(), c.args.end());
  options.args.insert(options.args.end(), {"--json", results_path, "--plot", plot_path});
  bool sent = false;  // outlives the run that the watch below is called during
  if (c.interrupt_bytes > 0) {
    options.watch = [&c, &target, &sent](pid_t pid, const RunResult& so_far) {
      if (sent || so_far.out.find(c.interrupt_after) == std::string::npos) return;
      std::uint64_t bytes = 0;
      for (const std::string& name : capsleuth::testing::names_in(target))
        bytes += capsleuth::testing::file_size(target + "/" + name);
      if (bytes < c.interrupt_bytes) return;
      ::kill(pid, SIGINT);
      sent = true;
    };
  } else {
    options.interrupt_after = c.interrupt_after;
  }
  const RunResult r = capsleuth::testing::run(options);
  ASSERT_EQ(r.status, c.status) << r.out << r.err;

  EXPECT_EQ(schema_findings(results_path), "");
  const json results = json::parse(read_file(results_path));
  EXPECT_EQ(results["outcome"], c.outcome);
  EXPECT_EQ(results["exit_status"], r.status);
  std::vector<std::string> command_line = {capsleuth::testing::capsleuth_binary()};
  command_line.insert(command_line.end(), options.args.begin(), options.args.end());
  EXPECT_EQ(results["command_line"].get<std::vector<std::string>>(), command_line);
  EXPECT_EQ(results["target"]["directory"], target);
  EXPECT_FALSE(results["target"]["file_system"].is_null());
  EXPECT_FALSE(results["free_space_at_start"].is_null());

  const json& write = results["phases"]["write"];
  const json& read = results["phases"]["read"];
  if (write.is_object() && !c.interrupt_after.empty()) {
    expect_phase_line(r.out, write, "Write");
  } else if (write.is_object()) {
    expect_phase_line(r.out, write, "Write");
  }
  if (read.is_object() && results["verdict"].is_object()) expect_phase_line(r.out, read, "Read");

  if (c.level) {
    ASSERT_TRUE(results["verdict"].is_object());
    EXPECT_EQ(results["verdict"]["level"], *c.level);
    expect_verdict_lines(r.out, results["verdict"]);
  } else {
    EXPECT_TRUE(results["verdict"].is_null());
  }
  if (c.outcome == "genuine" || c.outcome == "written") {
    EXPECT_TRUE(results["error"].is_null());
  } else {
    // The error in the results is the one on the last line of stderr.
    const json& error = results["error"];
    ASSERT_TRUE(error.is_object());
    const std::string kind = error["kind"];
    const std::string tail =
        error["os_code"].is_null()
            ? " [" + kind + "]\n"
            : " [os error " + std::to_string(error["os_code"].get<int>()) + ", " + kind + "]\n";
    // After the phase that failed, if one did.
    std::string text = error["text"];
    if (const std::size_t os = text.find(" (os error "); os != std::string::npos) text.resize(os);
    EXPECT_TRUE(r.err.ends_with(text + tail)) << r.err;
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);  // from 0 when alone
    EXPECT_TRUE(last.starts_with("Error: ")) << r.err;
  }
  expect_plot(plot_path, results);

  // The files the document says are left are the ones on the drive.
  std::vector<std::string> left;
  for (const std::string& name : capsleuth::testing::names_in(target)) left.push_back(target + "/" + name);
  EXPECT_EQ(results["files_left"].get<std::vector<std::string>>(), left);
  // A loss proven while writing is where the text says it was.
  const json& early = results["early_loss_at"];
  const auto at = r.out.find("This drive has already lost data at ");
  EXPECT_EQ(early.is_null(), at == std::string::npos) << r.out;
  if (!early.is_null() && at != std::string::npos) {
    EXPECT_EQ(r.out.find(fixed(early.get<double>() / 1e9, 2) + " GB", at), at + 36) << r.out;
  }
  if (results["verdict"].is_object() && !results["verdict"]["estimated_real_capacity"].is_null()) {
    const double claimed = results["verdict"]["claimed_capacity"].get<double>() / 1e9;
    EXPECT_NE(r.out.find("Advertised vs Real: " + fixed(claimed, 1) + " GB vs "), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Results,
    ::testing::Values(
        OutcomeCase{"genuine", "", {"64M"}, "", 0, "genuine", 0, "genuine"},
        OutcomeCase{"written", "", {"64M", "--skip-verify"}, "", 0, "written", 0, std::nullopt},
        OutcomeCase{"files_kept", "", {"64M", "--keep-files"}, "", 0, "genuine", 0, "genuine"},
        OutcomeCase{"failed", "", {"--verify-only"}, "", 0, "failed", 1, std::nullopt},
        // Stopped while the first file is written (once 8 MiB of it are on
        // the drive), and before its first block.
        OutcomeCase{"interrupted",
                    "advertised=256M,write_rate=32M",
                    {},
                    "File size:",
                    8 << 20,
                    "interrupted",
                    1,
                    std::nullopt},
        OutcomeCase{"interrupted_at_once",
                    "advertised=256M,write_rate=32M",
                    {},
                    "File size:",
                    0,
                    "interrupted",
                    1,
                    std::nullopt},
        OutcomeCase{"fraud", "advertised=256M,real=64M,mode=wrap", {}, "", 0, "fraud", 1, "severe_fraud"},
        OutcomeCase{"suspicious", "advertised=128M,flip_every=64", {}, "", 0, "suspicious", 3, "suspicious"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// With --json -, standard output holds the document alone and the report goes to standard error.
TEST(ResultsOnStdout, DocumentAloneOnStdout) {
  REQUIRE_VALIDATOR();
  CAPSLEUTH_TMPFS(dir, 128 << 20);
  TempDir results_dir;
  const RunResult r = capsleuth::testing::run_capsleuth({dir.path(), "64M", "--json", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  capsleuth::testing::write_file(results_dir / "results.json", r.out);
  EXPECT_EQ(schema_findings(results_dir / "results.json"), "");
  const json results = json::parse(r.out);
  EXPECT_EQ(results["outcome"], "genuine");
  EXPECT_NE(r.err.find("\nTest completed successfully\n"), std::string::npos) << r.err;
  expect_phase_line(r.err, results["phases"]["read"], "Read");
}

// A results file that cannot be created ends the run before it tests anything.
TEST(ResultsOnStdout, UnwritableResultsFailTheRun) {
  TempDir dir;
  const std::string missing = dir / "no/such/dir/results.json";
  const RunResult r = capsleuth::testing::run_capsleuth({dir.path(), "64M", "--json", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: Failed to create " + missing +
                              ": No such file or directory [os error 2, NotFound]\n"))
      << r.err;
  EXPECT_EQ(r.out, "") << "nothing tested";
  EXPECT_TRUE(capsleuth::testing::names_in(dir.path()).empty());
}

// Results that cannot be written fail the run, and a success is then never
// claimed; "-" sends the plot to standard output; the phases end after they start.
TEST(ResultsOnStdout, ResultsThatCannotBeWrittenFailTheRun) {
  CAPSLEUTH_TMPFS(drive, 16 << 20);
  // A results file system with no room left: the file is created, its writing fails.
  CAPSLEUTH_TMPFS(room, 64 << 10);
  capsleuth::testing::write_file(room / "filler", std::string(64 << 10, 'x'));
  const std::string results_path = room / "r.json";
  const RunResult full = capsleuth::testing::run_capsleuth({drive.path(), "1M", "--json", results_path});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out.find("Test completed successfully"), std::string::npos) << full.out;
  EXPECT_TRUE(full.out.ends_with("\nThe results could not be written\n")) << full.out;
  EXPECT_TRUE(full.err.ends_with("Error: Failed to write " + results_path +
                                 ": No space left on device [os error 28, StorageFull]\n"))
      << full.err;

  TempDir cwd;
  RunOptions plot;
  plot.args = {drive.path(), "1M", "--plot", "-"};
  plot.cwd = cwd.path();
  const RunResult svg = capsleuth::testing::run(plot);
  EXPECT_EQ(svg.status, 0) << svg.err;
  EXPECT_TRUE(svg.out.starts_with("<?xml") || svg.out.starts_with("<svg")) << svg.out.substr(0, 200);
  EXPECT_TRUE(svg.err.ends_with("\nTest completed successfully\n")) << svg.err;
  EXPECT_TRUE(capsleuth::testing::names_in(cwd.path()).empty()) << "no file named -";

  TempDir results;
  const RunResult timed =
      capsleuth::testing::run_capsleuth({drive.path(), "1M", "--json", results / "r.json"});
  ASSERT_EQ(timed.status, 0);
  const json doc = json::parse(read_file(results / "r.json"));
  for (const char* phase : {"write", "read"}) {
    const std::string started = doc["phases"][phase]["started"];
    const std::string ended = doc["phases"][phase]["ended"];
    EXPECT_LE(started, ended) << phase;  // ISO 8601 in one zone: text order is time order
  }
}

// A results file is a regular file or a new one: never FILE_PATH, a test
// file of the run, the other results file, a link, a device, a FIFO, a socket
// or a directory. Refused as a usage error before anything is created,
// truncated or written.
TEST(ResultsOnStdout, ResultsPathsThatAreNoPlainFileAreRefused) {
  CAPSLEUTH_TMPFS(drive, 16 << 20);
  capsleuth::testing::write_file(drive / "t.dat", "the user's file");
  capsleuth::testing::write_file(drive / "t_2.dat", "another");
  TempDir other;
  capsleuth::testing::write_file(other / "kept.txt", "kept");
  ASSERT_EQ(::symlink((other / "kept.txt").c_str(), (other / "to-kept").c_str()), 0);
  ASSERT_EQ(::symlink((drive / "testfile_1.dat").c_str(), (other / "to-test-file").c_str()), 0);
  ASSERT_EQ(::symlink((other / "nowhere").c_str(), (other / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((other / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = other / "socket";
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{drive / "t.dat", "1M", "--json", drive / "t_2.dat"},
       "--json " + drive / "t_2.dat" + " is a file the test"},
      {{drive / "t.dat", "1M", "--plot", drive / "t_17.dat"},
       "--plot " + drive / "t_17.dat" + " is a file the test"},
      {{drive / "t.dat", "1M", "--json", drive / "t.dat"},
       "--json " + drive / "t.dat" + " is a file the test"},
      {{drive.path(), "1M", "--json", drive / "testfile_1.dat"}, "is a file the test itself uses"},
      {{drive.path(), "1M", "--json", drive / "r", "--plot", drive / "r"}, "--json and --plot both name"},
      {{drive.path(), "1M", "--json", "-", "--plot", "-"}, "--json and --plot both name -; give each"},
      {{drive.path(), "1M", "--json", other / "to-kept"}, "is a symbolic link; name the file itself"},
      {{drive.path(), "1M", "--plot", other / "to-test-file"}, "is a symbolic link"},
      {{drive.path(), "1M", "--json", other / "dangling"}, "is a symbolic link"},
      {{drive.path(), "1M", "--json", "/dev/null"}, "/dev/null is a character device, not a file"},
      {{drive.path(), "1M", "--json", other / "fifo"}, "is a FIFO, not a file"},
      {{drive.path(), "1M", "--plot", other.path()}, "is a directory"},
      {{drive.path(), "1M", "--json", other / "socket"}, "is a socket, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    const RunResult r = capsleuth::testing::run_capsleuth(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "refused before the banner";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(drive / "t.dat"), "the user's file");
  EXPECT_EQ(read_file(drive / "t_2.dat"), "another");
  EXPECT_EQ(capsleuth::testing::names_in(drive.path()), (std::vector<std::string>{"t.dat", "t_2.dat"}));
  EXPECT_EQ(read_file(other / "kept.txt"), "kept");
  EXPECT_EQ(capsleuth::testing::names_in(other.path()),
            (std::vector<std::string>{"dangling", "fifo", "kept.txt", "socket", "to-kept", "to-test-file"}));
}

}  // namespace

namespace {

// A directory whose name would retitle the window and clear the screen: the
// report shows the name escaped, on stdout and stderr alike, and the JSON
// keeps the bytes as JSON escapes.
TEST(ResultsOnStdout, ControlCharactersInNamesAreShownEscaped) {
  CAPSLEUTH_TMPFS(drive, 16 << 20);
  const std::string name = "t\x1b]0;pwned\x07\x1b[2Jdir";
  ASSERT_EQ(::mkdir((drive / name).c_str(), 0755), 0);
  TempDir results;
  const RunResult r = capsleuth::testing::run_capsleuth({drive / name, "1M", "--json", results / "r.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("t\\x1b]0;pwned\\x07\\x1b[2Jdir"), std::string::npos) << r.out;
  const std::string text = read_file(results / "r.json");
  EXPECT_NE(text.find("t\\u001b]0;pwned\\u0007\\u001b[2Jdir"), std::string::npos) << text;
  EXPECT_NE(json::parse(text)["target"]["file_path"].get<std::string>().find(name), std::string::npos);
}

}  // namespace
