/*
 * Allocates the array that record_block fills, choosing the slot width from the block count, and
 * later walks it by number to summarise what was seen.
 */
#include "core/block_map.h"

#include <algorithm>
#include <limits>

namespace capsleuth {

Result<BlockMap> make_block_map(std::uint64_t dense_limit) {
  BlockMap map;
  map.dense_limit = dense_limit;
  if (dense_limit == 0) return map;
  // Positions are below the block count, so position + 1 fits 32 bits while
  // the count does: up to 256 TiB of test files.
  const bool narrow = dense_limit <= UINT32_MAX;
  const std::size_t width = narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
  // Tested by division because dense_limit * width could itself wrap.
  if (dense_limit > std::numeric_limits<std::size_t>::max() / width) {
    return fail(make_error(ErrorKind::OutOfMemory, "block map too large"));
  }
  // The zeroing is needed, as a 0 slot means unseen.
  void* memory = std::calloc(dense_limit, width);
  if (!memory) return fail(make_error(ErrorKind::OutOfMemory, "cannot allocate the block map"));
  if (narrow) {
    map.narrow.reset(static_cast<std::uint32_t*>(memory));
  } else {
    map.wide.reset(static_cast<std::uint64_t*>(memory));
  }
  return map;
}

WrittenNumbers written_numbers(const BlockMap& map, std::uint64_t total_blocks) {
  WrittenNumbers numbers;
  // With a limit of 10 and a total of 9, number 9 is skipped; a larger total cannot run past the
  // array.
  const std::uint64_t end = std::min(map.dense_limit, total_blocks);
  for (std::uint64_t number = 0; number < end; ++number) {
    const bool seen = map.narrow ? map.narrow[number] != 0 : map.wide[number] != 0;
    if (seen) add_ascending(numbers, number);
  }
  return numbers;
}

}  // namespace capsleuth
