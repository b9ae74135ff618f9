#include "probe/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe/fake_sector_device.h"

namespace capsleuth {
namespace {

using testing::FakeConfig;
using testing::FakeDropRead;
using testing::FakeLie;
using testing::FakeSectorDevice;
using testing::SectorRange;

struct RecordingEvents : ProbeEvents {
  void phase_started(ProbePhase phase) override { phases.push_back(phase); }
  void found(const ProbeFinding& finding) override { findings.push_back(finding); }
  std::vector<ProbePhase> phases;
  std::vector<ProbeFinding> findings;
};

ProbeOptions options_with_seed(std::uint64_t seed) {
  ProbeOptions options;
  options.run = new_run_id();
  options.seed = seed;
  return options;
}

struct Case {
  std::string name;
  FakeConfig config;
  CapacityPattern pattern = CapacityPattern::Genuine;
  LostRead lost_read = LostRead::None;
  bool cache_shows = false;  // the cache is larger than the first filler: the probe must see it
  bool failing = false;      // sectors below the real capacity fail in place
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

constexpr std::uint64_t S512 = 512;
constexpr std::uint64_t S4K = 4096;

FakeConfig genuine(std::uint64_t size, std::uint32_t sector_size = 512) {
  FakeConfig config;
  config.size = size;
  config.sector_size = sector_size;
  return config;
}

FakeConfig wrapping(std::uint64_t size, std::uint64_t real_sectors, std::uint32_t sector_size = 512) {
  FakeConfig config = genuine(size, sector_size);
  config.lie = FakeLie::Wrap;
  config.real_sectors = real_sectors;
  return config;
}

FakeConfig dropping(std::uint64_t size, std::uint64_t real_sectors, FakeDropRead read,
                    std::uint32_t sector_size = 512) {
  FakeConfig config = genuine(size, sector_size);
  config.lie = FakeLie::Drop;
  config.real_sectors = real_sectors;
  config.drop_read = read;
  // Stale data must differ from zeros to be told apart.
  config.blank_is_zeros = read != FakeDropRead::Stale;
  return config;
}

FakeConfig with_lru(FakeConfig config, std::uint64_t bytes) {
  config.lru_cache_bytes = bytes;
  return config;
}

FakeConfig with_stream(FakeConfig config, std::uint64_t bytes) {
  config.stream_cache_bytes = bytes;
  return config;
}

// A few sectors in the first edge and a 4 MiB stretch in the middle come
// back with a bit flipped.
FakeConfig with_flips(FakeConfig config) {
  const std::uint64_t middle = config.size / config.sector_size / 2;
  config.flipped = {{1000, 3}, {middle, 4 * MIB / config.sector_size}};
  return config;
}

const std::vector<Case> CASES = {
    {"Genuine1GiB", genuine(GIB)},
    {"Genuine16GiB", genuine(16 * GIB)},
    {"GenuineOddSize", genuine(GIB + 12345 * S512)},
    {"GenuineSmall", genuine(192 * MIB)},
    {"Genuine4K", genuine(2 * GIB, 4096)},
    {"Wrap16GiBOdd", wrapping(16 * GIB, (4 * GIB) / S512 + 12345), CapacityPattern::Wrap},
    {"Wrap16GiBHalf", wrapping(16 * GIB, (8 * GIB) / S512), CapacityPattern::Wrap},
    {"WrapTiny", wrapping(2 * GIB, (10 * MIB) / S512 + 7), CapacityPattern::Wrap},
    {"WrapSmall", wrapping(192 * MIB, (100 * MIB) / S512 + 5), CapacityPattern::Wrap},
    {"WrapOneShort", wrapping(2 * GIB, (2 * GIB) / S512 - 1), CapacityPattern::Wrap},
    {"WrapOddClaim", wrapping(GIB + 999 * S512, (700 * MIB) / S512 + 3), CapacityPattern::Wrap},
    {"Wrap2TiB", wrapping(2 * TIB, (300 * GIB) / S512 + 4097), CapacityPattern::Wrap},
    {"Wrap4K", wrapping(16 * GIB, (5 * GIB) / S4K + 3, 4096), CapacityPattern::Wrap},
    {"DropZeros16GiB", dropping(16 * GIB, (3 * GIB) / S512 + 777, FakeDropRead::Zeros), CapacityPattern::Drop,
     LostRead::Zeros},
    {"DropGarbage", dropping(2 * GIB, GIB / S512 + 1, FakeDropRead::Garbage), CapacityPattern::Drop,
     LostRead::Garbage},
    {"DropStaleOddClaim", dropping(GIB + 999 * S512, (700 * MIB) / S512 + 3, FakeDropRead::Stale),
     CapacityPattern::Drop, LostRead::Stale},
    {"DropIoError", dropping(2 * GIB, (1536 * MIB) / S512 + 5, FakeDropRead::IoError), CapacityPattern::Drop,
     LostRead::IoError},
    {"DropTiny", dropping(2 * GIB, (5 * MIB) / S512 + 1, FakeDropRead::Zeros), CapacityPattern::Drop,
     LostRead::Zeros},
    {"DropSmall", dropping(192 * MIB, (120 * MIB) / S512 + 1, FakeDropRead::Zeros), CapacityPattern::Drop,
     LostRead::Zeros},
    {"DropOneShort", dropping(2 * GIB, (2 * GIB) / S512 - 1, FakeDropRead::Garbage), CapacityPattern::Drop,
     LostRead::Garbage},
    {"Drop2TiB", dropping(2 * TIB, (64 * GIB) / S512 - 3, FakeDropRead::Garbage), CapacityPattern::Drop,
     LostRead::Garbage},
    {"Drop4K", dropping(2 * GIB, (1234 * MIB) / S4K + 1, FakeDropRead::Zeros, 4096), CapacityPattern::Drop,
     LostRead::Zeros},
    {"LruCacheDrop", with_lru(dropping(2 * GIB, (1000 * MIB) / S512 + 9, FakeDropRead::Zeros), 32 * MIB),
     CapacityPattern::Drop, LostRead::Zeros, true},
    {"LruCacheDropNearEnd", with_lru(dropping(2 * GIB, (2040 * MIB) / S512, FakeDropRead::Zeros), 48 * MIB),
     CapacityPattern::Drop, LostRead::Zeros, true},
    {"LruCacheWrap", with_lru(wrapping(2 * GIB, (1000 * MIB) / S512 + 9), 32 * MIB), CapacityPattern::Wrap},
    // Caches larger than the filler the answers first hold still at.
    {"LargeLruCacheDrop", with_lru(dropping(2 * GIB, (1000 * MIB) / S512 + 9, FakeDropRead::Zeros), 96 * MIB),
     CapacityPattern::Drop, LostRead::Zeros, true},
    {"LargeLruCacheWrap", with_lru(wrapping(2 * GIB, (1000 * MIB) / S512 + 9), 96 * MIB),
     CapacityPattern::Wrap},
    {"LruCacheWrapTiny", with_lru(wrapping(2 * GIB, (10 * MIB) / S512 + 7), 32 * MIB), CapacityPattern::Wrap},
    {"StreamCacheDrop",
     with_stream(dropping(2 * GIB, (2020 * MIB) / S512 + 3, FakeDropRead::Stale), 16 * MIB),
     CapacityPattern::Drop, LostRead::Stale},
    {"StreamCacheWrap", with_stream(wrapping(2 * GIB, (2000 * MIB) / S512 + 3), 16 * MIB),
     CapacityPattern::Wrap},
    // Caches larger than the first 64 MiB and what followed it.
    {"LruCache160Wrap", with_lru(wrapping(2 * GIB, (700 * MIB) / S512), 160 * MIB), CapacityPattern::Wrap,
     LostRead::None, true},
    {"LruCache200Wrap", with_lru(wrapping(2 * GIB, (700 * MIB) / S512), 200 * MIB), CapacityPattern::Wrap,
     LostRead::None, true},
    {"LruCache200Drop", with_lru(dropping(2 * GIB, (700 * MIB) / S512 + 5, FakeDropRead::Zeros), 200 * MIB),
     CapacityPattern::Drop, LostRead::Zeros, true},
    {"StreamCache200Drop",
     with_stream(dropping(2 * GIB, (700 * MIB) / S512 + 5, FakeDropRead::Garbage), 200 * MIB),
     CapacityPattern::Drop, LostRead::Garbage},
    {"FlippedBitsGenuine", with_flips(genuine(GIB)), CapacityPattern::Genuine, LostRead::None, false, true},
    {"FlippedBitsDrop", with_flips(dropping(2 * GIB, (1536 * MIB) / S512 + 1, FakeDropRead::Zeros)),
     CapacityPattern::Drop, LostRead::Zeros, false, true},
    {"StreamCacheEdgeSizeDrop",
     with_stream(dropping(2 * GIB, (1000 * MIB) / S512 + 3, FakeDropRead::Zeros), 64 * MIB),
     CapacityPattern::Drop, LostRead::Zeros},
};

class ProbeCases : public ::testing::TestWithParam<Case> {};

// Two runs with other seeds on the same drive: the second meets the first's
// sectors everywhere, and must not take them for its own.
TEST_P(ProbeCases, FindsTheRealCapacityExactlyTwice) {
  const Case& c = GetParam();
  const std::uint64_t claimed_sectors = c.config.size / c.config.sector_size;
  const std::uint64_t real = c.pattern == CapacityPattern::Genuine ? claimed_sectors : c.config.real_sectors;
  FakeSectorDevice device(c.config);
  for (const std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const std::uint64_t written_before = device.bytes_written, read_before = device.bytes_read;
    RecordingEvents events;
    const auto outcome = probe_device(device, options_with_seed(seed), events);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->status, ProbeStatus::Finished);
    EXPECT_EQ(outcome->real_sectors, real);
    EXPECT_EQ(outcome->real_bytes, real * c.config.sector_size);
    EXPECT_TRUE(outcome->exact);
    EXPECT_EQ(outcome->pattern, c.pattern);
    EXPECT_EQ(outcome->lost_read, c.lost_read);
    EXPECT_TRUE(outcome->boundary_confirmed);
    EXPECT_TRUE(outcome->second_pass_agrees);
    if (c.cache_shows) {
      ASSERT_TRUE(outcome->cache_bytes);
      EXPECT_GE(*outcome->cache_bytes, std::max(c.config.lru_cache_bytes, c.config.stream_cache_bytes));
    }
    // No cache of the proven size could have answered for a trusted sector;
    // a drive with no flaw is proven against the whole bound.
    EXPECT_GE(outcome->cache_bound_bytes, c.config.lru_cache_bytes);
    const bool flawless = c.pattern == CapacityPattern::Genuine && !c.failing;
    if (flawless) {
      // On a small device the filler around what the second look reads falls a little short of half.
      EXPECT_GE(outcome->cache_bound_bytes, std::min(GIB, c.config.size / 2) / 100 * 99);
      EXPECT_LE(outcome->cache_bound_bytes, GIB);
    }
    EXPECT_EQ(outcome->failing_sectors > 0, c.failing);
    // Everything went through the seam inside the device, announced first.
    EXPECT_EQ(device.writes_outside, 0u);
    EXPECT_EQ(device.unannounced_writes, 0u);
    EXPECT_EQ(device.malformed_test_sectors, 0u);
    EXPECT_EQ(outcome->bytes_written, device.bytes_written - written_before);
    EXPECT_EQ(outcome->bytes_read, device.bytes_read - read_before);
    // The cost: the edges and the samples, and filler of the cache bound a
    // few times over (twice on a drive with no flaw), whatever the claim.
    EXPECT_LE(outcome->bytes_written, 192 * MIB + (flawless ? 2 : 6) * outcome->cache_bound_bytes);
    // A flaw found late leaves the positions the survey read early untrusted;
    // the second pass brings its own.
    EXPECT_GE(outcome->spread_positions, flawless ? 1000u : 256u);
    // A drive with no flaw has its edges proven whole.
    if (flawless) {
      EXPECT_GE(outcome->positions_sampled,
                outcome->spread_positions + 2 * std::min(claimed_sectors / 4, 64 * MIB / c.config.sector_size));
    }
    std::vector<ProbePhase> phases = events.phases;
    // Saving comes before large batches, and the phase it interrupted again after it.
    std::erase(phases, ProbePhase::Saving);
    phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
    EXPECT_EQ(phases, (std::vector{ProbePhase::Writing, ProbePhase::Reading, ProbePhase::Confirming}));
    EXPECT_TRUE(std::ranges::find(events.findings, ProbeFinding::Kind::Boundary, &ProbeFinding::kind) !=
                events.findings.end());
    if (seed == 1) {
      RecordProperty("write_requests", std::to_string(outcome->write_requests));
      RecordProperty("read_requests", std::to_string(outcome->read_requests));
      RecordProperty("mib_written", std::to_string(outcome->bytes_written / MIB));
      RecordProperty("mib_read", std::to_string(outcome->bytes_read / MIB));
      RecordProperty("spread", std::to_string(outcome->spread_positions));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, ProbeCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace capsleuth
