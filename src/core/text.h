#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace capsleuth {

/// The shortest decimal that reads back as the same double, never in exponent
/// form and without ".0" when whole: 98, 1.4000000000000057, 0.000065536.
std::string format_shortest(double value);

/// A double rounded to exactly `digits` digits after the point: "{:.2f}".
std::string format_fixed(double value, int digits);

/// Bytes as UTF-8 text: every invalid sequence becomes U+FFFD. Paths are shown
/// through this.
std::string lossy_utf8(std::string_view bytes);

/// Text from outside the program (a path, a mount point, a label, a string
/// a device reports) as it is shown on a terminal or in a text file: valid
/// UTF-8 as lossy_utf8 makes it, with every control character escaped so
/// that none can move the cursor, clear the screen or retitle the window:
/// "\n", "\r" and "\t" by name, the other C0 controls and DEL as "\xHH",
/// the C1 controls (U+0080 to U+009F) as "\u00HH".
std::string printable(std::string_view bytes);

/// One argument of a message template.
using FmtArg = std::variant<std::int64_t, std::uint64_t, double, std::string_view>;

/// Fills a message template: "{}" takes the next argument in its plain form
/// (integers plainly, doubles shortest, text as is), "{:.Nf}" a number with N
/// digits after the point; "{{" and "}}" are literal braces. A malformed
/// template is copied as it stands and a missing argument shows as "{?}":
/// templates known when the program is built are checked then (FormatString).
std::string format_args(std::string_view tmpl, const std::vector<FmtArg>& args);

namespace detail {
template <class T>
FmtArg to_fmt_arg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    static_assert(!std::is_same_v<T, bool>, "no bool in messages");
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else {
    return std::string_view(value);
  }
}
}  // namespace detail

namespace detail {
// Called only when a template is malformed: not constexpr, so the compiler
// stops at the call with the template in the error message.
void malformed_message_template(const char* why);

// Checks a template against its arguments, `floating` telling for each one
// whether it is a floating-point number. The placeholders are "{}" and
// "{:.Nf}" (N one or two digits, for floating-point arguments only); "{{" and
// "}}" are literal braces. Anything else is an error, a precision without the
// "f" too: std::format reads "{:.2}" as two significant digits.
consteval void check_message_template(std::string_view tmpl, std::initializer_list<bool> floating) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        ++i;
        continue;
      }
      malformed_message_template("a lone '}'");
    }
    if (c != '{') continue;
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < tmpl.size() && tmpl[j] == ':') {
      if (j + 2 >= tmpl.size() || tmpl[j + 1] != '.')
        malformed_message_template("a format part other than :.Nf");
      j += 2;
      const std::size_t digits_start = j;
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') ++j;
      if (j == digits_start || j - digits_start > 2)
        malformed_message_template("a precision other than 1 or 2 digits");
      if (j < tmpl.size() && tmpl[j] == '}')
        malformed_message_template("a precision without a type: write :.Nf for N decimals");
      if (j >= tmpl.size() || tmpl[j] != 'f') malformed_message_template("a format part other than :.Nf");
      ++j;
      if (count < floating.size() && !floating.begin()[count])
        malformed_message_template("decimals for an argument that is not a floating-point number");
    }
    if (j >= tmpl.size() || tmpl[j] != '}') malformed_message_template("an unterminated '{'");
    ++count;
    i = j;
  }
  if (count != floating.size()) malformed_message_template("placeholders and arguments differ in number");
}
}  // namespace detail

/// A message template checked when the program is built: well-formed, with
/// as many placeholders as arguments, and decimals only for floating-point
/// numbers.
template <class... Args>
struct FormatString {
  std::string_view text;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text(s) {
    detail::check_message_template(text, {std::is_floating_point_v<Args>...});
  }
};

/// fmt("  -> Required: {:.2f} GB\n", gb)
template <class... Args>
std::string fmt(FormatString<std::type_identity_t<Args>...> tmpl, const Args&... args) {
  return format_args(tmpl.text, {detail::to_fmt_arg(args)...});
}

}  // namespace capsleuth
