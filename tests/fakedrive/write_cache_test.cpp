#include "write_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace fakedrive {
namespace {

constexpr std::uint64_t SECTOR = CACHE_SECTOR;
constexpr int FLASH = -1;  // a byte the cache did not serve

// What the bytes [address, address + size) read back as through the cache:
// for each, the value a write put there, or FLASH.
std::vector<int> seen(const WriteCache& c, std::uint64_t address, std::uint64_t size,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>>* flash_reads = nullptr) {
  std::vector<std::byte> out(size, std::byte{0xAA});
  const int rc = cache_read(c, address, out, [&](std::uint64_t at, std::span<std::byte> piece) {
    if (flash_reads != nullptr) flash_reads->emplace_back(at, piece.size());
    for (std::byte& b : piece) b = std::byte{0xEE};
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::vector<int> values;
  for (std::byte b : out) values.push_back(b == std::byte{0xEE} ? FLASH : static_cast<int>(b));
  return values;
}

// The value a read of one whole sector at `address` shows: that of the write
// it came from, FLASH, or -2 when the sector is mixed.
int sector_value(const WriteCache& c, std::uint64_t address) {
  const auto v = seen(c, address, SECTOR);
  for (int x : v) {
    if (x != v[0]) return -2;
  }
  return v[0];
}

void write(WriteCache& c, std::uint64_t address, std::uint64_t size, int value) {
  const std::vector<std::byte> data(size, static_cast<std::byte>(value));
  cache_write(c, address, data);
}

TEST(WriteCacheLru, KeepsTheSectorsWrittenLastWhereverTheyLie) {
  WriteCache c = make_write_cache(CacheKind::Lru, 4 * SECTOR + 100);  // four sectors
  ASSERT_EQ(c.bytes, 4 * SECTOR);
  const std::uint64_t at[] = {0, 7 * SECTOR, 1000 * SECTOR, 3 * SECTOR, 1u << 30};
  for (int i = 0; i < 4; ++i) write(c, at[i], SECTOR, 10 + i);
  write(c, at[1], SECTOR, 21);  // a rewrite: the newest now, with its new bytes
  write(c, at[4], SECTOR, 14);  // evicts the one written longest ago: at[0]
  EXPECT_EQ(sector_value(c, at[0]), FLASH);
  EXPECT_EQ(sector_value(c, at[1]), 21);
  EXPECT_EQ(sector_value(c, at[2]), 12);
  EXPECT_EQ(sector_value(c, at[3]), 13);
  EXPECT_EQ(sector_value(c, at[4]), 14);
  // Reads do not refresh: at[2] is the oldest and goes next.
  write(c, 50 * SECTOR, SECTOR, 15);
  EXPECT_EQ(sector_value(c, at[2]), FLASH);
  EXPECT_EQ(sector_value(c, at[1]), 21);
}

TEST(WriteCacheLru, PartialSectorsUpdateOnlyWhatItHolds) {
  WriteCache c = make_write_cache(CacheKind::Lru, 8 * SECTOR);
  write(c, 0, 2 * SECTOR, 1);
  write(c, SECTOR - 10, 20, 2);             // the end of sector 0 and the start of sector 1
  write(c, 5 * SECTOR + 100, 50, 3);        // inside sector 5, not kept
  write(c, 8 * SECTOR - 1, SECTOR + 2, 4);  // a byte of sector 7, all of 8, a byte of 9: 8 is kept
  std::vector<int> expected(2 * SECTOR, 1);
  for (std::uint64_t i = SECTOR - 10; i < SECTOR + 10; ++i) expected[i] = 2;
  EXPECT_EQ(seen(c, 0, 2 * SECTOR), expected);
  EXPECT_EQ(sector_value(c, 5 * SECTOR), FLASH);
  EXPECT_EQ(sector_value(c, 7 * SECTOR), FLASH);
  EXPECT_EQ(sector_value(c, 8 * SECTOR), 4);
  EXPECT_EQ(sector_value(c, 9 * SECTOR), FLASH);
}

TEST(WriteCacheLru, AsksTheFlashOnceForEachStretchItDoesNotHold) {
  WriteCache c = make_write_cache(CacheKind::Lru, 8 * SECTOR);
  write(c, 2 * SECTOR, SECTOR, 1);
  write(c, 3 * SECTOR, SECTOR, 2);
  write(c, 6 * SECTOR, SECTOR, 3);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  const auto v = seen(c, SECTOR + 7, 7 * SECTOR, &reads);
  EXPECT_EQ(reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {SECTOR + 7, SECTOR - 7}, {4 * SECTOR, 2 * SECTOR}, {7 * SECTOR, SECTOR + 7}}));
  EXPECT_EQ(v[SECTOR - 7], 1);
  EXPECT_EQ(v[2 * SECTOR - 7], 2);
  EXPECT_EQ(v[5 * SECTOR - 7], 3);

  // A failure of the flash is the read's.
  std::vector<std::byte> out(4 * SECTOR);
  EXPECT_EQ(cache_read(c, 0, out, [](std::uint64_t, std::span<std::byte>) { return -EIO; }), -EIO);
  EXPECT_EQ(cache_read(c, 2 * SECTOR, std::span(out).first(2 * SECTOR),
                       [](std::uint64_t, std::span<std::byte>) { return -EIO; }),
            0);
}

TEST(WriteCacheSeq, KeepsTheTailOfTheLatestRunToTheByte) {
  WriteCache c = make_write_cache(CacheKind::Seq, 1000);
  write(c, 100, 600, 1);
  write(c, 700, 600, 2);  // continues the run [100, 1300): [300, 1300) is kept
  std::vector<int> expected(1400, FLASH);
  for (int i = 300; i < 700; ++i) expected[i] = 1;
  for (int i = 700; i < 1300; ++i) expected[i] = 2;
  EXPECT_EQ(seen(c, 0, 1400), expected);

  write(c, 200, 10, 3);  // not where the run ends: a new run, the old one forgotten
  EXPECT_EQ(seen(c, 195, 20),
            (std::vector<int>{FLASH, FLASH, FLASH, FLASH, FLASH, 3,     3,     3,     3,     3,
                              3,     3,     3,     3,     3,     FLASH, FLASH, FLASH, FLASH, FLASH}));
  EXPECT_EQ(sector_value(c, 700), FLASH);

  write(c, 5000, 2500, 4);  // longer than the cache: its last 1000 bytes stay
  const auto v = seen(c, 6000, 1600);
  EXPECT_EQ(v[499], FLASH);
  EXPECT_EQ(v[500], 4);
  EXPECT_EQ(v[1499], 4);
  EXPECT_EQ(v[1500], FLASH);
}

TEST(WriteCache, OffServesEverythingFromTheFlash) {
  for (const CacheKind kind : {CacheKind::Lru, CacheKind::Seq}) {
    WriteCache c = make_write_cache(kind, kind == CacheKind::Lru ? SECTOR - 1 : 0);
    write(c, 0, 4 * SECTOR, 1);
    EXPECT_EQ(seen(c, 0, 4 * SECTOR), std::vector<int>(4 * SECTOR, FLASH));
  }
}

}  // namespace
}  // namespace fakedrive
