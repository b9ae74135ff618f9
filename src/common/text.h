#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace capsleuth {

/// The shortest decimal that reads back as the same double, never in exponent
/// form and without ".0" when whole: 98, 1.4000000000000057, 0.000065536.
std::string format_shortest(double value);

/// A double rounded to exactly `digits` digits after the point: "{:.2}".
std::string format_fixed(double value, int digits);

/// Bytes as UTF-8 text: every invalid sequence becomes U+FFFD. Paths are shown
/// through this.
std::string lossy_utf8(std::string_view bytes);

/// One argument of a message template.
using FmtArg = std::variant<std::int64_t, std::uint64_t, double, std::string_view>;

/// Fills a message template: "{}" takes the next argument in its plain form
/// (integers plainly, doubles shortest, text as is), "{:.N}" a number with N
/// digits after the point; "{{" and "}}" are literal braces.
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

/// fmt("  -> Required: {:.2} GB\n", gb)
template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  return format_args(tmpl, {detail::to_fmt_arg(args)...});
}

}  // namespace capsleuth
