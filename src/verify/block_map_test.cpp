#include "verify/block_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
