// parse_size on arbitrary bytes: never crashes, accepts only the grammar
// (digits with an optional point, blanks, a binary unit k/m/g/t with an
// optional b or ib, any case; or max), and gives what the number spells times
// the unit: exactly for whole numbers, between the whole part and the next
// one for fractions.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/size.h"

namespace {

constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parts of a text in the grammar; nullopt for anything else.
struct Parts {
  std::string whole;
  bool fraction = false;
  std::uint64_t multiplier = 1;
};

std::optional<Parts> grammar(std::string_view text) {
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      t += 'k';
      i += KELVIN_SIGN.size() - 1;
    } else {
      t += lower(text[i]);
    }
  }
  Parts parts;
  std::size_t i = 0;
  bool digit = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) parts.whole += t[i], digit = true;
  if (i < t.size() && t[i] == '.') {
    parts.fraction = true;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digit = true;
  }
  if (!digit) return std::nullopt;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  const std::string_view unit = std::string_view(t).substr(i);
  if (unit.empty()) return parts;
  const std::string_view suffix = unit.substr(1);
  if (suffix != "" && suffix != "b" && suffix != "ib") return std::nullopt;
  const std::string_view units = "kmgt";
  const std::size_t at = units.find(unit[0]);
  if (at == std::string_view::npos) return std::nullopt;
  parts.multiplier = std::uint64_t{1} << (10 * (at + 1));
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> result = capsleuth::parse_size(text);
  std::string low;
  for (char c : text) low += lower(c);
  if (low == "max") {
    if (result != 0u) __builtin_trap();
    return 0;
  }
  const std::optional<Parts> parts = grammar(text);
  if (!parts) {
    if (result) __builtin_trap();  // outside the grammar, never a size
    return 0;
  }
  std::uint64_t whole = 0;
  if (!parts->whole.empty()) {
    const auto [end, ec] =
        std::from_chars(parts->whole.data(), parts->whole.data() + parts->whole.size(), whole);
    if (ec != std::errc()) {
      if (result) __builtin_trap();  // the number alone overflows
      return 0;
    }
  }
  if (!result) {
    // Refused only when the size does not fit 64 bits.
    if (whole <= (UINT64_MAX - parts->multiplier) / parts->multiplier) __builtin_trap();
    return 0;
  }
  const bool fits = whole <= UINT64_MAX / parts->multiplier;
  if (!fits) __builtin_trap();
  const std::uint64_t low_bound = whole * parts->multiplier;
  // Only MAX is 0: any number comes to a byte at least.
  if (*result == 0) __builtin_trap();
  if (!parts->fraction) {
    if (*result != std::max<std::uint64_t>(low_bound, 1)) __builtin_trap();
    return 0;
  }
  // A fraction lies between the whole part and the next.
  if (*result < low_bound && !(low_bound == 0 && *result == 1)) __builtin_trap();
  if (whole<UINT64_MAX / parts->multiplier&& * result>(whole + 1) * parts->multiplier) __builtin_trap();
  return 0;
}
