#include "verify/block_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "format/block.h"

namespace capsleuth {
namespace {

TEST(BlockMap, RecordsFirstPositions) {
  BlockMap map = *make_block_map(10);
  ASSERT_TRUE(map.narrow);
  EXPECT_EQ(record_block(map, 3, 0), std::nullopt);
  EXPECT_EQ(record_block(map, 0, 1), std::nullopt);
  EXPECT_EQ(record_block(map, 3, 2), 0u);
  EXPECT_EQ(record_block(map, 3, 3), 0u);
  EXPECT_EQ(record_block(map, 0, 4), 1u);
  // Outside the dense part: foreign and blank headers.
  EXPECT_EQ(record_block(map, 10, 5), std::nullopt);
  EXPECT_EQ(record_block(map, UINT64_MAX, 6), std::nullopt);
  EXPECT_EQ(record_block(map, UINT64_MAX, 7), 6u);
  EXPECT_EQ(map.size, 4u);
  EXPECT_EQ(map.outside.size(), 2u);
}

TEST(BlockMap, NumbersAtTheEdgesOfTheDensePart) {
  // A pass of 10 blocks: 9 is the last dense slot; 10, a blank header and the
  // largest number go to the hash map. Each is new once, then a duplicate.
  const std::uint64_t edges[] = {9, 10, HEADER_MASK, UINT64_MAX, 0};
  BlockMap map = *make_block_map(10);
  std::uint64_t position = 0;
  for (std::uint64_t number : edges) {
    SCOPED_TRACE(number);
    EXPECT_EQ(record_block(map, number, position++), std::nullopt);
  }
  for (std::size_t i = 0; i < std::size(edges); ++i) {
    SCOPED_TRACE(edges[i]);
    EXPECT_EQ(record_block(map, edges[i], position++), i);
  }
  EXPECT_EQ(map.size, 5u);
  EXPECT_EQ(map.outside.size(), 3u);

  const WrittenNumbers written = written_numbers(map, 10);
  EXPECT_EQ(written.count, 2u);
  EXPECT_EQ(written.smallest, 0u);
  EXPECT_EQ(written.largest, 9u);
  EXPECT_EQ(written.largest_gap, 9u);
  // The files shrank to 9 blocks after the map was sized: 9 was never written.
  const WrittenNumbers shrunk = written_numbers(map, 9);
  EXPECT_EQ(shrunk.count, 1u);
  EXPECT_EQ(shrunk.largest, 0u);
}

TEST(BlockMap, ManyForeignNumbers) {
  BlockMap map = *make_block_map(4);
  std::uint64_t position = 0;
  for (std::uint64_t k = 0; k < 20'000; ++k) record_block(map, HEADER_MASK ^ (k % 10'000), position++);
  for (std::uint64_t k = 0; k < 4; ++k) record_block(map, k, position++);
  EXPECT_EQ(map.size, 10'004u);
  EXPECT_EQ(record_block(map, HEADER_MASK ^ 9'999, position++), 9'999u);
  const WrittenNumbers written = written_numbers(map, 4);
  EXPECT_EQ(written.count, 4u);
  EXPECT_EQ(written.largest_gap, 1u);
}

TEST(BlockMap, EmptyPassHasNoDenseArray) {
  BlockMap map = *make_block_map(0);
  EXPECT_EQ(record_block(map, 0, 0), std::nullopt);
  EXPECT_EQ(record_block(map, 0, 1), 0u);
  EXPECT_EQ(map.size, 1u);
}

TEST(BlockMap, WidePositions) {
  // A dense part past 2^32 numbers is 8 bytes an entry; built by hand here.
  BlockMap map;
  map.dense_limit = 8;
  map.wide.reset(static_cast<std::uint64_t*>(std::calloc(8, sizeof(std::uint64_t))));
  const std::uint64_t far = std::uint64_t{1} << 40;
  EXPECT_EQ(record_block(map, 7, far), std::nullopt);
  EXPECT_EQ(record_block(map, 7, far + 1), far);
  EXPECT_EQ(written_numbers(map, 8).count, 1u);
}

TEST(BlockMap, PositionsPast32BitsSpillInOrder) {
  BlockMap map = *make_block_map(10);
  EXPECT_EQ(record_block(map, 2, 0), std::nullopt);
  EXPECT_EQ(record_block(map, 5, UINT32_MAX), std::nullopt);
  EXPECT_EQ(record_block(map, 5, std::uint64_t{UINT32_MAX} + 1), UINT32_MAX);
  EXPECT_EQ(record_block(map, 8, std::uint64_t{UINT32_MAX} + 2), std::nullopt);
  const WrittenNumbers numbers = written_numbers(map, 10);
  EXPECT_EQ(numbers.count, 3u);
  EXPECT_EQ(numbers.smallest, 2u);
  EXPECT_EQ(numbers.largest, 8u);
  EXPECT_EQ(numbers.largest_gap, 3u);
}

TEST(BlockMap, WrittenNumbersWalkInOrderAndLeaveOutUnwritten) {
  BlockMap map = *make_block_map(6);
  std::uint64_t position = 0;
  for (std::uint64_t number : {5u, 1u, 2u, 9u, 7u}) record_block(map, number, position++);
  record_block(map, UINT64_MAX, position++);
  // The files grew to 8 blocks after the map was sized: 7 is written, 9 is not.
  const WrittenNumbers numbers = written_numbers(map, 8);
  EXPECT_EQ(numbers.count, 4u);
  EXPECT_EQ(numbers.smallest, 1u);
  EXPECT_EQ(numbers.largest, 7u);
  EXPECT_EQ(numbers.largest_gap, 3u);
  EXPECT_EQ(map.size, 6u);
}

}  // namespace
}  // namespace capsleuth
