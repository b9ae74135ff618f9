#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace capsleuth {

/// The size argument in bytes: 0 for MAX (any case) and for sizes such as "0G";
/// nullopt when the text has no digit, the number overflows 64 bits, or the
/// product with the unit does. Digits and unit letters are gathered apart:
/// "1g0" is 10 GiB, "1.5G" is 15 bytes (".g" is no unit), "4GiB" is 4 bytes.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace capsleuth
