/*
 * Checks the header coding and the block builder declared in block.h against each other: build
 * makes a whole block on the heap, decode reads its number back from the first 8 bytes. The tests
 * cover the mask, the byte order, blank headers and the randomness of the bodies.
 */
#include "format/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace capsleuth {
namespace {

using Block = std::vector<std::byte>;

Block build(std::uint64_t number) {
  Block block(BLOCK_SIZE);
  make_test_block(number, std::span<std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
  return block;
}

std::uint64_t decode(const Block& block) {
  return decode_block_number(std::span<const std::byte, 8>(block.data(), 8));
}

TEST(Block, MaskIsNeitherBlankNorSmall) {
  EXPECT_NE(HEADER_MASK, 0u);
  EXPECT_NE(HEADER_MASK, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(FILE_SPLIT_SIZE / BLOCK_SIZE, 16384u);
}

TEST(Block, HeaderIsNumberXorMaskLittleEndian) {
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{16383},
                                std::uint64_t{16384}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(n);
    const Block block = build(n);
    const std::uint64_t expected = n ^ HEADER_MASK;
    // Byte 0 is the lowest: for n = 0 the block opens with 0x08, the low byte of the mask, and for
    // n = 1 with 0x09.
    for (std::size_t i = 0; i < 8; ++i)
      EXPECT_EQ(std::to_integer<std::uint64_t>(block[i]), (expected >> (8 * i)) & 0xFF) << "byte " << i;
    EXPECT_EQ(decode(block), n);
  }
}

TEST(Block, BlankHeadersDecodeFarFromSmallNumbers) {
  const std::array<std::byte, 8> zeros{};
  EXPECT_EQ(decode_block_number(zeros), HEADER_MASK);
  std::array<std::byte, 8> ones;
  ones.fill(std::byte{0xFF});
  EXPECT_EQ(decode_block_number(ones), ~HEADER_MASK);
}

TEST(Block, BodiesAreFreshRandomBytes) {
  const Block a = build(7);
  const Block b = build(7);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 8, a.end(), b.begin() + 8));
  // A body of 65528 random bytes has every byte value about 256 times.
  std::array<int, 256> counts{};
  for (std::size_t i = 8; i < BLOCK_SIZE; ++i) ++counts[std::to_integer<unsigned>(a[i])];
  // The mean count is 65528 / 256, about 256, with a standard deviation near 16, so both bounds
  // lie more than six deviations out and chance failures are negligible.
  EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 150);
  EXPECT_LT(*std::max_element(counts.begin(), counts.end()), 380);
}

}  // namespace
}  // namespace capsleuth
