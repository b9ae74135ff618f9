#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace capsleuth {

/// The figure of `df -B1 --output=avail` output: its second line, trimmed of
/// white space, as an unsigned 64-bit decimal (digits only, an optional "+");
/// nullopt for fewer than two lines, anything else on the line, or overflow.
std::optional<std::uint64_t> parse_df_output(std::string_view output);

}  // namespace capsleuth
