/*
 * Checks that blocks leave the batch builder complete, in order and distinct, and that it can be
 * destroyed midway. The first two tests call next() until it returns an empty span, and read each
 * batch before asking for the following one, because a span is valid only until the next call.
 */
#include "write/batch_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/block.h"

namespace capsleuth {
namespace {

const RunId RUN = new_run_id();

std::uint64_t header_at(std::span<const std::byte> batch, std::size_t block) {
  return decode_block_number(batch.subspan(block * BLOCK_SIZE).first<8>());
}

TEST(BatchBuilder, HandsOutEveryBlockOnceInOrderThenNothing) {
  // Both ways of building are covered: 0, 1 and 16 blocks make fewer than two batches and are
  // built inline, while 17 (16 + 1), 33 (16 + 16 + 1) and 200 (12 × 16 + 8) call for the thread.
  const struct {
    std::uint64_t first;
    std::uint64_t count;
  } cases[] = {{0, 0}, {0, 1}, {16384, 16}, {5, 17}, {0, 33}, {7, 200}};
  for (const auto& c : cases) {
    BatchBuilder batches(RUN, c.first, c.count, 16);
    std::vector<std::uint64_t> numbers;
    std::vector<std::size_t> sizes;
    for (auto batch = batches.next(); !batch.empty(); batch = batches.next()) {
      ASSERT_EQ(batch.size() % BLOCK_SIZE, 0u);
      sizes.push_back(batch.size() / BLOCK_SIZE);
      for (std::size_t i = 0; i < batch.size() / BLOCK_SIZE; ++i) numbers.push_back(header_at(batch, i));
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = c.first; n < c.first + c.count; ++n) expected.push_back(n);
    EXPECT_EQ(numbers, expected) << c.first << "+" << c.count;
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_EQ(sizes[k], 16u);
    EXPECT_TRUE(batches.next().empty());
  }
}

TEST(BatchBuilder, EveryBlockGetsItsOwnPayload) {
  BatchBuilder batches(RUN, 0, 16 * 6, 16);
  // Six batches pass through two buffers, so a payload left over from an earlier batch would
  // shrink this set below 96.
  std::set<std::string> bodies;
  for (auto batch = batches.next(); !batch.empty(); batch = batches.next()) {
    for (std::size_t i = 0; i < batch.size() / BLOCK_SIZE; ++i) {
      const auto body = batch.subspan(i * BLOCK_SIZE + PAYLOAD_OFFSET, 64);
      bodies.emplace(reinterpret_cast<const char*>(body.data()), body.size());
    }
  }
  EXPECT_EQ(bodies.size(), 16u * 6);
}

TEST(BatchBuilder, StopsWhenTheWriterStopsEarly) {
  // With 1000 batches due and at most three taken, the thread can be waiting for a free slot when
  // the destructor has to wake it.
  for (int taken = 0; taken < 4; ++taken) {
    BatchBuilder batches(RUN, 0, 16 * 1000, 16);
    for (int k = 0; k < taken; ++k) ASSERT_FALSE(batches.next().empty());
  }  // each destructor returns without building the remaining batches
}

}  // namespace
}  // namespace capsleuth
