#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace capsleuth {

/// Every test block is 64 KiB; every test file a whole number of blocks.
inline constexpr std::size_t BLOCK_SIZE = 65536;

/// Mixed into every header by exclusive-or, so that blank flash (all zeros or
/// all ones) does not decode to a small block number.
inline constexpr std::uint64_t HEADER_MASK = 0x5A3C'96E1'D2B4'7F08ULL;

/// The planned size of every test file but the last: 16384 blocks.
inline constexpr std::uint64_t FILE_SPLIT_SIZE = 1073741824;

/// The bytes of the header: `number` xor HEADER_MASK, little-endian.
inline void encode_block_header(std::uint64_t number, std::span<std::byte, 8> header) {
  const std::uint64_t value = number ^ HEADER_MASK;
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::byte>(value >> (8 * i));
}

/// The block number of any 8 header bytes (a foreign block decodes too).
inline std::uint64_t decode_block_number(std::span<const std::byte, 8> header) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  return value ^ HEADER_MASK;
}

/// Builds test block `number` in place: the header, then 65528 fresh random
/// bytes from the calling thread's generator.
void make_test_block(std::uint64_t number, std::span<std::byte, BLOCK_SIZE> block);

}  // namespace capsleuth
