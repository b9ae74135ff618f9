/*
 * Tests the free-space probe by path: the figures, the margin, the fall back to df and the text a
 * user sees. FakeOs supplies the statvfs answers and records which paths and programs were asked
 * for, while ConsoleWriteEvents turns the events into output that capture collects. Where df
 * itself matters, the real run_program is put back and PATH is pointed at a script or at a
 * directory without df.
 */
#include "device/free_space.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/text.h"
#include "core/units.h"
#include "device/fake_os.h"
#include "support/process.h"
#include "ui/write_console.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::FakeOs;
using testing::TempDir;

constexpr OutputStyle ASCII{};

// The probe with its figures on the console, in `style`.
Result<std::uint64_t> probe(std::string_view path, std::optional<double> margin, OutputStyle style,
                            const WriteOs& os) {
  // The console is made inside the call, so each probe prints from a fresh state.
  ConsoleWriteEvents console(style);
  return get_available_space(path, margin, console, os);
}

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// FakeOs reports 250000 available blocks of 4096 bytes, which is 1024000000 bytes free. Of these,
// 57 percent is 583680000; 150 and -5 are clamped to 100 and 0, and NaN counts as 0.
TEST(GetAvailableSpace, FiguresAndMargins) {
  struct Case {
    std::optional<double> margin;
    std::uint64_t result;
  };
  const Case cases[] = {
      {std::nullopt, 1024000000}, {98, 1003520000}, {57, 583680000},   {95.5, 977920000},
      {150, 1024000000},          {-5, 0},          {std::nan(""), 0},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    FakeOs fake;
    Result<std::uint64_t> result;
    const auto shown = capture([&] { result = probe(tmp.path(), c.margin, ASCII, fake.os()); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.result);
    // The margin's share is the MAX line's to show.
    EXPECT_EQ(shown.out, "-> Checking space on filesystem containing: " + canonical(tmp.path()) +
                             "\n"
                             "  [D] Total: 4.10 GB, used: 3.07 GB, available: 1.02 GB\n");
    // Exactly one query, with the resolved path, and no df as long as statvfs answers.
    EXPECT_EQ(fake.statvfs_paths, std::vector<std::string>{canonical(tmp.path())});
    EXPECT_TRUE(fake.runs.empty());
  }
}

TEST(GetAvailableSpace, StyledForms) {
  TempDir tmp;
  FakeOs fake;
  // The setting outlives the call, so it is switched off again before the checks.
  set_colors_enabled(true);
  const auto shown = capture([&] { (void)probe(tmp.path(), 98, {.styled = true}, fake.os()); });
  // Without figures statvfs fails with ENOENT, and the fake df fails as well, so this probe shows
  // both steps of the fall back.
  fake.figures.reset();
  const auto failed = capture([&] { (void)probe(tmp.path(), {}, {.styled = true}, fake.os()); });
  set_colors_enabled(false);
  const std::string dir = canonical(tmp.path());
  EXPECT_EQ(shown.out, "\x1b[2m→\x1b[0m Checking space on filesystem containing: " + dir +
                           "\n"
                           "  \x1b[36m📊\x1b[0m Total: 4.10 GB, used: 3.07 GB, available: 1.02 GB\n");
  EXPECT_EQ(failed.out, "\x1b[2m→\x1b[0m Checking space on filesystem containing: " + dir +
                            "\n"
                            "  \x1b[33m⚠️\x1b[0m statvfs failed: ENOENT: No such file or directory\n"
                            "  \x1b[33m→\x1b[0m Falling back to df command...\n");
}

// A stand-in `df` first on PATH for the life of the object.
class FakeDf {
 public:
  // The script first saves its arguments to a file, then runs the given lines, whose last exit
  // status becomes its own. The old PATH stays behind the new directory, so other programs are
  // still found.
  explicit FakeDf(const std::string& script) {
    const std::string df = dir_ / "df";
    testing::write_file(df, "#!/bin/sh\necho \"$@\" > '" + (dir_ / "args") + "'\n" + script);
    ::chmod(df.c_str(), 0755);
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
  }
  // The destructor's body runs before the members are destroyed, so PATH no longer names dir_ when
  // that goes.
  ~FakeDf() { ::setenv("PATH", saved_.c_str(), 1); }
  std::string args() const { return testing::read_file(dir_ / "args"); }

 private:
  TempDir dir_;
  std::string saved_;
};

TEST(GetAvailableSpace, FallsBackToDf) {
  struct Case {
    std::string script;
    std::optional<std::uint64_t> result;
  };
  // The figure may be padded, carry a plus sign or end in CRLF, and text on stderr does not
  // disturb it. A header alone, trailing words such as "12 GB", or a non-zero exit after a good
  // figure all count as no answer.
  const Case cases[] = {
      {"printf '     Avail\\n    1024000000\\n'", 1024000000},
      {"printf 'Avail\\r\\n+42\\r\\n'; echo oops >&2", 42},
      {"printf '     Avail\\n'", std::nullopt},
      {"printf 'Avail\\n  12 GB\\n'", std::nullopt},
      {"printf 'Avail\\n1024000000\\n'; exit 1", std::nullopt},
  };
  TempDir tmp;
  const std::string dir = canonical(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeDf df(c.script);
    FakeOs fake;
    fake.figures.reset();
    WriteOs os = fake.os();
    // Only statvfs stays faked; df is really started, so the script's exit status and streams are
    // handled as in a real run.
    os.run_program = real_os().run_program;
    Result<std::uint64_t> result;
    // The target names a file that does not exist, yet the directory holding it is what gets shown
    // and measured.
    const auto shown = capture([&] { result = probe(tmp / "t.dat", {}, ASCII, os); });
    std::string expected = "-> Checking space on filesystem containing: " + dir +
                           "\n"
                           "  [!] statvfs failed: ENOENT: No such file or directory\n"
                           "  -> Falling back to df command...\n";
    if (c.result) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.result);
      // The figure line appears only on success: 1024000000 bytes show as 1.02 GB and 42 bytes as
      // 0.00 GB.
      expected += "  [D] Available (df): " + format_fixed(bytes_to_gb(*c.result), 2) + " GB\n";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::Other);
      EXPECT_EQ(result.error().text, "Could not determine available space for " + dir);
    }
    EXPECT_EQ(shown.out, expected);
    // The script's echo joins its arguments with spaces, so this also shows that the directory
    // came last.
    EXPECT_EQ(df.args(), "-B1 --output=avail " + dir + "\n");
  }
}

