/*
 * Tests the sampling and boundary arithmetic on hand-made readings, with no device behind them.
 * Divisors and spread_positions are checked on plain numbers; proven_lost is checked alone first,
 * then through narrow, which calls it for each reading when it tightens the bounds. The helpers
 * below build one kind of reading each, and a default Reading stands for a sector that could not
 * be read.
 */
#include "probe/search.h"

#include <gtest/gtest.h>

#include <numeric>

namespace capsleuth {
namespace {

Reading good(std::uint64_t n) { return {true, {SectorState::Good, n}}; }
Reading other(std::uint64_t n) { return {true, {SectorState::OtherSector, n}}; }
Reading zeros() { return {true, {SectorState::Zeros, 0}}; }

TEST(Search, DivisorsOfAnyNumber) {
  EXPECT_EQ(divisors(1), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(divisors(36), (std::vector<std::uint64_t>{1, 2, 3, 4, 6, 9, 12, 18, 36}));
  EXPECT_EQ(divisors(1000003), (std::vector<std::uint64_t>{1, 1000003}));
  // 3 * 83 * 84223, so the eight divisors are the products of each subset of the three factors.
  EXPECT_EQ(divisors(20971527),
            (std::vector<std::uint64_t>{1, 3, 83, 249, 84223, 252669, 6990509, 20971527}));
  for (const std::uint64_t n : {std::uint64_t{97}, std::uint64_t{1} << 33, std::uint64_t{8388608 + 12345}}) {
    const auto d = divisors(n);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    for (const auto x : d) EXPECT_EQ(n % x, 0u);
    EXPECT_EQ(d.back(), n);
  }
}

TEST(Search, SpreadPositionsOnePerCell) {
  std::mt19937_64 rng(3);
  // The length 51200 is exactly 1024 * 50, so cell i starts at 1000 + 50 * i with no remainder to
  // spread, and the loop can name its edges.
  const auto positions = spread_positions(1000, 1000 + 1024 * 50, 1024, rng);
  ASSERT_EQ(positions.size(), 1024u);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_GE(positions[i], 1000 + 50 * i);
    EXPECT_LT(positions[i], 1000 + 50 * (i + 1));
  }
  // A range smaller than the count: all of it.
  EXPECT_EQ(spread_positions(5, 9, 100, rng), (std::vector<std::uint64_t>{5, 6, 7, 8}));
}

TEST(Search, AnAliasProvesTheHigherSectorLost) {
  // Sector 10 holds sector 110: 110 lands on 10; 10 may be real.
  EXPECT_EQ(proven_lost(10, other(110)), 110u);
  EXPECT_EQ(proven_lost(110, other(10)), 110u);
  EXPECT_EQ(proven_lost(5, zeros()), 5u);
  EXPECT_EQ(proven_lost(5, Reading{}), 5u);
  EXPECT_FALSE(proven_lost(5, good(5)));
}

TEST(Search, TheCapacityEndsWhereEveryLaterReadingIsLost) {
  using Readings = std::vector<std::pair<std::uint64_t, Reading>>;
  struct Case {
    const char* name;
    Readings readings;
    std::uint64_t lo, hi;
  };
  // Each case starts from the bounds [0, 1000]. In the first, sector 250 holding 900 lowers hi to
  // 900, the good 200 raises lo to 201, and the zeros at 300 lie above 200, so hi ends at 300.
  const Case cases[] = {
      {"a loss above every good reading",
       {{100, good(100)}, {200, good(200)}, {300, zeros()}, {250, other(900)}},
       201,
       300},
      // 300 lost with 400 good above it failed in place; 250 proves 900 lost.
      {"a scattered loss is no boundary",
       {{100, good(100)}, {300, zeros()}, {400, good(400)}, {250, other(900)}},
       401,
       900},
      {"nothing lost", {{100, good(100)}, {999, good(999)}}, 1000, 1000},
      {"nothing good", {{100, zeros()}, {50, Reading{}}}, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bounds b = narrow({0, 1000}, c.readings);
    EXPECT_EQ(b.lo, c.lo);
    EXPECT_EQ(b.hi, c.hi);
  }
}

}  // namespace
}  // namespace capsleuth
