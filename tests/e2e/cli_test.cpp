// The command line and the driver's own lines, through the real binary. Runs
// stop before any phase writes (bad size, bad margin) or use --verify-only on
// an empty directory; the few that write put 1 MiB on a small tmpfs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace capsleuth::testing {
namespace {

const std::string BANNER_TAIL =
    "USB storage tester for Linux with fraud detection\n"
    "Capsleuth developers\n"
    "\n";
const std::string ASCII_BANNER = "Capsleuth v1.21\n" + BANNER_TAIL;
const std::string STYLED_NAME = "\x1b[1;36mCapsleuth v1.21\x1b[0m\n";

TEST(Cli, HelpAndVersionOnStdout) {
  for (const char* flag : {"-h", "--help"}) {
    const RunResult r = run_capsleuth({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: capsleuth [OPTIONS] FILE_PATH [SIZE]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Safety margin percentage for MAX mode's plan (1-100%, default: 98%)"),
              std::string::npos);
  }
  for (const char* flag : {"-V", "--version"}) {
    const RunResult r = run_capsleuth({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Capsleuth 1.21\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UsageErrorsOnStderrWithStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--unknown"},
           {"t.dat", "4G", "third"},
           {"-m"},
           {"-m", "abc"},
           {"-m", "0x62"},
           {"--force=1"},
           // Without a FILE_PATH a run would fill the current directory's disk.
           {},
           {""},
           {"-s"},
           // A verification writes nothing: write options are no options for it.
           {"/m", "4G", "-v"},
           {"/m", "-v", "-f"},
           {"/m", "-v", "-q"},
           {"/m", "-vs"}}) {
    const RunResult r = run_capsleuth(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: capsleuth [OPTIONS] FILE_PATH [SIZE]\n"), std::string::npos) << r.err;
  }
}

// A device name that does not exist is a mistyped device or a drive not
// plugged in: said so, never taken for a test file's path.
TEST(Cli, AMissingDeviceIsNoTestPath) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"/dev/capsleuth-no-such-disk"},
                                                                {"/dev/capsleuth-no-such-disk", "1G"}}) {
    const RunResult r = run_capsleuth(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: /dev/capsleuth-no-such-disk: no such device; is the drive plugged in? lsblk lists the "
              "drives and their mount points\n");
  }
}

TEST(Cli, InvalidSizeOrMarginStopsTheRun) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string margin_error = "Error: Safety margin must be between 1 and 100%\n";
  for (const Case& c :
       std::vector<Case>{{{dir / "t.dat", "GB"},
                          ASCII_BANNER,
                          "Error: Invalid size format: GB\nValid formats: 4G, 2M, 1T or MAX\n"},
                         {{dir / "t.dat", "16777216T"},
                          ASCII_BANNER,
                          "Error: Invalid size format: 16777216T\nValid formats: 4G, 2M, 1T or MAX\n"},
                         {{dir / "t.dat", "-m", "0.5"}, "", margin_error},
                         {{dir / "t.dat", "-m", "100.5"}, "", margin_error},
                         {{dir / "t.dat", "-m", "nan", "G"}, "", margin_error}}) {
    const RunResult r = run_capsleuth(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

struct TerminalCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::vector<std::string> args;
  bool stdout_tty;
  std::string banner;  // the first line and the rest of the banner
};

class Terminal : public ::testing::TestWithParam<TerminalCase> {};

// An invalid size ends the run right after the banner, whatever the style.
TEST_P(Terminal, BannerStyle) {
  const TerminalCase& c = GetParam();
  RunOptions o;
  o.args = c.args;
  o.args.push_back("not-a-size");
  o.env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}};
  o.env.insert(o.env.end(), c.env.begin(), c.env.end());
  o.stdout_tty = c.stdout_tty;
  const RunResult r = run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.banner);
  EXPECT_EQ(r.err, "Error: Invalid size format: not-a-size\nValid formats: 4G, 2M, 1T or MAX\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Terminal,
    ::testing::Values(
        TerminalCase{"ColourOnATerminal", {}, {"t.dat"}, true, STYLED_NAME + BANNER_TAIL},
        TerminalCase{"NoColorVariable", {{"NO_COLOR", "1"}}, {"t.dat"}, true, ASCII_BANNER},
        TerminalCase{"ClicolorForceBeatsNoColor",
                     {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}},
                     {"t.dat"},
                     true,
                     STYLED_NAME + BANNER_TAIL},
        TerminalCase{"ClicolorZero", {{"CLICOLOR", "0"}}, {"t.dat"}, true, ASCII_BANNER},
        TerminalCase{"NoColorOption", {{"CLICOLOR_FORCE", "1"}}, {"--no-color", "t.dat"}, true, ASCII_BANNER},
        TerminalCase{"AsciiOnlyOption", {{"CLICOLOR_FORCE", "1"}}, {"-a", "t.dat"}, true, ASCII_BANNER},
        TerminalCase{"RedirectedEvenWhenForced", {{"CLICOLOR_FORCE", "1"}}, {"t.dat"}, false, ASCII_BANNER}),
    [](const auto& info) { return std::string(info.param.name); });

