/*
 * Checks find_test_files against real directories: which paths it returns, in what order and where
 * it stops.
 */
#include "verify/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace capsleuth {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FindTestFiles, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // regular files to create
    std::vector<std::string> dirs;   // directories to create
    std::vector<std::string> expected;
  };
  // Files are created in the order listed; the second case scrambles it to show that the result
  // follows the numbers, not the order of creation.
  const std::vector<Case> cases = {
      {"numbered", {"test_1.bin", "test_2.bin"}, {}, {"test_1.bin", "test_2.bin"}},
      {"path itself first",
       {"test_2.bin", "test.bin", "test_1.bin"},
       {},
       {"test.bin", "test_1.bin", "test_2.bin"}},
      {"stops at a gap", {"test_1.bin", "test_3.bin"}, {}, {"test_1.bin"}},
      {"path is a directory", {"test_1.bin"}, {"test.bin"}, {"test_1.bin"}},
      {"numbered directory stops the walk", {"test.bin", "test_2.bin"}, {"test_1.bin"}, {"test.bin"}},
      {"nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so files of one cannot fill a gap in the next.
    TempDir dir;
    for (const std::string& f : c.files) write_file(dir / f, "x");
    for (const std::string& d : c.dirs) ASSERT_EQ(::mkdir((dir / d).c_str(), 0777), 0);
    std::vector<std::string> expected;
    for (const std::string& f : c.expected) expected.push_back(dir / f);
    EXPECT_EQ(find_test_files(dir / "test.bin"), expected);
  }
}

TEST(FindTestFiles, FollowsLinks) {
  TempDir dir;
  write_file(dir / "target", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "t_1.dat").c_str()), 0);
  // The dangling link makes stat fail, so the walk ends at 2 and t_3.dat is not reached, though it
  // is a regular file.
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "t_2.dat").c_str()), 0);
  write_file(dir / "t_3.dat", "x");
  EXPECT_EQ(find_test_files(dir / "t.dat"), std::vector<std::string>{dir / "t_1.dat"});
}

}  // namespace
}  // namespace capsleuth
