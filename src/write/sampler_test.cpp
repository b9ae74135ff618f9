#include "write/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/naming.h"
#include "support/blocks.h"
#include "support/process.h"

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

// What a scripted drive holds at a sample's place instead of the block written there.
struct Held {
  enum Kind { Unreadable, Blank, Block, FlippedBit, OtherRun } kind;
  std::uint64_t number = 0;  // Block: which of the run's blocks
};

// Samples of two files of 10 blocks each (numbers 0-9 and 10-19), file 1's
// listed first, read from a scripted drive.
TEST(FirstLoss, JudgesTheSamplesFileByFile) {
  const RunId run = new_run_id();
  const RunId other = new_run_id();
  const std::vector<SampleBlock> samples = {{1, 4, 14}, {0, 0, 0}, {1, 9, 19}, {0, 5, 5}, {0, 9, 9}};
  struct Case {
    const char* name;
    std::map<std::uint64_t, Held> held;  // by the sample's number
    std::optional<SampleBlock> loss;
  };
  const Case cases[] = {
      {"all intact", {}, std::nullopt},
      {"blank flash", {{5, {Held::Blank}}}, SampleBlock{0, 5, 5}},
      {"an earlier block wrapped around", {{14, {Held::Block, 3}}}, SampleBlock{1, 4, 14}},
      {"a changed bit", {{9, {Held::FlippedBit}}}, SampleBlock{0, 9, 9}},
      {"another run's block", {{0, {Held::OtherRun}}}, SampleBlock{0, 0, 0}},
      {"an unreadable block is no proof", {{5, {Held::Unreadable}}}, std::nullopt},
      {"past an unreadable block", {{5, {Held::Unreadable}}, {19, {Held::Blank}}}, SampleBlock{1, 9, 19}},
      {"the first file's loss first", {{14, {Held::Blank}}, {9, {Held::Blank}}}, SampleBlock{0, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SampleBlock> reads;
    const auto read = [&](const SampleBlock& sample, std::span<std::byte, BLOCK_SIZE> out) {
      reads.push_back(sample);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.data()) % 4096, 0u) << "aligned for O_DIRECT";
      const auto held = c.held.find(sample.number);
      const Held h = held == c.held.end() ? Held{Held::Block, sample.number} : held->second;
      switch (h.kind) {
        case Held::Unreadable: return false;
        case Held::Blank: std::memset(out.data(), 0, out.size()); return true;
        case Held::Block: make_test_block(run, h.number, out); return true;
        case Held::FlippedBit:
          make_test_block(run, sample.number, out);
          out[1000] ^= std::byte{4};
          return true;
        case Held::OtherRun: make_test_block(other, sample.number, out); return true;
      }
      return false;
    };
    EXPECT_EQ(first_loss(run, 2, samples, 20, read), c.loss);
    EXPECT_TRUE(std::is_sorted(reads.begin(), reads.end(), [](const SampleBlock& a, const SampleBlock& b) {
      return a.file < b.file;
    })) << "file by file";
    if (!c.loss) {
      EXPECT_EQ(reads.size(), samples.size()) << "every sample read";
    }
  }
}

// The series' own files: one that is missing passed over, the others read,
// nothing judged without the run.
TEST(FirstLoss, ReadsTheSeriesFiles) {
  const RunId run = new_run_id();
  const std::vector<WrittenFile> files = {{1, 0, 4}, {2, 4, 4}};
  const std::vector<SampleBlock> samples = {{0, 0, 0}, {0, 3, 3}, {1, 0, 4}, {1, 1, 5}};
  struct Case {
    const char* name;
    bool first_missing;
    bool second_lost;  // its block 1 holds block 0 again
    bool with_run;
    std::optional<SampleBlock> loss;
  };
  const Case cases[] = {
      {"all intact", false, false, true, std::nullopt},
      {"a loss", false, true, true, SampleBlock{1, 1, 5}},
      {"a loss after a missing file", true, true, true, SampleBlock{1, 1, 5}},
      {"a missing file is no proof", true, false, true, std::nullopt},
      {"no run", false, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    Result<TestSeries> series = open_series(tmp / "t.dat");
    ASSERT_TRUE(series) << series.error().text;
    if (c.with_run) series->run = run;
    if (!c.first_missing)
      testing::write_file(test_file_name(series->file_path, 1), testing::writer_blocks(run, 0, 4));
    std::string second = testing::writer_blocks(run, 4, 4);
    if (c.second_lost) second.replace(BLOCK_SIZE, BLOCK_SIZE, second, 0, BLOCK_SIZE);
    testing::write_file(test_file_name(series->file_path, 2), second);
    EXPECT_EQ(first_loss(*series, files, samples, 8), c.loss);
  }
}

}  // namespace
}  // namespace capsleuth