// A run past the banner with colours off, on a terminal and redirected: the
// driver's lines and whatever the verification prints (it finds no test file
// in an empty directory) hold no escape byte. As root it runs as nobody, which
// keeps the page-cache flush out of the test.
TEST(Cli, NoEscapesWithoutColours) {
  TempDir dir;
  struct Case {
    std::pair<std::string, std::optional<std::string>> env;
    bool stdout_tty;
  };
  for (const Case& c : {Case{{"NO_COLOR", "1"}, true}, Case{{"CLICOLOR_FORCE", "1"}, false}}) {
    RunOptions o;
    o.args = {dir / "t.dat", "-v"};
    o.env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}, c.env};
    o.stdout_tty = c.stdout_tty;
    if (is_root()) o.uid = 65534;
    o.timeout = std::chrono::seconds(60);
    const RunResult r = run(o);
    EXPECT_EQ(r.out.rfind(ASCII_BANNER + "Press Ctrl+C at any time to interrupt...\n\n", 0), 0U) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1) << "no test file to verify";
    EXPECT_EQ(r.err.rfind("Error: Verification failed: ", 0), 0U) << r.err;
  }
}

struct StreamsCase {
  const char* name;
  std::vector<std::string> options;
  std::pair<std::string, std::optional<std::string>> env;
  bool stdout_tty;
  bool stderr_tty;
  bool styled;       // emoji forms
  bool colours;      // escape sequences in the messages
  const char* rule;  // the ruler character of the write summary
  const char* bar;   // how the bar starts ("" for no bar at all)
};

class Streams : public ::testing::TestWithParam<StreamsCase> {};