TEST(GetAvailableSpace, DfThatCannotStart) {
  TempDir tmp;
  FakeOs fake;
  fake.figures.reset();
  WriteOs os = fake.os();
  os.run_program = real_os().run_program;
  const char* old = std::getenv("PATH");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", tmp.path().c_str(), 1);  // no df anywhere
  Result<std::uint64_t> result;
  capture([&] { result = probe(tmp.path(), {}, ASCII, os); });
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already back by now, since a failed ASSERT leaves the test at once.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Could not determine available space for " + canonical(tmp.path()));
}

// The run makes its directory only once the space check passed: until then
// the nearest existing ancestor stands in for it, and nothing is created.
TEST(GetAvailableSpace, MissingTargetIsMeasuredAtItsNearestAncestor) {
  TempDir tmp;
  FakeOs fake;
  Result<std::uint64_t> result;
  const auto shown = capture([&] { result = probe(tmp / "a/b/t.dat", {}, ASCII, fake.os()); });
  ASSERT_TRUE(result.has_value());
  // The user is shown the directory asked for, while the query below goes to its ancestor.
  EXPECT_TRUE(shown.out.starts_with("-> Checking space on filesystem containing: " + tmp / "a/b" + "\n"));
  EXPECT_EQ(fake.statvfs_paths, std::vector<std::string>{tmp.path()});
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));

  fake.figures.reset();  // statvfs: ENOENT, df: fails
  capture([&] { result = probe(tmp / "a/b/t.dat", {}, ASCII, fake.os()); });
  ASSERT_FALSE(result.has_value());
  // The error names the target too, although df was asked about the ancestor.
  EXPECT_EQ(result.error().text, "Could not determine available space for " + tmp / "a/b");
  EXPECT_EQ(fake.runs, (std::vector<std::vector<std::string>>{{"df", "-B1", "--output=avail", tmp.path()}}));
}

// The system gets the path byte for byte; only the text shown is made valid UTF-8.
TEST(GetAvailableSpace, NonUtf8DirectoryIsQueriedByteForByte) {
  TempDir tmp;
  // The byte 0xff never occurs in valid UTF-8.
  const std::string odd = tmp / "bad\xff";
  std::filesystem::create_directories(odd);
  FakeOs fake;
  // With statvfs failing, the same path must reach df unchanged as well.
  fake.figures.reset();
  const auto shown = capture([&] { (void)probe(odd, {}, ASCII, fake.os()); });
  EXPECT_EQ(fake.statvfs_paths, std::vector<std::string>{canonical(odd)});
  EXPECT_EQ(fake.runs,
            (std::vector<std::vector<std::string>>{{"df", "-B1", "--output=avail", canonical(odd)}}));
  // EF BF BD is U+FFFD, the replacement character, shown in place of the bad byte.
  EXPECT_NE(shown.out.find("bad\xEF\xBF\xBD\n"), std::string::npos);
}

}  // namespace
}  // namespace capsleuth
