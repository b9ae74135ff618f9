/*
 * Checks format_count on both sides of the unit thresholds, at zero and at the largest 64-bit
 * value.
 */
#include "ui/count.h"

#include <gtest/gtest.h>

namespace capsleuth {
namespace {

TEST(FormatCount, DecimalThousandsMillionsBillions) {
  const struct {
    std::uint64_t count;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0K"},
      {1500, "1.5K"},
      {999999, "1000.0K"},
      {1000000, "1.00M"},
      {1234567, "1.23M"},
      {999999999, "1000.00M"},
      {1000000000, "1.00B"},
      {2500000000, "2.50B"},
      {18446744073709551615u, "18446744073.71B"},
  };
  // The count is streamed into the failure text to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(format_count(c.count), c.text) << c.count;
}

}  // namespace
}  // namespace capsleuth
