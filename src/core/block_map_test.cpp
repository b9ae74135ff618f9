#include "core/block_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace capsleuth {
namespace {

TEST(BlockMap, RecordsFirstPositions) {
  BlockMap map = *make_block_map(10);
  ASSERT_TRUE(map.narrow);
  EXPECT_EQ(record_block(map, 3, 0), std::nullopt);
  EXPECT_EQ(record_block(map, 0, 1), std::nullopt);
  EXPECT_EQ(record_block(map, 9, 2), std::nullopt);  // the last slot
  EXPECT_EQ(record_block(map, 3, 3), 0u);
  EXPECT_EQ(record_block(map, 3, 4), 0u);
  EXPECT_EQ(record_block(map, 0, 5), 1u);
  EXPECT_EQ(map.size, 3u);

  const WrittenNumbers written = written_numbers(map, 10);
  EXPECT_EQ(written.count, 3u);
  EXPECT_EQ(written.smallest, 0u);
  EXPECT_EQ(written.largest, 9u);
  EXPECT_EQ(written.largest_gap, 6u);
  // The files shrank to 9 blocks after the map was sized: 9 was never written.
  const WrittenNumbers shrunk = written_numbers(map, 9);
  EXPECT_EQ(shrunk.count, 2u);
  EXPECT_EQ(shrunk.largest, 3u);
}

TEST(BlockMap, EmptyPassHasNoArray) {
  const BlockMap map = *make_block_map(0);
  EXPECT_FALSE(map.narrow);
  EXPECT_FALSE(map.wide);
  EXPECT_EQ(written_numbers(map, 0).count, 0u);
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

// Only files that grew during the pass get positions past 32 bits in a narrow
// map: they are kept at the largest position a slot holds.
TEST(BlockMap, PositionsPast32BitsAreHeldAtTheTop) {
  BlockMap map = *make_block_map(10);
  EXPECT_EQ(record_block(map, 2, 0), std::nullopt);
  EXPECT_EQ(record_block(map, 5, std::uint64_t{UINT32_MAX} + 7), std::nullopt);
  EXPECT_EQ(record_block(map, 5, std::uint64_t{UINT32_MAX} + 8), UINT32_MAX - 1);
  EXPECT_EQ(written_numbers(map, 10).count, 2u);
}

}  // namespace
}  // namespace capsleuth
