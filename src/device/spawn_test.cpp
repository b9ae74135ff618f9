#include "device/spawn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace capsleuth {
namespace {

TEST(RunCollectingStdout, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'a\\nb'; echo noise >&2"}, "a\nb"},
      {{"sh", "-c", "read line || echo empty-stdin"}, "empty-stdin\n"},
      {{"sh", "-c", "echo partial; exit 3"}, std::nullopt},
      {{"sh", "-c", "kill -TERM $$"}, std::nullopt},
      {{"no-such-program-anywhere"}, std::nullopt},
      {{}, std::nullopt},
      // An argument with a NUL byte cannot be passed whole: the program must
      // not run with the part before it.
      {{"echo", std::string("/mnt\0/usb", 9)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(run_collecting_stdout(c.argv), c.out);
  }
}

}  // namespace
}  // namespace capsleuth