// A one-batch write (1 MiB, no verification) with the streams on terminals or
// pipes: the form of the messages, the summary's ruler and the progress bar.
TEST_P(Streams, MessagesRulerAndBar) {
  const StreamsCase& c = GetParam();
  CAPSLEUTH_TMPFS(dir, 8 << 20);
  RunOptions o;
  o.args = c.options;
  o.args.insert(o.args.end(), {dir / "t.dat", "1M", "--skip-verify"});
  o.env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}, c.env};
  o.stdout_tty = c.stdout_tty;
  o.stderr_tty = c.stderr_tty;
  const RunResult r = run(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With both streams on one terminal the bar is in `out`; the bar's own
  // clearing and cursor moves are cursor control, not colour.
  const std::string& bar_stream = c.stdout_tty ? r.out : r.err;
  std::string messages = r.out;
  for (const std::string control : {"\x1b[K", "\x1b[J", "\x1b[1A"})
    for (std::size_t at; (at = messages.find(control)) != std::string::npos;)
      messages.erase(at, control.size());
  EXPECT_EQ(messages.find('\x1b') != std::string::npos, c.colours) << messages;
  EXPECT_EQ(r.out.find("[OK] 1 file(s) deleted\n") == std::string::npos, c.styled) << r.out;
  EXPECT_NE(r.out.find("1 file(s) created/partially written\n"), std::string::npos) << r.out;
  std::string rule;
  for (int k = 0; k < 60; ++k) rule += c.rule;
  EXPECT_NE(r.out.find(rule), std::string::npos) << r.out;
  if (*c.bar) {
    const std::size_t drawn = bar_stream.rfind(std::string("\r\x1b[K") + c.bar);
    ASSERT_NE(drawn, std::string::npos) << bar_stream;
    // The file's bar and its phase line go from the screen once the file is written.
    EXPECT_NE(bar_stream.find("\r\x1b[J", drawn), std::string::npos) << bar_stream;
    EXPECT_EQ(r.out.find("File size:"), std::string::npos) << "one line a file on a terminal";
  } else {
    EXPECT_EQ(r.err, "");
  }
  if (c.stdout_tty != c.stderr_tty) {
    EXPECT_EQ(r.out.find("[00:00:00]"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Streams,
    ::testing::Values(
        StreamsCase{
            "Terminal", {}, {"CLICOLOR", "1"}, true, true, true, true, "─", "\x1b[32m⠁\x1b[0m [00:00:00] ["},
        StreamsCase{"NoColorVariable", {}, {"NO_COLOR", ""}, true, true, true, false, "─", "⠁ [00:00:00] ["},
        StreamsCase{"NoColorOption",
                    {"--no-color"},
                    {"CLICOLOR_FORCE", "1"},
                    true,
                    true,
                    false,
                    false,
                    "─",
                    "[00:00:00] ["},
        StreamsCase{"AsciiOnly", {"-a"}, {"CLICOLOR", "1"}, true, true, false, false, "=", "[00:00:00] ["},
        StreamsCase{
            "StdoutToAPipe", {}, {"CLICOLOR_FORCE", "1"}, false, true, false, false, "─", "[00:00:00] ["},
        StreamsCase{"StderrToAPipe", {}, {"CLICOLOR", "1"}, true, false, true, true, "─", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a file test that fills the drive says what MAX does, and what it says is true.
TEST(Cli, TheBannerSpeaksOfMaxOnlyInAMaxRun) {
  CAPSLEUTH_TMPFS(dir, 8 << 20);
  const std::string max_line = "MAX mode fills the drive until it takes no more\n";
  const RunResult max = run_capsleuth({dir / "t.dat", "--skip-verify", "--no-color"});
  EXPECT_EQ(max.status, 0) << max.err;
  EXPECT_TRUE(max.out.starts_with("Capsleuth v1.21\nUSB storage tester for Linux with fraud detection\n" +
                                  max_line + "Capsleuth developers\n"))
      << max.out;
  EXPECT_NE(max.out.find("[OK] Drive full after 0.01 GB: a MAX run ends here\n"), std::string::npos)
      << max.out;
  const RunResult sized = run_capsleuth({dir / "t.dat", "1M", "--skip-verify", "--no-color"});
  EXPECT_EQ(sized.status, 0) << sized.err;
  EXPECT_TRUE(sized.out.starts_with(ASCII_BANNER)) << sized.out;
  const RunResult verify = run_capsleuth({dir / "t.dat", "-v", "--no-color"});
  EXPECT_TRUE(verify.out.starts_with(ASCII_BANNER)) << verify.out;
}

// A background job of a script starts with SIGINT ignored: it stays ignored
// and the run goes on as usual.
TEST(Cli, SigintIgnoredAtTheStartStaysIgnored) {
  CAPSLEUTH_TMPFS(dir, 8 << 20);
  RunOptions o;
  o.args = {dir / "t.dat", "1M", "--no-color"};
  o.ignore_sigint = true;
  o.interrupt_after = "Verifying file 1/1";
  const RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(ASCII_BANNER));
  EXPECT_EQ(r.out.find("Interrupt signal received"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nTest completed successfully\n")) << r.out;
  EXPECT_FALSE(file_exists(dir / "t_1.dat"));
}

// The options a help text lists: the first word of each option line, split at commas.
std::set<std::string> help_options(const std::string& help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    std::istringstream names(first);
    for (std::string name; std::getline(names, name, ',');) options.insert(name);
  }
  return options;
}

// The manual page as plain text: font macros and escapes gone, one line.
std::string man_text(const std::string& page) {
  std::string text;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".\\\"")) continue;  // a comment
    if (line.starts_with(".")) {
      const std::size_t blank = line.find(' ');
      line = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    text += line + " ";
  }
  for (const std::string escape : {"\\-", "\\ ", "\\&", "\\fI", "\\fR", "\\fB", "\""}) {
    const std::string plain = escape == "\\-" ? "-" : escape == "\\ " ? " " : "";
    for (std::size_t at; (at = text.find(escape)) != std::string::npos;)
      text.replace(at, escape.size(), plain);
  }
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The manual page's exit statuses: the numbers under ".SH EXIT STATUS".
std::set<std::string> man_statuses(const std::string& page) {
  std::set<std::string> statuses;
  const std::size_t start = page.find(".SH EXIT STATUS");
  const std::string section = page.substr(start, page.find(".SH ", start + 1) - start);
  const std::regex status(".TP\n.B ([0-9]+)\n");
  for (std::sregex_iterator m(section.begin(), section.end(), status), end; m != end; ++m)
    statuses.insert((*m)[1]);
  return statuses;
}

// What MAX does, said the same way by the help, the README and the manual page.
TEST(Cli, MaxMeansTheSameEverywhere) {
  const std::regex max_phrase("MAX`? (to fill|fills) the drive until it takes no more");
  const RunResult help = run_capsleuth({"--help"});
  const std::string readme = read_file(std::string(CAPSLEUTH_SOURCE_DIR) + "/README.md");
  const std::string page = man_text(read_file(std::string(CAPSLEUTH_SOURCE_DIR) + "/doc/capsleuth.1"));
  EXPECT_TRUE(std::regex_search(std::regex_replace(help.out, std::regex("\\s+"), " "), max_phrase))
      << help.out;
  EXPECT_TRUE(std::regex_search(readme, max_phrase));
  EXPECT_TRUE(std::regex_search(page, max_phrase)) << page;
  for (const std::string& text : {help.out, readme, page})
    EXPECT_EQ(text.find("the free space less the safety margin"), std::string::npos) << "MAX fills the drive";
}

// The README says what the binary does: its option table names the options
// --help lists, and its exit-status table, like the manual page's, the
// statuses --help lists.
TEST(Cli, ReadmeTablesMatchTheHelp) {
  const std::string readme = read_file(std::string(CAPSLEUTH_SOURCE_DIR) + "/README.md");
  const RunResult help = run_capsleuth({"--help"});
  ASSERT_EQ(help.status, 0);

  std::set<std::string> readme_options;
  std::set<std::string> readme_statuses;
  const std::regex option("`(-{1,2}[a-zA-Z][a-zA-Z-]*)`");
  const std::regex status_row("^\\| ([0-9]+) \\|");
  std::istringstream lines(readme);
  bool in_statuses = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) in_statuses = line == "### Exit status";
    if (line.starts_with("| `-")) {
      const std::string first_cell = line.substr(0, line.find(" | "));
      for (std::sregex_iterator m(first_cell.begin(), first_cell.end(), option), end; m != end; ++m)
        readme_options.insert((*m)[1]);
    }
    std::smatch m;
    if (in_statuses && std::regex_search(line, m, status_row)) readme_statuses.insert(m[1]);
  }
  EXPECT_EQ(readme_options, help_options(help.out));

  std::set<std::string> help_statuses;
  const std::string listed = help.out.substr(help.out.find("Exit status:"));
  const std::regex help_status("\n  ([0-9]+) ");
  for (std::sregex_iterator m(listed.begin(), listed.end(), help_status), end; m != end; ++m)
    help_statuses.insert((*m)[1]);
  EXPECT_EQ(readme_statuses, help_statuses);
  EXPECT_EQ(man_statuses(read_file(std::string(CAPSLEUTH_SOURCE_DIR) + "/doc/capsleuth.1")), help_statuses);
  EXPECT_EQ(help_statuses, (std::set<std::string>{"0", "1", "2", "3", "101", "130"}));
}

}  // namespace
}  // namespace capsleuth::testing
