/*
 * Round trips that pin down a simulated device which misreports what lies past a chosen capacity.
 * lying() builds the configuration, put() announces and writes a sector stamped with its own
 * number, and get() reads one back and classifies the stamp against the address. Both use the same
 * run id, without which a sector would not count as this run's. Each test has a device of its own,
 * so no state passes between them.
 */
#include "probe/fake_sector_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace capsleuth {
namespace {

using testing::FakeConfig;
using testing::FakeDropRead;
using testing::FakeLie;
using testing::FakeSectorDevice;

// The fake must lie exactly as the probe's tests assume: these pin it down.

const RunId RUN = new_run_id();
constexpr std::uint64_t SECTOR = 512;

FakeConfig lying(FakeLie lie, std::uint64_t real) {
  FakeConfig config;
  config.size = 64 * MIB;
  config.lie = lie;
  config.real_sectors = real;
  return config;
}

// A failed ASSERT returns from put() alone, so the calling test still goes on.
void put(FakeSectorDevice& device, std::uint64_t sector) {
  std::vector<std::byte> data(SECTOR);
  make_test_sector(RUN, sector, data);
  const Extent extent{sector * SECTOR, SECTOR};
  ASSERT_TRUE(device.will_write(std::span(&extent, 1)));
  ASSERT_TRUE(device.write(sector * SECTOR, data));
}

SectorClass get(FakeSectorDevice& device, std::uint64_t sector) {
  std::vector<std::byte> data(SECTOR);
  EXPECT_TRUE(device.read(sector * SECTOR, data));
  return classify_sector(RUN, sector, data);
}

TEST(FakeSectorDevice, WrapLandsOnTheModulus) {
  FakeSectorDevice device(lying(FakeLie::Wrap, 1000));
  put(device, 7);
  // 2007 mod 1000 is 7, so this replaces the sector just written; 7, 1007 and 2007 then all read
  // the stamp 2007, which is Good only at its own address.
  put(device, 2007);
  EXPECT_EQ(get(device, 7), (SectorClass{SectorState::OtherSector, 2007}));
  EXPECT_EQ(get(device, 1007), (SectorClass{SectorState::OtherSector, 2007}));
  EXPECT_EQ(get(device, 2007).state, SectorState::Good);
  EXPECT_EQ(get(device, 999).state, SectorState::Zeros);
}

TEST(FakeSectorDevice, DropLosesWhatLiesPast) {
  FakeSectorDevice device(lying(FakeLie::Drop, 1000));
  put(device, 999);
  // The capacity is exclusive: 999 is the last sector kept, 1000 the first one lost.
  put(device, 1000);
  EXPECT_EQ(get(device, 999).state, SectorState::Good);
  EXPECT_EQ(get(device, 1000).state, SectorState::Zeros);
}

TEST(FakeSectorDevice, CachesAnswerPastTheCapacityUntilPushedOut) {
  for (const bool lru : {true, false}) {
    SCOPED_TRACE(lru);
    FakeConfig config = lying(FakeLie::Drop, 1000);
    (lru ? config.lru_cache_bytes : config.stream_cache_bytes) = 8 * SECTOR;
    FakeSectorDevice device(config);
    put(device, 5000);
    EXPECT_EQ(get(device, 5000).state, SectorState::Good);
    // Eight other sectors fill the eight-sector cache, which evicts 5000 under either policy, even
    // if the read above counted as a use.
    for (std::uint64_t s = 100; s < 108; ++s) put(device, s);
    EXPECT_EQ(get(device, 5000).state, SectorState::Zeros);
  }
}

// A test sector's header over a body that is not its own reads back as no
// test sector of the run, the same at every read, and is counted.
TEST(FakeSectorDevice, ATornTestSectorReadsBackAsNone) {
  FakeSectorDevice device(lying(FakeLie::None, 0));
  std::vector<std::byte> torn(SECTOR);
  make_test_sector(RUN, 9, torn);
  // One flipped bit in the last byte leaves the header intact but spoils the body.
  torn[SECTOR - 1] ^= std::byte{0x10};
  const Extent extent{9 * SECTOR, SECTOR};
  ASSERT_TRUE(device.will_write(std::span(&extent, 1)));
  ASSERT_TRUE(device.write(9 * SECTOR, torn));
  std::vector<std::byte> first(SECTOR);
  std::vector<std::byte> second(SECTOR);
  ASSERT_TRUE(device.read(9 * SECTOR, first));
  ASSERT_TRUE(device.read(9 * SECTOR, second));
  EXPECT_EQ(classify_sector(RUN, 9, first).state, SectorState::Foreign);
  EXPECT_EQ(first, second);
  EXPECT_EQ(device.malformed_test_sectors, 2u);
  put(device, 9);
  EXPECT_EQ(get(device, 9).state, SectorState::Good);
  EXPECT_EQ(device.malformed_test_sectors, 2u);
}

TEST(FakeSectorDevice, CountsAndStopsAnswering) {
  FakeConfig config = lying(FakeLie::None, 0);
  // Two writes and one read use up the three requests; will_write() takes none, so the next read
  // fails.
  config.answer_requests = 3;
  FakeSectorDevice device(config);
  put(device, 1);
  put(device, 2);
  EXPECT_EQ(get(device, 1).state, SectorState::Good);
  std::vector<std::byte> data(SECTOR);
  EXPECT_FALSE(device.read(0, data));
  EXPECT_EQ(device.writes, 2u);
  EXPECT_EQ(device.bytes_written, 2 * SECTOR);
  EXPECT_EQ(device.bytes_read, SECTOR);
  // A write outside the device is refused and counted.
  EXPECT_FALSE(device.write(64 * MIB, data));
  // A device that has stopped answering refuses writes anyway; this counter shows that the range
  // was checked.
  EXPECT_EQ(device.writes_outside, 1u);
}

}  // namespace
}  // namespace capsleuth
