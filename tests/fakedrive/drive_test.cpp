#include "drive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace fakedrive {
namespace {

constexpr std::uint32_t CLUSTER = 4096;

// A drive over a backing file of its own, removed afterwards.
struct TestDrive {
  std::string backing;
  std::unique_ptr<Drive> drive;

  explicit TestDrive(Geometry g) {
    char tmpl[] = "/tmp/fakedrive-flash-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    backing = tmpl;
    auto flash = open_flash(backing, g);
    EXPECT_TRUE(flash.has_value());
    drive = make_drive(std::move(*flash));
  }
  ~TestDrive() { ::unlink(backing.c_str()); }
  Drive& operator*() { return *drive; }
};

Geometry geometry(Mode mode, std::uint64_t advertised, std::uint64_t real, std::byte blank = std::byte{0},
                  Faults faults = {}) {
  return {advertised, real, CLUSTER, mode, blank, faults};
}

std::vector<std::byte> chunk_of(std::uint8_t value) {
  return std::vector<std::byte>(CLUSTER, std::byte{value});
}

// Fills the whole advertised space with one file of clusters numbered 0, 1, …
// and returns what each cluster of it reads back as.
std::vector<int> fill_and_read(Drive& d, std::uint64_t clusters) {
  std::uint64_t id = 0;
  EXPECT_EQ(drive_create(d, "f", 0644, 0, 0, &id), 0);
  for (std::uint64_t i = 0; i < clusters; ++i) {
    const auto data = chunk_of(static_cast<std::uint8_t>(i));
    EXPECT_EQ(drive_write(d, id, i * CLUSTER, data), static_cast<long>(CLUSTER));
  }
  std::vector<int> seen;
  std::vector<std::byte> buf(CLUSTER);
  for (std::uint64_t i = 0; i < clusters; ++i) {
    EXPECT_EQ(drive_read(d, id, i * CLUSTER, buf), static_cast<long>(CLUSTER));
    bool uniform = true;
    for (std::byte b : buf) uniform = uniform && b == buf[0];
    seen.push_back(uniform ? static_cast<int>(buf[0]) : -1);
  }
  drive_release(d, id);
  return seen;
}

struct ModeCase {
  const char* name;
  Geometry geometry;
  std::vector<int> expected;  // what clusters 0..15 read back as
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, FlashKeepsWhatTheModeSays) {
  TestDrive d(GetParam().geometry);
  EXPECT_EQ(fill_and_read(*d, 16), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"genuine",
                               geometry(Mode::Genuine, 16 * CLUSTER, 16 * CLUSTER),
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                      // Four real clusters: cluster i holds the last of i, i + 4, i + 8, i + 12.
                      ModeCase{"wrap",
                               geometry(Mode::Wrap, 16 * CLUSTER, 4 * CLUSTER),
                               {12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15}},
                      // Five real clusters: the wrap no longer lines up with the file.
                      ModeCase{"wrap_five",
                               geometry(Mode::Wrap, 16 * CLUSTER, 5 * CLUSTER),
                               {15, 11, 12, 13, 14, 15, 11, 12, 13, 14, 15, 11, 12, 13, 14, 15}},
                      ModeCase{"drop",
                               geometry(Mode::Drop, 16 * CLUSTER, 4 * CLUSTER),
                               {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      ModeCase{"drop_ff",
                               geometry(Mode::Drop, 16 * CLUSTER, 4 * CLUSTER, std::byte{0xFF}),
                               {0, 1, 2, 3, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drive, WritePastTheCapacityStoresWhatFitsThenFailsWithEnospc) {
  TestDrive d(geometry(Mode::Genuine, 8 * CLUSTER, 8 * CLUSTER));
  std::uint64_t id = 0;
  ASSERT_EQ(drive_create(*d, "f", 0644, 0, 0, &id), 0);
  const std::vector<std::byte> big(10 * CLUSTER, std::byte{7});
  EXPECT_EQ(drive_write(*d, id, 0, big), static_cast<long>(8 * CLUSTER));
  EXPECT_EQ(drive_write(*d, id, 8 * CLUSTER, std::span(big).first(100)), -ENOSPC);
  EXPECT_EQ(drive_space(*d).free_clusters, 0u);
  FileStat st;
  ASSERT_EQ(drive_stat(*d, id, &st), 0);
  EXPECT_EQ(st.size, 8u * CLUSTER);
  EXPECT_EQ(drive_truncate(*d, id, 9 * CLUSTER), -ENOSPC);
  drive_release(*d, id);
  ASSERT_EQ(drive_unlink(*d, "f"), 0);
  EXPECT_EQ(drive_space(*d).free_clusters, 8u);
}

// Both limits count the bytes added past files' ends, over every file, and
// deleting gives none back; they differ in what fails and whether an
// overwrite still goes through.
TEST(Drive, WriteLimitsCountTheBytesAddedToEveryFile) {
  for (const bool eio : {false, true}) {
    SCOPED_TRACE(eio ? "eio_at" : "enospc_at");
    TestDrive d(geometry(Mode::Genuine, 16 * CLUSTER, 16 * CLUSTER));
    (eio ? (*d).eio_at : (*d).enospc_at) = 3 * CLUSTER + 100;
    const long refused = eio ? -EIO : -ENOSPC;
    const std::vector<std::byte> two(2 * CLUSTER, std::byte{7});
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    ASSERT_EQ(drive_create(*d, "a", 0644, 0, 0, &a), 0);
    ASSERT_EQ(drive_create(*d, "b", 0644, 0, 0, &b), 0);
    EXPECT_EQ(drive_write(*d, a, 0, two), static_cast<long>(2 * CLUSTER));
    EXPECT_EQ(drive_write(*d, a, 0, two), static_cast<long>(2 * CLUSTER));        // an overwrite adds nothing
    EXPECT_EQ(drive_write(*d, a, CLUSTER, two), static_cast<long>(2 * CLUSTER));  // half of it new
    EXPECT_EQ(drive_write(*d, b, 0, two), 100);                                   // cut at the limit
    EXPECT_EQ(drive_write(*d, b, 100, std::span(two).first(1)), refused);
    EXPECT_EQ(drive_write(*d, a, 0, two), eio ? refused : static_cast<long>(2 * CLUSTER));
    // Only the clusters the bytes taken need are used.
    EXPECT_EQ(drive_space(*d).free_clusters, 12u);
    drive_release(*d, a);
    ASSERT_EQ(drive_unlink(*d, "a"), 0);
    EXPECT_EQ(drive_write(*d, b, 100, std::span(two).first(1)), refused);
    drive_release(*d, b);
  }
}

TEST(Drive, FilesTakeClustersInOrderAndMetadataStaysRight) {
  // Drop mode: a file placed past the real flash reads blank, its size stays right.
  TestDrive d(geometry(Mode::Drop, 8 * CLUSTER, 2 * CLUSTER));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  ASSERT_EQ(drive_create(*d, "a", 0600, 1000, 1000, &a), 0);
  ASSERT_EQ(drive_create(*d, "b", 0644, 0, 0, &b), 0);
  EXPECT_EQ(drive_write(*d, a, 0, chunk_of(1)), static_cast<long>(CLUSTER));
  EXPECT_EQ(drive_write(*d, b, 0, chunk_of(2)), static_cast<long>(CLUSTER));
  EXPECT_EQ(drive_write(*d, a, CLUSTER, chunk_of(3)), static_cast<long>(CLUSTER));  // third cluster: gone
  std::vector<std::byte> buf(2 * CLUSTER);
  EXPECT_EQ(drive_read(*d, a, 0, buf), static_cast<long>(2 * CLUSTER));
  EXPECT_EQ(buf[0], std::byte{1});
  EXPECT_EQ(buf[CLUSTER], std::byte{0});
  FileStat st;
  ASSERT_EQ(drive_stat(*d, a, &st), 0);
  EXPECT_EQ(st.size, 2u * CLUSTER);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(st.mode, 0600u);
  EXPECT_EQ(drive_space(*d).free_clusters, 5u);

  // Shrinking frees clusters; a write past the end zero-fills the gap.
  ASSERT_EQ(drive_truncate(*d, b, 10), 0);
  const auto nines = chunk_of(9);
  EXPECT_EQ(drive_write(*d, b, 20, std::span(nines).first(5)), 5);
  EXPECT_EQ(drive_read(*d, b, 0, buf), 25);
  EXPECT_EQ(buf[9], std::byte{2});
  EXPECT_EQ(buf[10], std::byte{0});
  EXPECT_EQ(buf[20], std::byte{9});
  EXPECT_EQ(drive_read(*d, b, 25, buf), 0);

  // Rename over an open file: its data lives until its last handle goes.
  ASSERT_EQ(drive_rename(*d, "a", "b", true), -EEXIST);
  ASSERT_EQ(drive_rename(*d, "a", "b", false), 0);
  EXPECT_EQ(drive_list(*d), std::vector<std::string>{"b"});
  EXPECT_EQ(drive_read(*d, b, 20, buf), 5);
  EXPECT_EQ(buf[0], std::byte{9});
  drive_release(*d, b);
  EXPECT_EQ(drive_space(*d).free_clusters, 6u);
  drive_release(*d, a);
  ASSERT_EQ(drive_unlink(*d, "b"), 0);
  EXPECT_EQ(drive_space(*d).free_clusters, 8u);
  EXPECT_EQ(drive_open(*d, "b", &a), -ENOENT);
}

// Drives of 16 fault units (SPACE bytes) holding one file that fills them;
// unit j is written full of byte j + 1.
constexpr std::uint64_t UNIT = FAULT_UNIT;
constexpr std::uint64_t UNITS = 16;
constexpr std::uint64_t SPACE = UNITS * UNIT;

// What a unit reads back as: the data written to unit j (0..15), that data
// with the flip, or one of these.
constexpr int ZERO = -1;   // zero bytes
constexpr int NOISE = -2;  // noise_at() of its addresses
constexpr int FAILS = -3;  // the read fails with EIO
constexpr int OTHER = -4;  // none of these
constexpr int flipped(int j) { return 100 + j; }

int classify(std::span<const std::byte> unit, std::uint64_t address) {
  std::vector<std::uint64_t> counts(256);
  for (std::byte b : unit) ++counts[static_cast<std::size_t>(b)];
  if (counts[0] == UNIT) return ZERO;
  const int j = static_cast<int>(unit[0]) - 1;
  if (j >= 0 && j < static_cast<int>(UNITS)) {
    const auto value = static_cast<std::size_t>(j + 1);
    if (counts[value] == UNIT) return j;
    if (counts[value] == UNIT - 1 && unit[FLIP_OFFSET] == (static_cast<std::byte>(value) ^ std::byte{1}))
      return flipped(j);
  }
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] != noise_at(address + i)) return OTHER;
  }
  // Noise worth the name: every byte value occurs in 64 KiB of it.
  return std::count(counts.begin(), counts.end(), 0) == 0 ? NOISE : OTHER;
}

struct FaultCase {
  const char* name;
  Geometry geometry;
  std::vector<int> expected;  // what units 0..15 read back as
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, UnitsReadBackAsTheFaultsSayWhateverTheReadsShape) {
  TestDrive d(GetParam().geometry);
  std::uint64_t id = 0;
  ASSERT_EQ(drive_create(*d, "f", 0644, 0, 0, &id), 0);
  std::vector<std::byte> data(SPACE);
  for (std::uint64_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i / UNIT + 1);
  ASSERT_EQ(drive_write(*d, id, 0, data), static_cast<long>(data.size()));

  // One read a unit.
  std::vector<std::byte> image(data.size());
  std::vector<int> seen;
  for (std::uint64_t u = 0; u < UNITS; ++u) {
    const auto unit = std::span(image).subspan(u * UNIT, UNIT);
    const long n = drive_read(*d, id, u * UNIT, unit);
    EXPECT_TRUE(n == static_cast<long>(UNIT) || n == -EIO) << "unit " << u << ": " << n;
    seen.push_back(n == -EIO ? FAILS : classify(unit, u * UNIT));
  }
  EXPECT_EQ(seen, GetParam().expected);

  std::vector<std::byte> again(data.size());
  if (std::count(seen.begin(), seen.end(), FAILS) > 0) {
    EXPECT_EQ(drive_read(*d, id, 0, again), -EIO);
  } else {
    // The same bytes in one read, and in reads of odd sizes at odd offsets
    // (the second starting on unit 0's flip byte).
    EXPECT_EQ(drive_read(*d, id, 0, again), static_cast<long>(again.size()));
    EXPECT_TRUE(again == image);
    std::fill(again.begin(), again.end(), std::byte{0xAA});
    for (std::uint64_t at = 0, size = FLIP_OFFSET; at < again.size(); at += size, size = 5003) {
      const auto piece = std::span(again).subspan(at, std::min<std::uint64_t>(size, again.size() - at));
      ASSERT_EQ(drive_read(*d, id, at, piece), static_cast<long>(piece.size()));
    }
    EXPECT_TRUE(again == image);
  }
  drive_release(*d, id);
}

// A drive of UNITS units with these faults.
Geometry with_faults(Mode mode, std::uint64_t real, std::uint64_t flip_every, std::uint64_t drop_every,
                     AddressRange bad_zero = {}, AddressRange bad_eio = {}, AddressRange bad_wr_eio = {}) {
  return geometry(mode, SPACE, real, std::byte{0},
                  {flip_every, drop_every, bad_zero, bad_eio, bad_wr_eio, false});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"flip_every_4",
                  with_faults(Mode::Genuine, SPACE, 4, 0),
                  {0, 1, 2, flipped(3), 4, 5, 6, flipped(7), 8, 9, 10, flipped(11), 12, 13, 14, flipped(15)}},
        // By drive address, whatever the flash does: four real units hold 12..15.
        FaultCase{"flip_every_1_wrap",
                  with_faults(Mode::Wrap, 4 * UNIT, 1, 0),
                  {flipped(12), flipped(13), flipped(14), flipped(15), flipped(12), flipped(13), flipped(14),
                   flipped(15), flipped(12), flipped(13), flipped(14), flipped(15), flipped(12), flipped(13),
                   flipped(14), flipped(15)}},
        FaultCase{"drop_every_3",
                  with_faults(Mode::Genuine, SPACE, 0, 3),
                  {0, 1, ZERO, 3, 4, ZERO, 6, 7, ZERO, 9, 10, ZERO, 12, 13, ZERO, 15}},
        // Eight real units: a dropped unit keeps what the unit a turn before
        // wrote (or, itself dropped, nothing).
        FaultCase{"drop_every_3_wrap",
                  with_faults(Mode::Wrap, 8 * UNIT, 0, 3),
                  {0, 9, 10, 3, 12, 13, 6, 15, 0, 9, 10, 3, 12, 13, 6, 15}},
        // Zero wins over a flip in the same unit.
        FaultCase{"bad_zero_and_flip_every_5",
                  with_faults(Mode::Genuine, SPACE, 5, 0, {4 * UNIT, 2 * UNIT}),
                  {0, 1, 2, 3, ZERO, ZERO, 6, 7, 8, flipped(9), 10, 11, 12, 13, flipped(14), 15}},
        FaultCase{"bad_eio_one_unit",
                  with_faults(Mode::Genuine, SPACE, 0, 0, {}, {6 * UNIT, UNIT}),
                  {0, 1, 2, 3, 4, 5, FAILS, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // Two bytes: the last of unit 9 and the first of unit 10.
        FaultCase{"bad_eio_two_bytes",
                  with_faults(Mode::Genuine, SPACE, 0, 0, {}, {10 * UNIT - 1, 2}),
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, FAILS, FAILS, 11, 12, 13, 14, 15}},
        FaultCase{"droprandom",
                  with_faults(Mode::DropRandom, 4 * UNIT, 0, 0),
                  {0, 1, 2, 3, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE, NOISE,
                   NOISE}}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte a test writes at drive address v: differs between the turns of a
// wrapping flash.
std::byte pattern_at(std::uint64_t v) { return static_cast<std::byte>((v * 0x9E3779B97F4A7C15u) >> 56); }

struct RealSizeCase {
  const char* name;
  Mode mode;
  std::uint64_t real;
};

void PrintTo(const RealSizeCase& c, std::ostream* os) { *os << c.name; }

class RealSizeTest : public ::testing::TestWithParam<RealSizeCase> {};

// A real capacity that is no multiple of 64 KiB, of the cluster or even of
// 512: every byte lands where the mode says.
TEST_P(RealSizeTest, EveryByteLandsWhereTheModeSays) {
  const auto [name, mode, real] = GetParam();
  const std::uint64_t advertised = SPACE;
  TestDrive d(geometry(mode, advertised, real));
  std::uint64_t id = 0;
  ASSERT_EQ(drive_create(*d, "f", 0644, 0, 0, &id), 0);
  std::vector<std::byte> data(advertised);
  for (std::uint64_t v = 0; v < advertised; ++v) data[v] = pattern_at(v);
  for (std::uint64_t at = 0; at < advertised; at += UNIT)
    ASSERT_EQ(drive_write(*d, id, at, std::span(data).subspan(at, UNIT)), static_cast<long>(UNIT));

  std::vector<std::byte> got(advertised);
  for (std::uint64_t at = 0; at < advertised; at += 7000) {
    const auto piece = std::span(got).subspan(at, std::min<std::uint64_t>(7000, advertised - at));
    ASSERT_EQ(drive_read(*d, id, at, piece), static_cast<long>(piece.size()));
  }
  std::uint64_t wrong = 0;
  std::uint64_t first_wrong = advertised;
  for (std::uint64_t v = 0; v < advertised; ++v) {
    std::byte expected = pattern_at(v);
    if (mode == Mode::Wrap) {
      const std::uint64_t p = v % real;
      expected = pattern_at(p + real * ((advertised - 1 - p) / real));  // the last write landing there
    } else if (v >= real) {
      expected = mode == Mode::DropRandom ? noise_at(v) : std::byte{0};
    }
    if (got[v] != expected && wrong++ == 0) first_wrong = v;
  }
  EXPECT_EQ(wrong, 0u) << "first at address " << first_wrong;
  drive_release(*d, id);
}

INSTANTIATE_TEST_SUITE_P(RealSizes, RealSizeTest,
                         ::testing::Values(RealSizeCase{"wrap_13_clusters", Mode::Wrap, 13 * CLUSTER},
                                           RealSizeCase{"wrap_5_units_12k", Mode::Wrap, 5 * UNIT + 12288},
                                           RealSizeCase{"wrap_10000_bytes", Mode::Wrap, 10000},
                                           RealSizeCase{"drop_5_units_12k", Mode::Drop, 5 * UNIT + 12288},
                                           RealSizeCase{"droprandom_5_units_12k", Mode::DropRandom,
                                                        5 * UNIT + 12288}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::uint64_t SECTOR = 512;

std::vector<std::byte> sector_of(std::uint8_t value) {
  return std::vector<std::byte>(SECTOR, std::byte{value});
}

// The value of the first byte of the sector at file offset `at`, or -1 when
// the sector is not uniform, or the errno of a failed read.
int sector_at(Drive& d, std::uint64_t id, std::uint64_t at) {
  std::vector<std::byte> buf(SECTOR);
  const long n = drive_read(d, id, at, buf);
  if (n < 0) return static_cast<int>(n);
  for (std::byte b : buf) {
    if (b != buf[0]) return -1;
  }
  return static_cast<int>(buf[0]);
}

// An image drive of SPACE bytes: the whole drive is one file, offset x at
// address x, even where the real capacity ends off any boundary.
TEST(Drive, ImageFileIsTheWholeDriveOffsetForAddress) {
  const std::uint64_t real = 5 * UNIT + 3 * SECTOR;
  TestDrive d(with_faults(Mode::Wrap, real, 0, 0));
  drive_add_image(*d, "disk");
  std::uint64_t id = 0;
  ASSERT_EQ(drive_open(*d, "disk", &id), 0);
  FileStat st;
  ASSERT_EQ(drive_stat(*d, id, &st), 0);
  EXPECT_EQ(st.size, SPACE);
  EXPECT_EQ(drive_space(*d).free_clusters, 0u);
  for (std::uint64_t k = 0; k < 4; ++k)
    ASSERT_EQ(drive_write(*d, id, 2 * real + k * SECTOR, sector_of(static_cast<std::uint8_t>(k + 1))),
              static_cast<long>(SECTOR));
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(sector_at(*d, id, k * SECTOR), static_cast<int>(k + 1)) << k;
    EXPECT_EQ(sector_at(*d, id, real + k * SECTOR), static_cast<int>(k + 1)) << k;
  }
  EXPECT_EQ(sector_at(*d, id, real - SECTOR), 0);
  drive_release(*d, id);
}

TEST(Drive, KeptFlashShowsWhatTheDriveHeldBefore) {
  TestDrive d(with_faults(Mode::Drop, 5 * UNIT + SECTOR, 0, 0));
  drive_add_image(*d, "disk");
  std::uint64_t id = 0;
  ASSERT_EQ(drive_open(*d, "disk", &id), 0);
  ASSERT_EQ(drive_write(*d, id, 5 * UNIT, sector_of(7)), static_cast<long>(SECTOR));
  drive_release(*d, id);
  const Geometry g = (*d).flash.geometry;
  for (const bool keep : {true, false}) {
    auto flash = open_flash(d.backing, g, keep);
    ASSERT_TRUE(flash.has_value());
    auto again = make_drive(std::move(*flash));
    drive_add_image(*again, "disk");
    ASSERT_EQ(drive_open(*again, "disk", &id), 0);
    EXPECT_EQ(sector_at(*again, id, 5 * UNIT), keep ? 7 : 0);
    drive_release(*again, id);
  }
}

TEST(Drive, WritesTouchingBadWrEioFailWholeAndStoreNothing) {
  const AddressRange bad{5 * UNIT + 100, 1};
  TestDrive d(with_faults(Mode::Genuine, SPACE, 0, 0, {}, {}, bad));
  (*d).cache = make_write_cache(CacheKind::Lru, UNIT);
  drive_add_image(*d, "disk");
  std::uint64_t id = 0;
  ASSERT_EQ(drive_open(*d, "disk", &id), 0);
  const struct {
    std::uint64_t at;
    std::uint64_t size;
    long result;
  } writes[] = {
      {4 * UNIT, 2 * UNIT, -EIO},        // across it
      {5 * UNIT + 100, 1, -EIO},         // the bad byte alone
      {5 * UNIT, 100, 100},              // ends right before it
      {5 * UNIT + 101, SECTOR, SECTOR},  // starts right after it
  };
  for (const auto& w : writes) {
    EXPECT_EQ(drive_write(*d, id, w.at, std::vector<std::byte>(w.size, std::byte{9})), w.result) << w.at;
  }
  std::vector<std::byte> got(UNIT);
  ASSERT_EQ(drive_read(*d, id, 4 * UNIT + UNIT, got), static_cast<long>(UNIT));
  for (std::uint64_t i = 0; i < 101 + SECTOR; ++i) {
    const std::byte want = i < 100 || i > 100 ? std::byte{9} : std::byte{0};
    ASSERT_EQ(got[i], want) << i;
  }
  EXPECT_EQ(sector_at(*d, id, 4 * UNIT), 0);  // the failed writes left unit 4 as it was
  drive_release(*d, id);
}

// A drive that takes anything but a partition table: sector 0 with the boot
// signature at its end fails, other content and other sectors do not.
TEST(Drive, RefuseTableFailsOnlyTheBootSignatureInSectorZero) {
  Geometry g = with_faults(Mode::Genuine, SPACE, 0, 0);
  g.faults.refuse_table = true;
  TestDrive d(g);
  drive_add_image(*d, "disk");
  std::uint64_t id = 0;
  ASSERT_EQ(drive_open(*d, "disk", &id), 0);
  std::vector<std::byte> table(SECTOR, std::byte{1});
  table[510] = std::byte{0x55};
  table[511] = std::byte{0xAA};
  EXPECT_EQ(drive_write(*d, id, 0, table), -EIO);
  EXPECT_EQ(drive_write(*d, id, SECTOR, table), static_cast<long>(SECTOR));
  EXPECT_EQ(drive_write(*d, id, 0, std::vector<std::byte>(UNIT, std::byte{2})), static_cast<long>(UNIT));
  const std::span<const std::byte> tail(table.data() + 500, 12);
  EXPECT_EQ(drive_write(*d, id, 500, tail), -EIO);  // the signature's bytes alone
  drive_release(*d, id);
}

struct CacheCase {
  const char* name;
  Mode mode;
  CacheKind kind;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class CacheTest : public ::testing::TestWithParam<CacheCase> {};

// A sector written past the real capacity reads back from the cache while
// it holds it, and from the flash once CACHE more bytes went elsewhere.
TEST_P(CacheTest, AnswersPastTheRealCapacityUntilItForgets) {
  const auto [name, mode, kind] = GetParam();
  const std::uint64_t real = 5 * UNIT + 3 * SECTOR;
  const std::uint64_t cache = 2 * UNIT;
  TestDrive d(with_faults(mode, real, 0, 0));
  (*d).cache = make_write_cache(kind, cache);
  drive_add_image(*d, "disk");
  std::uint64_t id = 0;
  ASSERT_EQ(drive_open(*d, "disk", &id), 0);
  const std::uint64_t past = real + SECTOR;  // wraps onto address SECTOR
  ASSERT_EQ(drive_write(*d, id, past, sector_of(7)), static_cast<long>(SECTOR));
  ASSERT_EQ(drive_write(*d, id, past + SECTOR, sector_of(8)), static_cast<long>(SECTOR));
  EXPECT_EQ(sector_at(*d, id, past), 7);
  EXPECT_EQ(sector_at(*d, id, past + SECTOR), 8);
  // One read over both and the flash around them.
  std::vector<std::byte> three(3 * SECTOR);
  ASSERT_EQ(drive_read(*d, id, past - SECTOR, three), static_cast<long>(three.size()));
  EXPECT_EQ(three[SECTOR], std::byte{7});
  EXPECT_EQ(three[2 * SECTOR], std::byte{8});

  const int flash = mode == Mode::Wrap ? 7 : 0;  // what the flash made of it
  EXPECT_EQ(sector_at(*d, id, SECTOR), flash);
  // Elsewhere, in one stream, less than the cache: lru still holds it, seq does not.
  const std::vector<std::byte> other(cache - 2 * SECTOR, std::byte{1});
  ASSERT_EQ(drive_write(*d, id, 2 * UNIT, other), static_cast<long>(other.size()));
  EXPECT_EQ(sector_at(*d, id, past), kind == CacheKind::Lru ? 7 : flash);
  ASSERT_EQ(drive_write(*d, id, 2 * UNIT + other.size(), sector_of(1)), static_cast<long>(SECTOR));
  EXPECT_EQ(sector_at(*d, id, past), flash);
  EXPECT_EQ(sector_at(*d, id, past + SECTOR), kind == CacheKind::Lru ? 8 : (mode == Mode::Wrap ? 8 : 0));
  drive_release(*d, id);
}

INSTANTIATE_TEST_SUITE_P(Caches, CacheTest,
                         ::testing::Values(CacheCase{"drop_lru", Mode::Drop, CacheKind::Lru},
                                           CacheCase{"drop_seq", Mode::Drop, CacheKind::Seq},
                                           CacheCase{"wrap_lru", Mode::Wrap, CacheKind::Lru},
                                           CacheCase{"wrap_seq", Mode::Wrap, CacheKind::Seq}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fakedrive
