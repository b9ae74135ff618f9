#include "write/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace capsleuth {
namespace {

// Files of 16384 blocks numbered on from file to file, the last one `last` blocks.
std::vector<WrittenFile> files_of(std::uint64_t count, std::uint64_t last) {
  std::vector<WrittenFile> files;
  for (std::uint64_t i = 0; i < count; ++i)
    files.push_back({i + 1, i * 16384, i + 1 == count ? last : 16384});
  return files;
}

TEST(SampleBlocks, FirstBlocksNewestAndASpread) {
  const std::vector<WrittenFile> files = files_of(3, 5000);
  const std::vector<SampleBlock> blocks = sample_blocks(files, 40, 0, 7);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (SampleBlock{0, 0, 0}));                    // the run's first block
  EXPECT_EQ(blocks[1], (SampleBlock{2, 4999, 2 * 16384 + 4999}));  // the newest one
  for (std::uint64_t f = 0; f < 3; ++f) {                          // every file's first block
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), SampleBlock{f, 0, f * 16384}), blocks.end()) << f;
  }
  EXPECT_LE(blocks.size(), 40u);
  std::set<std::uint64_t> numbers;
  for (const SampleBlock& b : blocks) {
    EXPECT_LT(b.block, files[b.file].blocks);
    EXPECT_EQ(b.number, files[b.file].first_number + b.block);
    numbers.insert(b.number);
  }
  EXPECT_EQ(numbers.size(), blocks.size()) << "no block twice";
  // The spread reaches every part of what was written: some sample in each eighth.
  const std::uint64_t total = 2 * 16384 + 5000;
  for (std::uint64_t part = 0; part < 8; ++part) {
    EXPECT_TRUE(std::any_of(numbers.begin(), numbers.end(), [&](std::uint64_t n) {
      return n * 8 / total == part;
    })) << part;
  }
}

// A round never reads more than its share of what was written since the last
// one; the first blocks of many files are taken in turn instead.
TEST(SampleBlocks, CostBound) {
  const std::vector<WrittenFile> files = files_of(200, 16384);
  const std::uint64_t budget = sample_budget(SAMPLE_INTERVAL);
  EXPECT_LE(budget * BLOCK_SIZE * SAMPLE_COST_SHARE, SAMPLE_INTERVAL);  // 1 %
  std::set<std::uint64_t> firsts_seen;
  for (std::uint64_t round = 0; round < 10; ++round) {
    const std::vector<SampleBlock> blocks = sample_blocks(files, budget, round, round * 977);
    EXPECT_LE(blocks.size(), budget);
    EXPECT_EQ(blocks[0].number, 0u);
    for (const SampleBlock& b : blocks)
      if (b.block == 0) firsts_seen.insert(b.file);
  }
  EXPECT_GT(firsts_seen.size(), 200u * 3 / 4) << "first blocks taken in turn";
  EXPECT_EQ(sample_blocks(files, 0, 0, 0).size(), 2u) << "the first and the newest block at the least";
  EXPECT_TRUE(sample_blocks({}, 40, 0, 0).empty());
}

}  // namespace
}  // namespace capsleuth
