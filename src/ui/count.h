#pragma once

#include <cstdint>
#include <string>

namespace capsleuth {

/// A count in decimal thousands, millions and billions: 999, 1.5K, 1.23M, 2.50B.
std::string format_count(std::uint64_t count);

}  // namespace capsleuth
