/*
 * Turns a count into short text, trying the largest unit first; rounding doesn't move it up a
 * unit, so 999999 gives 1000.0K.
 */
#include "ui/count.h"

#include "core/text.h"

namespace capsleuth {

std::string format_count(std::uint64_t count) {
  const double value = static_cast<double>(count);
  if (count >= 1'000'000'000) return format_fixed(value / 1e9, 2) + "B";
  if (count >= 1'000'000) return format_fixed(value / 1e6, 2) + "M";
  if (count >= 1'000) return format_fixed(value / 1e3, 1) + "K";
  return std::to_string(count);
}

}  // namespace capsleuth
