#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace capsleuth {

/// The smallest explicit size: one test block.
inline constexpr std::uint64_t SMALLEST_SIZE = 65536;

/// The size argument in bytes, 0 for MAX. The grammar: "max" in any case
/// alone, or a decimal number with an optional fraction ("1.5", ".5", "2."),
/// optional blanks, and an optional unit in any case: k, kb, kib, m, mb, mib,
/// g, gb, gib, t, tb, tib, all binary multiples. Fractions of a byte are
/// dropped; a number that comes to less than one byte, zero ("0", "0G")
/// included, counts as one byte: too small for a test, and never MAX.
/// nullopt for anything else (signs, other letters, digits around the unit,
/// several points) and for sizes above 2^64 - 1 bytes.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace capsleuth
