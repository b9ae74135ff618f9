/*
 * Takes the free-space figure out of the text that df prints. The text is made valid UTF-8, its
 * second line is cut out and trimmed, and the rest must be a plain decimal; whatever does not fit
 * gives nullopt.
 */
#include "device/df_output.h"

#include <limits>
#include <string>
#include <vector>

#include "core/text.h"

namespace capsleuth {

namespace {

// Unicode white space, as a UTF-8 prefix length at `i` (0 when none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view WIDE[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                              "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string_view w : WIDE)
    if (s.substr(i).starts_with(w)) return w.size();
  // U+2000..U+200A
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    // These characters are encoded E2 80 80 to E2 80 8A, so the third byte alone decides.
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = white_space_at(s, 0)) > 0;) s.remove_prefix(n);
  // Trailing: find the end of the last non-space character by scanning forward.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = white_space_at(s, i);
    if (n > 0) {
      i += n;
    } else {
      // One byte at a time is enough: each white space pattern starts with an ASCII or lead byte,
      // so none can match from the middle of another character.
      ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes and
    // gives the 64-bit maximum, while digit 6 lowers the quotient to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_df_output(std::string_view output) {
  // The line views point into this string, so it has to live until the figure is parsed.
  const std::string text = lossy_utf8(output);
  std::string_view rest = text;
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 2) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  return parse_unsigned(trim(lines[1]));
}

}  // namespace capsleuth
