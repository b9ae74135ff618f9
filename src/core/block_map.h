#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/fraud.h"

namespace capsleuth {

/// Every distinct block number read intact in a pass, with the read position
/// where it first came back: a dense array indexed by number, 4 bytes a block
/// while positions fit in 32 bits. Only numbers the run wrote (below its block
/// count) are ever recorded, so whatever the drive returns, the map costs at
/// most 8 bytes a block written.
struct BlockMap {
  struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
  };
  std::uint64_t dense_limit = 0;
  // Position + 1 of each number below dense_limit, 0 while unseen; one of the two.
  std::unique_ptr<std::uint32_t[], FreeMemory> narrow;
  std::unique_ptr<std::uint64_t[], FreeMemory> wide;
  std::uint64_t size = 0;  // distinct numbers recorded
};

/// An empty map with a dense part for numbers below `dense_limit`. The array
/// is left to the kernel's zero pages, so only the touched part is resident.
/// Fails with OutOfMemory when it cannot be allocated.
Result<BlockMap> make_block_map(std::uint64_t dense_limit);

/// Records `number` (below `dense_limit`) first read at `position`, or, when
/// it was read before, returns the position it was first read at and records
/// nothing. Positions must grow from call to call.
inline std::optional<std::uint64_t> record_block(BlockMap& map, std::uint64_t number,
                                                 std::uint64_t position) {
  if (map.narrow) {
    std::uint32_t& slot = map.narrow[number];
    if (slot != 0) return slot - 1;
    // A position past 32 bits only arises from files that grew during the
    // pass; it is kept as the largest one the slot holds.
    slot = static_cast<std::uint32_t>(std::min<std::uint64_t>(position, UINT32_MAX - 1) + 1);
  } else {
    std::uint64_t& slot = map.wide[number];
    if (slot != 0) return slot - 1;
    slot = position + 1;
  }
  ++map.size;
  return std::nullopt;
}

/// The distinct numbers below `total_blocks`, walked in ascending order.
WrittenNumbers written_numbers(const BlockMap& map, std::uint64_t total_blocks);

}  // namespace capsleuth
