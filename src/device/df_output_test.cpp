/*
 * Runs the parser over a table of outputs, each paired with the figure expected or nullopt, and
 * prints the text of a row that fails.
 */
#include "device/df_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace capsleuth {
namespace {

// The header line's content does not matter: an empty one or invalid bytes still give the second
// line's figure. The 64-bit maximum is accepted and the next number up is refused.
TEST(ParseDfOutput, Table) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Avail\n1024000000\n", 1024000000},
      {"     Avail\n    1024000000\n", 1024000000},
      {"Avail\r\n\t+7 \r\n", 7},
      {"Avail\n0", 0},
      {"Avail\n18446744073709551615\n", std::numeric_limits<std::uint64_t>::max()},
      {"Avail\n18446744073709551616\n", std::nullopt},
      {"Avail\n99999999999999999999\n", std::nullopt},
      {"\xff\xfe\n5\nignored\n", 5},
      {"Avail\n\xE3\x80\x80 42\xC2\xA0\n", 42},
      {"Avail\n12\n34\n", 12},
      {"", std::nullopt},
      {"Avail", std::nullopt},
      {"Avail\n", std::nullopt},
      {"Avail\n\n", std::nullopt},
      {"Avail\n+\n", std::nullopt},
      {"Avail\n-1\n", std::nullopt},
      {"Avail\n1 2\n", std::nullopt},
      {"Avail\n0x10\n", std::nullopt},
      {"Avail\n1e3\n", std::nullopt},
      {"\n7\n", 7},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_df_output(text), expected) << text;
}

}  // namespace
}  // namespace capsleuth
