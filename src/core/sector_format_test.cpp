/*
 * Checks that sectors filled by make_test_sector are recognised again by classify_sector and
 * is_test_sector, once with 512-byte and once with 4096-byte sectors. The cases build sectors for
 * a number and a run id, then ask about them unchanged, at another position, damaged or spliced
 * together. One run id is shared by the whole file, and a case that needs a sector of another run
 * makes a second id and passes it to build.
 */
#include "core/sector_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace capsleuth {
namespace {

using Sector = std::vector<std::byte>;

const RunId RUN = new_run_id();

Sector build(std::uint64_t number, std::size_t size, const RunId& run = RUN) {
  Sector sector(size);
  make_test_sector(run, number, sector);
  return sector;
}

class SectorFormat : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SectorFormat, GoodWhereWrittenOtherSectorElsewhere) {
  for (const std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{123456789}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(n);
    const Sector sector = build(n, GetParam());
    EXPECT_EQ(classify_sector(RUN, n, sector), (SectorClass{SectorState::Good, n}));
    // Asked about at the neighbouring position, the result must carry n, the number stored in the
    // sector, and not the n + 1 expected there.
    EXPECT_EQ(classify_sector(RUN, n + 1, sector), (SectorClass{SectorState::OtherSector, n}));
    EXPECT_TRUE(is_test_sector(RUN, sector));
  }
}

TEST_P(SectorFormat, SameInputsSameBytesAndNumbersDiffer) {
  EXPECT_EQ(build(7, GetParam()), build(7, GetParam()));
  const Sector a = build(7, GetParam());
  const Sector b = build(8, GetParam());
  // The bodies differ, not just the number field.
  EXPECT_NE(Sector(a.begin() + SECTOR_HEADER_SIZE, a.end()), Sector(b.begin() + SECTOR_HEADER_SIZE, b.end()));
}

TEST_P(SectorFormat, ZerosAndForeign) {
  const Sector zeros(GetParam());
  EXPECT_EQ(classify_sector(RUN, 3, zeros).state, SectorState::Zeros);
  EXPECT_FALSE(is_test_sector(RUN, zeros));
  Sector ones(GetParam(), std::byte{0xFF});
  EXPECT_EQ(classify_sector(RUN, 3, ones).state, SectorState::Foreign);
}

TEST_P(SectorFormat, AnotherRunsSectorIsForeign) {
  const RunId other = new_run_id();
  const Sector sector = build(5, GetParam(), other);
  EXPECT_EQ(classify_sector(RUN, 5, sector).state, SectorState::Foreign);
  EXPECT_FALSE(is_test_sector(RUN, sector));
  EXPECT_TRUE(is_test_sector(other, sector));
}

TEST_P(SectorFormat, AnyChangedByteMakesItForeign) {
  const Sector good = build(99, GetParam());
  // Every field: magic, number, run id, first, middle and last body word.
  for (const std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{20}, SECTOR_HEADER_SIZE,
                               GetParam() / 2, GetParam() - 1}) {
    SCOPED_TRACE(at);
    Sector bad = good;
    // Flipping a bit changes the byte whatever it held; assigning a constant could leave it as it
    // was.
    bad[at] ^= std::byte{0x01};
    EXPECT_EQ(classify_sector(RUN, 99, bad).state, SectorState::Foreign);
  }
}

TEST_P(SectorFormat, HalvesOfTwoSectorsAreForeign) {
  // A sector torn between two writes: the header of one, the body of another.
  const Sector a = build(10, GetParam());
  const Sector b = build(11, GetParam());
  // Both halves keep their offsets: at 512 bytes, the first 256 come from sector 10 and the last
  // 256 from sector 11.
  Sector torn(a.begin(), a.begin() + GetParam() / 2);
  torn.insert(torn.end(), b.begin() + GetParam() / 2, b.end());
  EXPECT_EQ(classify_sector(RUN, 10, torn).state, SectorState::Foreign);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SectorFormat, ::testing::Values(512, 4096));

}  // namespace
}  // namespace capsleuth
