// The simulated counterfeit drive as a block device: a loop device over the
// one file of the drive, read and written with O_DIRECT, sector by sector.
#include "support/fake_block_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using capsleuth::testing::FakeBlockDevice;
using capsleuth::testing::FakeDriveSetup;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t SECTOR = 512;

// A buffer aligned for O_DIRECT, freed when dropped.
struct Aligned {
  explicit Aligned(std::size_t size) : size(size) {
    if (::posix_memalign(&data, 4096, size) != 0) data = nullptr;
  }
  ~Aligned() { std::free(data); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  unsigned char* bytes() const { return static_cast<unsigned char*>(data); }
  void* data = nullptr;
  std::size_t size;
};

// The device opened for O_DIRECT reads and writes, closed when dropped.
struct Direct {
  explicit Direct(const std::string& device) : fd(::open(device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC)) {}
  ~Direct() {
    if (fd >= 0) ::close(fd);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Writes `size` bytes of `value` at `offset`: 0, or the errno.
  int write(std::uint64_t offset, std::uint64_t size, unsigned char value) const {
    Aligned buf(size);
    std::memset(buf.data, value, size);
    const ssize_t n = ::pwrite(fd, buf.data, size, static_cast<off_t>(offset));
    return n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
  }
  // The byte the sector at `offset` is full of, -1 when it is mixed, or
  // -errno when the read fails.
  int sector(std::uint64_t offset) const {
    Aligned buf(SECTOR);
    const ssize_t n = ::pread(fd, buf.data, SECTOR, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(SECTOR)) return n < 0 ? -errno : -EIO;
    for (std::size_t i = 1; i < SECTOR; ++i) {
      if (buf.bytes()[i] != buf.bytes()[0]) return -1;
    }
    return buf.bytes()[0];
  }
  int fd;
};

#define FAKE_BLOCK_DEVICE(var, setup)                                                                \
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  std::string var##_why;                                                                             \
  const auto var = FakeBlockDevice::create((setup), &var##_why);                                     \
  ASSERT_TRUE(var) << var##_why

struct ModeCase {
  const char* name;
  const char* mode;
  std::uint64_t real;
};

class DeviceModeTest : public ::testing::TestWithParam<ModeCase> {};

// Sectors written just past the real capacity, and two turns past it: where
// they land shows at device offsets exactly, for a real size that is no
// power of two, nor a whole number of clusters or pages.
TEST_P(DeviceModeTest, RealCapacityShowsAtItsDeviceOffsetToTheSector) {
  const auto [name, mode, real] = GetParam();
  FAKE_BLOCK_DEVICE(drive, (FakeDriveSetup{.advertised = 128 * MiB, .real = real, .mode = mode}));
  const Direct dev(drive->device());
  ASSERT_GE(dev.fd, 0) << std::strerror(errno);
  const bool wrap = std::string(mode) == "wrap";
  for (std::uint64_t k = 0; k < 4; ++k) ASSERT_EQ(dev.write(k * SECTOR, SECTOR, 0x10 + k), 0);
  ASSERT_EQ(dev.write(real - SECTOR, SECTOR, 0x30), 0);
  for (const std::uint64_t k : {0u, 1u, 3u}) {
    ASSERT_EQ(dev.write(real + k * SECTOR, SECTOR, 0x20 + k), 0);
    EXPECT_EQ(dev.sector(k * SECTOR), wrap ? 0x20 + k : 0x10 + k) << "k " << k;
    EXPECT_EQ(dev.sector(real + k * SECTOR), wrap ? 0x20 + k : 0) << "k " << k;
  }
  EXPECT_EQ(dev.sector(2 * SECTOR), 0x12);  // between the writes: untouched
  EXPECT_EQ(dev.sector(real - SECTOR), 0x30);
  if (wrap) {
    ASSERT_EQ(dev.write(2 * real + 2 * SECTOR, SECTOR, 0x40), 0);
    EXPECT_EQ(dev.sector(2 * SECTOR), 0x40);
  }
  EXPECT_EQ(FakeBlockDevice::address_of(real), real);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceModeTest,
                         ::testing::Values(ModeCase{"wrap", "wrap", 37 * MiB + 3 * SECTOR},
                                           ModeCase{"drop", "drop", 37 * MiB + 3 * SECTOR}),
                         [](const auto& info) { return std::string(info.param.name); });

// The drive's cache answers a read past the real capacity right after the
// write, and the flash answers once a cache's worth was written elsewhere.
TEST(FakeBlockDevice, LruCacheAnswersPastTheRealCapacityUntilItForgets) {
  const std::uint64_t real = 37 * MiB + 3 * SECTOR;
  FAKE_BLOCK_DEVICE(drive,
                    (FakeDriveSetup{.advertised = 128 * MiB, .real = real, .mode = "drop", .cache = MiB}));
  const Direct dev(drive->device());
  ASSERT_GE(dev.fd, 0) << std::strerror(errno);
  ASSERT_EQ(dev.write(real + 5 * SECTOR, SECTOR, 0x77), 0);
  EXPECT_EQ(dev.sector(real + 5 * SECTOR), 0x77);
  ASSERT_EQ(dev.write(MiB, MiB - SECTOR, 0x11), 0);
  EXPECT_EQ(dev.sector(real + 5 * SECTOR), 0x77);  // one sector short of forgetting
  ASSERT_EQ(dev.write(4 * MiB, SECTOR, 0x11), 0);
  EXPECT_EQ(dev.sector(real + 5 * SECTOR), 0);
}

TEST(FakeBlockDevice, WritesTouchingABadRangeFailWithEio) {
  FAKE_BLOCK_DEVICE(drive, (FakeDriveSetup{.advertised = 64 * MiB, .faults = "bad_wr_eio=8M:1"}));
  const Direct dev(drive->device());
  ASSERT_GE(dev.fd, 0) << std::strerror(errno);
  EXPECT_EQ(dev.write(8 * MiB - 4096, 8192, 0x55), EIO);
  EXPECT_EQ(dev.write(8 * MiB, SECTOR, 0x55), EIO);
  EXPECT_EQ(dev.write(8 * MiB + SECTOR, SECTOR, 0x66), 0);
  EXPECT_EQ(dev.write(8 * MiB - SECTOR, SECTOR, 0x44), 0);
  EXPECT_EQ(dev.sector(8 * MiB - SECTOR), 0x44);
  EXPECT_EQ(dev.sector(8 * MiB), 0);  // nothing of the failed writes was stored
  EXPECT_EQ(dev.sector(8 * MiB + SECTOR), 0x66);
}

// Waits up to `limit` for the child to end: its wait status, or -1 while it still runs.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// The file behind a loop device; empty once it is detached.
std::string loop_backing(const std::string& device) {
  const std::string name = device.substr(device.rfind('/') + 1);
  const std::string path = "/sys/block/" + name + "/loop/backing_file";
  return capsleuth::testing::file_exists(path) ? capsleuth::testing::read_file(path) : std::string();
}

// A reader stuck on a drive that stopped answering sits in the kernel, out of
// reach of signals, until the drive is pulled; the helper pulls it.
TEST(FakeBlockDevice, HungDriveLetsAKilledReaderGoAndStillCleansUp) {
  FAKE_BLOCK_DEVICE(drive, (FakeDriveSetup{.advertised = 16 * MiB, .faults = "hang_after=1M"}));
  const std::string device = drive->device();
  const std::string backing = loop_backing(device);
  ASSERT_FALSE(backing.empty());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const Direct dev(device);
    Aligned buf(MiB);
    const bool first = ::pread(dev.fd, buf.data, MiB, 0) == static_cast<ssize_t>(MiB);
    (void)!::write(ready[1], first ? "y" : "n", 1);
    (void)::pread(dev.fd, buf.data, SECTOR, static_cast<off_t>(2 * MiB));  // never answers
    ::_exit(3);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y') << "the read below hang_after failed";
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(wait_for(reader, 0ms), -1) << "the read past hang_after was answered";
  ::kill(reader, SIGKILL);
  drive->unplug();
  const int status = wait_for(reader, 20s);
  ASSERT_NE(status, -1) << "the reader outlived the pulled drive";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(drive->device(), "");
  // Another test may have attached the free device since: it must not be this drive.
  EXPECT_NE(loop_backing(device), backing) << device << " is still attached";
}

// Pulled and plugged in again, the drive shows what reached its flash, and
// not what only its cache held.
TEST(FakeBlockDevice, ReplugKeepsTheFlashAndLosesTheCache) {
  const std::uint64_t real = 20 * MiB;
  FAKE_BLOCK_DEVICE(drive,
                    (FakeDriveSetup{.advertised = 64 * MiB, .real = real, .mode = "drop", .cache = MiB}));
  {
    const Direct dev(drive->device());
    ASSERT_EQ(dev.write(3 * MiB, SECTOR, 0x31), 0);
    ASSERT_EQ(dev.write(real, SECTOR, 0x32), 0);
    ASSERT_EQ(dev.sector(real), 0x32);
  }
  std::string why;
  ASSERT_TRUE(drive->replug(&why)) << why;
  const Direct dev(drive->device());
  ASSERT_GE(dev.fd, 0) << std::strerror(errno);
  EXPECT_EQ(dev.sector(3 * MiB), 0x31);
  EXPECT_EQ(dev.sector(real), 0);
}

}  // namespace
