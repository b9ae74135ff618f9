#pragma once
// Test files as tests need them, built without the program's writer.

#include <cstdint>
#include <span>
#include <string>

#include "core/block.h"

namespace capsleuth::testing {

/// `count` blocks whose headers number them from `first`, their bodies a
/// filler byte: what the writer leaves, as far as the headers tell.
inline std::string test_blocks(std::uint64_t first, std::uint64_t count) {
  std::string data(count * BLOCK_SIZE, '\x5a');
  for (std::uint64_t k = 0; k < count; ++k)
    encode_block_header(
        first + k, std::span<std::byte, 8>(reinterpret_cast<std::byte*>(data.data() + k * BLOCK_SIZE), 8));
  return data;
}

/// Blocks `first` .. `first + count - 1` of `run` exactly as the writer makes them.
inline std::string writer_blocks(const RunId& run, std::uint64_t first, std::uint64_t count) {
  std::string data(count * BLOCK_SIZE, '\0');
  for (std::uint64_t k = 0; k < count; ++k)
    make_test_block(run, first + k,
                    std::span<std::byte, BLOCK_SIZE>(
                        reinterpret_cast<std::byte*>(data.data() + k * BLOCK_SIZE), BLOCK_SIZE));
  return data;
}

}  // namespace capsleuth::testing
