#include "format/block.h"

#include <algorithm>

namespace capsleuth {

void make_test_block(std::uint64_t number, std::span<std::byte, BLOCK_SIZE> block) {
  encode_block_header(number, block.first<8>());
  std::fill(block.begin() + 8, block.end(), std::byte{0});  // random body not built yet
}

}  // namespace capsleuth
