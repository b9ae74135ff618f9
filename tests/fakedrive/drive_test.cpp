#include "drive.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

Geometry geometry(Mode mode, std::uint64_t advertised, std::uint64_t real, std::byte blank = std::byte{0}) {
  return {advertised, real, CLUSTER, mode, blank};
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

}  // namespace
}  // namespace fakedrive
