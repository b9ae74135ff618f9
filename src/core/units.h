#pragma once
// Units of size. Sizes the user gives and the sizes of the test files are
// binary (KiB, MiB, GiB, TiB: powers of 1024); sizes shown in GB are decimal
// (10^9 bytes, as drives are sold); speeds are shown in MiB per second.

#include <concepts>
#include <cstdint>

namespace capsleuth {

inline constexpr std::uint64_t KIB = 1024;
inline constexpr std::uint64_t MIB = 1024 * KIB;
inline constexpr std::uint64_t GIB = 1024 * MIB;
inline constexpr std::uint64_t TIB = 1024 * GIB;

/// A GB as shown: 10^9 bytes.
inline constexpr std::uint64_t GB = 1'000'000'000;

/// A count of bytes in GB of 10^9 bytes: 4294967296 is 4.294967296.
template <class T>
requires std::integral<T> || std::floating_point<T>
constexpr double bytes_to_gb(T bytes) { return static_cast<double>(bytes) / static_cast<double>(GB); }

/// A count of bytes in MiB: 98304 is 0.09375.
template <class T>
requires std::integral<T> || std::floating_point<T>
constexpr double bytes_to_mib(T bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

}  // namespace capsleuth
