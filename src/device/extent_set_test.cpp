/*
 * Drives ExtentSet with random adds and checks it after each one against a vector of 512 flags,
 * the slow but plain answer. Counts are compared first, then the gaps, first overlap and overlap
 * test of a random probe. Each round starts with an empty set.
 */
#include "device/extent_set.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace capsleuth {
namespace {

// Random adds against a plain bitmap of 512 bytes: the set, its gaps and
// its overlaps must say what the bitmap says.
TEST(ExtentSet, AgreesWithABitmap) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    ExtentSet set;
    std::vector<bool> bits(512, false);
    for (int step = 0; step < 20; ++step) {
      const std::uint64_t offset = random() % 500;
      const std::uint64_t length = random() % 40;
      // Cut to the bitmap's end: offset 490 with length 39 becomes length 22. A length of 0 stays
      // in, so empty adds are tried too.
      const Extent extent{offset, std::min<std::uint64_t>(length, 512 - offset)};
      set.add(extent);
      for (std::uint64_t i = extent.offset; i < extent.offset + extent.length; ++i) bits[i] = true;

      std::uint64_t held = 0;
      std::size_t runs = 0;
      for (std::size_t i = 0; i < bits.size(); ++i) {
        held += bits[i];
        // A run is counted at its first set bit, so extents that touch or overlap must come out as
        // one interval.
        runs += bits[i] && (i == 0 || !bits[i - 1]);
      }
      ASSERT_EQ(set.bytes(), held);
      ASSERT_EQ(set.intervals(), runs);

      const Extent probe{random() % 500, random() % 60};
      const Extent clipped{probe.offset, std::min<std::uint64_t>(probe.length, 512 - probe.offset)};
      std::vector<bool> gap(512, false);
      for (const Extent& missing : set.missing(clipped))
        for (std::uint64_t i = missing.offset; i < missing.offset + missing.length; ++i) gap[i] = true;
      // The probe's end stands for "no overlap"; an empty probe therefore overlaps nothing.
      std::uint64_t first = clipped.offset + clipped.length;
      for (std::uint64_t i = clipped.offset; i < clipped.offset + clipped.length; ++i) {
        ASSERT_EQ(gap[i], !bits[i]) << i;
        if (bits[i] && first == clipped.offset + clipped.length) first = i;
      }
      ASSERT_EQ(set.first_overlap(clipped), first);
      ASSERT_EQ(set.overlaps(clipped), first < clipped.offset + clipped.length);
    }
  }
}

}  // namespace
}  // namespace capsleuth
