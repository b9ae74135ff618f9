/*
 * Checks when the per-thread random generator takes a key, by reading its key count around
 * requests of known size, and that odd or empty requests work.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace capsleuth {
namespace {

std::vector<std::byte> draw(std::size_t n) {
  std::vector<std::byte> bytes(n);
  fill_random(bytes);
  return bytes;
}

TEST(Random, EachThreadKeysItsOwnGenerator) {
  std::vector<std::byte> first, second;
  // Starts at 99 so that the 0 expected below must come from the call.
  std::uint64_t keys_before = 99, keys_after = 0;
  std::thread([&] {
    keys_before = random_key_count();
    first = draw(4096);
    keys_after = random_key_count();
  }).join();
  std::thread([&] { second = draw(4096); }).join();
  EXPECT_EQ(keys_before, 0u);
  EXPECT_EQ(keys_after, 1u);
  EXPECT_NE(first, second);
}

TEST(Random, RekeysAfterEachGibibyte) {
  // A new thread starts with an unused generator, so the count of bytes up to the rekeying is
  // exact.
  std::thread([] {
    std::vector<std::byte> chunk(std::size_t{1} << 20);
    const std::uint64_t chunks = REKEY_INTERVAL / chunk.size();
    // Starting at 1 leaves out the last MiB; the next call draws all but 50 bytes of it.
    for (std::uint64_t i = 1; i < chunks; ++i) fill_random(chunk);
    fill_random(std::span(chunk).first(chunk.size() - 50));
    EXPECT_EQ(random_key_count(), 1u);
    // A request that straddles the boundary takes a new key halfway.
    std::vector<std::byte> across(100);
    fill_random(across);
    EXPECT_EQ(random_key_count(), 2u);
  }).join();
}

TEST(Random, OddLengthsAndEmptyRequests) {
  fill_random({});
  const auto a = draw(3);
  const auto b = draw(65528);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_NE(std::vector<std::byte>(b.begin(), b.begin() + 32), std::vector<std::byte>(32));
}

}  // namespace
}  // namespace capsleuth
