#include "app/size.h"

#include <string>

#include "core/units.h"

namespace capsleuth {

namespace {

__extension__ using Wide = unsigned __int128;  // a GNU type: products of 64-bit values

// Fraction digits past this many cannot change a byte count below 2^64 by a
// whole byte's worth that matters here; they are read but left out.
constexpr std::size_t FRACTION_DIGITS = 26;

// U+212A KELVIN SIGN, the one non-ASCII letter whose lower case ("k") is a unit.
constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
  std::string lower;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      lower += 'k';
      i += KELVIN_SIGN.size() - 1;
    } else {
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return lower;
}

std::optional<std::uint64_t> unit_multiplier(std::string_view unit) {
  if (unit.empty()) return 1;
  const std::string_view suffix = unit.substr(1);
  if (suffix != "" && suffix != "b" && suffix != "ib") return std::nullopt;
  switch (unit[0]) {
    case 'k': return KIB;
    case 'm': return MIB;
    case 'g': return GIB;
    case 't': return TIB;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  const std::string lower = lower_ascii(text);
  if (lower == "max") return 0;

  // The number: digits, then an optional point and more digits.
  std::size_t i = 0;
  Wide whole = 0;
  bool any_digit = false;
  for (; i < lower.size() && is_digit(lower[i]); ++i) {
    whole = whole * 10 + static_cast<unsigned>(lower[i] - '0');
    if (whole > UINT64_MAX) return std::nullopt;
    any_digit = true;
  }
  Wide fraction = 0;
  Wide scale = 1;
  std::size_t fraction_digits = 0;
  if (i < lower.size() && lower[i] == '.') {
    for (++i; i < lower.size() && is_digit(lower[i]); ++i) {
      any_digit = true;
      if (fraction_digits++ < FRACTION_DIGITS) {
        fraction = fraction * 10 + static_cast<unsigned>(lower[i] - '0');
        scale *= 10;
      }
    }
  }
  if (!any_digit) return std::nullopt;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  const std::optional<std::uint64_t> multiplier = unit_multiplier(std::string_view(lower).substr(i));
  if (!multiplier) return std::nullopt;

  const Wide bytes = whole * *multiplier + fraction * *multiplier / scale;
  if (bytes > UINT64_MAX) return std::nullopt;
  // Less than a byte, zero included, is too small for a test and never MAX.
  if (bytes == 0) return 1;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace capsleuth
