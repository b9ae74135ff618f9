// parse_size on arbitrary bytes: never crashes, and what it accepts is the
// number its ASCII digits spell times one of the unit multipliers.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/size.h"

namespace {

bool is_max(std::string_view text) {
  if (text.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if ((text[i] | 0x20) != "max"[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = capsleuth::parse_size(text);
  if (is_max(text)) {
    if (result != 0u) __builtin_trap();
    return 0;
  }

  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) {
    if (result) __builtin_trap();  // no number, no size
    return 0;
  }
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    if (result) __builtin_trap();  // the number alone overflows
    return 0;
  }
  if (digits.size() == text.size() && result != number) __builtin_trap();  // bare bytes
  if (!result) return 0;

  bool matches = false;
  for (const int shift : {0, 10, 20, 30, 40}) {
    const std::uint64_t multiplier = std::uint64_t{1} << shift;
    if (number <= UINT64_MAX / multiplier && *result == number * multiplier) matches = true;
  }
  if (!matches) __builtin_trap();
  return 0;
}
