/*
 * Builds a test block: an 8-byte header made from its number, then random bytes.
 */
#include "format/block.h"

#include "format/random.h"

namespace capsleuth {

void make_test_block(std::uint64_t number, std::span<std::byte, BLOCK_SIZE> block) {
  encode_block_header(number, block.first<8>());
  fill_random(block.subspan<8>());
}

}  // namespace capsleuth
