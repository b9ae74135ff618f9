/*
 * Tests what the cache flush prints and which commands it asks for, using a fake system that
 * records commands instead of running them. The real bindings get a test of their own, with
 * harmless shell commands.
 */
#include "device/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"
#include "ui/style.h"
#include "ui/verify_console.h"

namespace capsleuth {
namespace {

using testing::capture;

// The flush with what it reports on the console, in `style`.
void clear(OutputStyle style, const CacheSystem& system) {
  ConsoleVerifyEvents console(style);
  clear_disk_cache(console, system);
}

// The argument lists passed to run_quietly, in call order.
struct Recorded {
  std::vector<std::vector<std::string>> runs;
};

// The lambda keeps a reference to `recorded`, which must outlive the returned system.
CacheSystem fake(bool root, Recorded& recorded) {
  return CacheSystem{
      .is_root = [root] { return root; },
      .run_quietly = [&recorded](const std::vector<std::string>& argv) { recorded.runs.push_back(argv); },
  };
}

TEST(ClearDiskCache, AsRoot) {
  Recorded recorded;
  const std::string out = capture([&] { clear(OutputStyle{}, fake(true, recorded)); }).out;
  EXPECT_EQ(out, "Clearing disk cache for accurate verification...\n");
  ASSERT_EQ(recorded.runs.size(), 1u);
  // The program and its argument are separate strings, as no shell splits them.
  EXPECT_EQ(recorded.runs[0], (std::vector<std::string>{"sysctl", "vm.drop_caches=3"}));
}

TEST(ClearDiskCache, AsRootOnFilesInMemoryDropsNothing) {
  Recorded recorded;
  ConsoleVerifyEvents console(OutputStyle{});
  const std::string out = capture([&] { clear_disk_cache(console, fake(true, recorded), true); }).out;
  EXPECT_EQ(out, "Clearing disk cache for accurate verification...\n");
  EXPECT_TRUE(recorded.runs.empty());
}

TEST(ClearDiskCache, AsOrdinaryUser) {
  Recorded recorded;
  const std::string out = capture([&] { clear(OutputStyle{}, fake(false, recorded)); }).out;
  EXPECT_EQ(out,
            "Clearing disk cache for accurate verification...\n"
            "Note: Running as non-root: the cached pages of each test file are dropped before it is read; "
            "only root "
            "can drop the whole page cache, which some file systems need\n");
  EXPECT_TRUE(recorded.runs.empty());
}

// The colour switch outlives the capture, so it is set back to false before the expectations and
// other tests see plain text again. Code 2 is dim, for the progress line, and 33 is yellow, for
// the note.
TEST(ClearDiskCache, StyledLines) {
  set_colors_enabled(true);
  Recorded recorded;
  const std::string root = capture([&] { clear(OutputStyle{.styled = true}, fake(true, recorded)); }).out;
  const std::string user = capture([&] { clear(OutputStyle{.styled = true}, fake(false, recorded)); }).out;
  set_colors_enabled(false);
  EXPECT_EQ(root, "\x1b[2mClearing disk cache for accurate verification...\x1b[0m\n");
  EXPECT_EQ(user,
            "\x1b[2mClearing disk cache for accurate verification...\x1b[0m\n"
            "\x1b[33mNote: Running as non-root: the cached pages of each test file are dropped before it is "
            "read; only root can drop the whole page cache, which some file systems need\x1b[0m\n");
}

// Covers a program that writes to both streams and exits with 3, and one that does not exist.
// Neither may print anything or throw.
TEST(RealCacheSystem, DiscardsOutputAndIgnoresFailures) {
  const CacheSystem system = real_cache_system();
  EXPECT_EQ(system.is_root(), ::geteuid() == 0);
  const testing::Captured captured = capture([&] {
    system.run_quietly({"sh", "-c", "echo to-stdout; echo to-stderr >&2; exit 3"});
    system.run_quietly({"capsleuth-no-such-program"});
  });
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "");
}

}  // namespace
}  // namespace capsleuth
