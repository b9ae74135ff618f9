// The mounted simulator checked with ordinary tools and system calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakedrive_mount.h"

namespace {

using capsleuth::testing::file_size;
using capsleuth::testing::TempDir;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t BLOCK = 65536;

int sh(const std::string& command) { return std::system(command.c_str()); }

// A file of `blocks` 64 KiB blocks whose first eight bytes hold the block's
// index; the rest is a fill byte.
void write_numbered(const std::string& path, std::uint64_t blocks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> block(BLOCK, 'x');
  for (std::uint64_t k = 0; k < blocks; ++k) {
    std::memcpy(block.data(), &k, sizeof k);
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(BLOCK));
  }
  ::close(fd);
}

// The index each block reads back with; `drop_cache` first asks the kernel to
// forget the file's cached pages.
std::vector<std::uint64_t> read_numbers(const std::string& path, bool drop_cache) {
  std::vector<std::uint64_t> numbers;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return numbers;
  if (drop_cache) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> block(BLOCK);
  while (::read(fd, block.data(), block.size()) == static_cast<ssize_t>(BLOCK)) {
    std::uint64_t k = 0;
    std::memcpy(&k, block.data(), sizeof k);
    numbers.push_back(k);
  }
  ::close(fd);
  return numbers;
}

TEST(FakedriveMount, GenuineDriveReportsItsSizeStoresEveryByteAndFillsWithEnospc) {
  FAKEDRIVE_MOUNT(drive, "advertised=16M,mode=genuine");
  struct statvfs st {};
  ASSERT_EQ(::statvfs(drive.path().c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks * st.f_frsize, 16 * MiB);
  EXPECT_EQ(st.f_bavail * st.f_bsize, 16 * MiB);

  // dd runs into the end of the drive: the bytes that fit are stored first.
  TempDir tmp;
  ASSERT_EQ(sh("head -c " + std::to_string(20 * MiB) + " /dev/urandom > " + (tmp / "src")), 0);
  EXPECT_NE(sh("dd if=" + (tmp / "src") + " of=" + (drive / "f") + " bs=1M 2>" + (tmp / "dd.err")), 0);
  EXPECT_NE(capsleuth::testing::read_file(tmp / "dd.err").find("No space left on device"), std::string::npos);
  EXPECT_EQ(file_size(drive / "f"), 16 * MiB);
  ASSERT_EQ(::statvfs(drive.path().c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(sh("cmp -s -n " + std::to_string(16 * MiB) + " " + (tmp / "src") + " " + (drive / "f")), 0);

  ASSERT_EQ(::unlink((drive / "f").c_str()), 0);
  ASSERT_EQ(::statvfs(drive.path().c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail * st.f_bsize, 16 * MiB);
}

TEST(FakedriveMount, WrapDriveOverwritesEarlyDataWithLateData) {
  FAKEDRIVE_MOUNT(drive, "advertised=8M,real=2M,mode=wrap");
  write_numbered(drive / "f", 96);  // 6 MiB: three turns of the flash
  const auto numbers = read_numbers(drive / "f", true);
  ASSERT_EQ(numbers.size(), 96u);
  for (std::uint64_t k = 0; k < 96; ++k) EXPECT_EQ(numbers[k], 64 + k % 32) << "block " << k;
  EXPECT_EQ(file_size(drive / "f"), 6 * MiB);  // the file table is never fooled
}

TEST(FakedriveMount, DropDriveReadsBlankPastItsRealCapacity) {
  FAKEDRIVE_MOUNT(drive, "advertised=8M,real=2M,mode=drop,blank=ff");
  write_numbered(drive / "f", 64);
  const auto numbers = read_numbers(drive / "f", true);
  ASSERT_EQ(numbers.size(), 64u);
  for (std::uint64_t k = 0; k < 64; ++k) EXPECT_EQ(numbers[k], k < 32 ? k : UINT64_MAX) << "block " << k;
}

TEST(FakedriveMount, KeepCacheServesTheWrittenDataUntilTheCacheIsDropped) {
  FAKEDRIVE_MOUNT(drive, "advertised=8M,real=2M,mode=wrap,keep_cache");
  write_numbered(drive / "f", 64);
  // From RAM the drive looks genuine; from the flash it does not.
  const auto cached = read_numbers(drive / "f", false);
  ASSERT_EQ(cached.size(), 64u);
  EXPECT_EQ(cached[0], 0u);
  const auto flash = read_numbers(drive / "f", true);
  ASSERT_EQ(flash.size(), 64u);
  EXPECT_EQ(flash[0], 32u);
}

}  // namespace
