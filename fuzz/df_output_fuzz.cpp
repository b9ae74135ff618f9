// parse_df_output on arbitrary bytes: never crashes, and a figure it returns
// is the decimal number written on the output's second line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/df_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = capsleuth::parse_df_output(text);
  if (!result) return 0;

  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) __builtin_trap();  // a figure needs a second line
  const std::string_view line = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  std::string digits;
  for (char c : line)
    if (c >= '0' && c <= '9') digits += c;
  const std::string figure = std::to_string(*result);
  // Leading zeros aside, the line's digits are the figure's.
  const std::size_t nonzero = digits.find_first_not_of('0');
  const std::string significant = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
  if (significant != figure) __builtin_trap();
  return 0;
}
