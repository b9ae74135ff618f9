/*
 * Turns a size argument into bytes. One pass splits the text into digits and everything else,
 * wherever they stand, lower-casing the letters; the digits are then multiplied by the unit the
 * rest spells. Number and product are both checked before they can wrap.
 */
#include "cli/size.h"

#include <string>

namespace capsleuth {

namespace {

// U+212A KELVIN SIGN, the one non-ASCII letter whose lower case ("k") is a unit.
constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";

bool is_max(std::string_view text) {
  if (text.size() != 3) return false;
  std::string upper;
  for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return upper == "MAX";
}

std::uint64_t unit_multiplier(std::string_view unit) {
  if (unit == "k" || unit == "kb") return 1ULL << 10;
  if (unit == "m" || unit == "mb") return 1ULL << 20;
  if (unit == "g" || unit == "gb") return 1ULL << 30;
  if (unit == "t" || unit == "tb") return 1ULL << 40;
  return 1;
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (is_max(text)) return 0;
  if (text.empty()) return std::nullopt;

  std::string digits;
  std::string unit;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 'A' && c <= 'Z') {
      unit += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      unit += 'k';
      i += KELVIN_SIGN.size() - 1;
    } else {
      unit += c;
    }
  }
  if (digits.empty()) return std::nullopt;

  std::uint64_t number = 0;
  for (char d : digits) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tested before multiplying, as a wrapped result could look valid: after 1844674407370955161 a
    // final 5 fits, a 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  const std::uint64_t multiplier = unit_multiplier(unit);
  // The multiplier is at least 1, so the division is defined; for "t" the limit is 16777215.
  if (number > UINT64_MAX / multiplier) return std::nullopt;
  return number * multiplier;
}

}  // namespace capsleuth
