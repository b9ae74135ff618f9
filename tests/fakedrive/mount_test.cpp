// The mounted simulator checked with ordinary tools and system calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakedrive_mount.h"

namespace {

using capsleuth::testing::file_size;
using capsleuth::testing::TempDir;
using namespace std::chrono_literals;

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

// Runs `body` in a child process that exits 0 when it returns true.
template <typename Body>
pid_t spawn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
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

TEST(FakedriveMount, ReadsPastHoldReadsHangWhileTheRestOfTheDriveAnswers) {
  FAKEDRIVE_MOUNT(drive, "advertised=16M,mode=genuine,hold_reads=4M");
  write_numbered(drive / "held", 128);  // 8 MiB
  write_numbered(drive / "other", 48);  // 3 MiB
  std::vector<char> block(BLOCK);
  // A fresh open of the file, its size and a read below the limit, from a
  // child: true when they all answer in time (a hang fails, not blocks, the test).
  auto answers = [&](const std::string& name, std::uint64_t size) {
    const pid_t child = spawn([&] {
      struct stat st {};
      const int fd = ::open((drive / name).c_str(), O_RDONLY);
      return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(size) &&
             ::pread(fd, block.data(), BLOCK, 2 * MiB) == static_cast<ssize_t>(BLOCK);
    });
    const int status = wait_for(child, 5s);
    if (status == -1) ::kill(child, SIGKILL);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(answers("held", 8 * MiB)) << drive.log();

  const pid_t reader = spawn([&] {
    const int fd = ::open((drive / "held").c_str(), O_RDONLY);
    return ::pread(fd, block.data(), BLOCK, 4 * MiB - 4096) >= 0;  // across the limit
  });
  ASSERT_GT(reader, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wait_for(reader, 0ms), -1) << "a read past hold_reads was answered";
  // Not the held file: opening it drops its cached pages, and waits for the
  // page the held read has locked.
  EXPECT_TRUE(answers("other", 3 * MiB)) << "the drive stopped answering while a read was held";
  ::kill(reader, SIGKILL);
  EXPECT_NE(wait_for(reader, 5s), -1) << "the reader of a held read did not die with SIGKILL";
  EXPECT_TRUE(answers("held", 8 * MiB)) << "the held file stayed locked after its reader died";
}

TEST(FakedriveMount, RenumberGivesAFileANewInodeNumberOnceItsLastHandleCloses) {
  FAKEDRIVE_MOUNT(drive, "advertised=8M,mode=genuine,renumber");
  const std::string f = drive / "f";
  auto by_name = [&] {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto by_handle = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  };
  // The kernel sends the release after close() has returned: a stat right
  // after it may still reach the drive first. Half a second is plenty for
  // that, and short of the kernel's default second of cached attributes.
  auto renumbered_from = [&](ino_t old) {
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (by_name() == old && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return by_name();
  };

  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const ino_t created = by_handle(fd);
  ASSERT_NE(created, 0u);
  EXPECT_EQ(by_name(), created);
  ::close(fd);
  const ino_t closed = renumbered_from(created);
  EXPECT_NE(closed, created);
  ASSERT_NE(closed, 0u);

  // Opening does not renumber, and one handle left keeps the number.
  const int a = ::open(f.c_str(), O_RDONLY);
  const int b = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(by_handle(a), closed);
  EXPECT_EQ(by_handle(b), closed);
  ::close(a);
  std::this_thread::sleep_for(200ms);  // a's release lands
  EXPECT_EQ(by_handle(b), closed);
  EXPECT_EQ(by_name(), closed);
  ::close(b);
  const ino_t reclosed = renumbered_from(closed);
  EXPECT_NE(reclosed, closed);
  EXPECT_NE(reclosed, created);
}

TEST(FakedriveMount, SlowUnlinkWaitsWithoutHoldingUpTheRestOfTheDrive) {
  FAKEDRIVE_MOUNT(drive, "advertised=8M,mode=genuine,slow_unlink=500");
  write_numbered(drive / "a", 1);
  write_numbered(drive / "b", 1);
  write_numbered(drive / "open", 4);
  const int fd = ::open((drive / "open").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  using Clock = std::chrono::steady_clock;
  Clock::time_point unlink_begun;
  Clock::time_point unlinked;
  std::thread unlinker([&] {
    unlink_begun = Clock::now();
    EXPECT_EQ(::unlink((drive / "a").c_str()), 0) << std::strerror(errno);
    unlinked = Clock::now();
  });
  std::this_thread::sleep_for(100ms);

  // While the unlink waits: the open file is read, written and stat'ed, and
  // a rename is asked for. The kernel holds the directory's lock for the
  // whole unlink, so the rename waits for it, but must not wait any longer.
  const auto io_begun = Clock::now();
  std::vector<char> block(BLOCK);
  struct stat st {};
  EXPECT_EQ(::pread(fd, block.data(), BLOCK, 2 * BLOCK), static_cast<ssize_t>(BLOCK));
  EXPECT_EQ(::pwrite(fd, block.data(), BLOCK, 4 * BLOCK), static_cast<ssize_t>(BLOCK));
  EXPECT_EQ(::fstat(fd, &st), 0);
  const auto io_done = Clock::now();
  EXPECT_EQ(::renameat2(AT_FDCWD, (drive / "b").c_str(), AT_FDCWD, (drive / "c").c_str(), RENAME_NOREPLACE),
            0)
      << std::strerror(errno);
  const auto renamed = Clock::now();
  unlinker.join();
  ::close(fd);

  // In milliseconds after the unlink was called.
  auto at = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - unlink_begun).count();
  };
  EXPECT_GT(at(io_begun), 0);
  EXPECT_GE(at(unlinked), 500);
  EXPECT_LT(at(io_done) + 200, at(unlinked)) << "the drive stopped serving open files during an unlink";
  EXPECT_LT(at(renamed), at(unlinked) + 200) << "the rename waited for a slow unlink of its own";
  EXPECT_EQ(::access((drive / "a").c_str(), F_OK), -1);
  EXPECT_EQ(file_size(drive / "c"), BLOCK);
  errno = 0;
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, (drive / "c").c_str(), AT_FDCWD, (drive / "open").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(file_size(drive / "open"), 5 * BLOCK);
}

struct LimitCase {
  const char* options;        // on an 8 MiB drive of 32 KiB clusters
  std::uint64_t free_before;  // statvfs's f_bavail * f_frsize on the empty drive
  std::uint64_t accepted;     // bytes the writer gets in before the error
  int error;                  // the errno of the write that fails
  std::uint64_t free_after;   // statvfs's free space then
  int overwrite_error;        // the errno of a 1 MiB overwrite at offset 0 then, 0 when it goes through
};

// A writer of 1 MiB write(2) calls runs until one fails; its fdatasync then
// has nothing left to report: every error reached the write itself.
TEST(FakedriveMount, WriteLimitsAndFreeSpaceReportShowAsTheOptionsSay) {
  constexpr std::uint64_t K = 1024;
  const LimitCase cases[] = {
      // 5500 KiB taken: 172 clusters, the last one partly.
      {"enospc_at=5500K", 8 * MiB, 5500 * K, ENOSPC, 8 * MiB - 172 * 32 * K, 0},
      {"wr_eio_total=5500K", 8 * MiB, 5500 * K, EIO, 8 * MiB - 172 * 32 * K, EIO},
      {"statfs_free=3000K", 2976 * K, 8 * MiB, ENOSPC, 2976 * K, 0},  // 93 whole clusters
      {"statfs_free=1T", 8 * MiB, 8 * MiB, ENOSPC, 8 * MiB, 0},
  };
  std::vector<char> chunk(MiB, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    FAKEDRIVE_MOUNT(drive, std::string("advertised=8M,mode=genuine,") + c.options);
    auto free_space = [&] {
      struct statvfs st {};
      return ::statvfs(drive.path().c_str(), &st) == 0 ? st.f_bavail * st.f_frsize : ~0ul;
    };
    EXPECT_EQ(free_space(), c.free_before);
    const int fd = ::open((drive / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::uint64_t accepted = 0;
    int error = 0;
    for (int calls = 0; error == 0 && calls < 20; ++calls) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) error = errno;
      accepted += n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    EXPECT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(file_size(drive / "f"), c.accepted);
    EXPECT_EQ(free_space(), c.free_after);
    errno = 0;
    EXPECT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 0),
              c.overwrite_error == 0 ? static_cast<ssize_t>(MiB) : -1);
    EXPECT_EQ(errno, c.overwrite_error);
    ::close(fd);
  }
}

// Bytes of the file read back at `offset` as the checker reads them: pread
// again after a short count, until `size` bytes, the end or an error (then in
// `*error`).
std::size_t read_fully(int fd, char* into, std::size_t size, std::uint64_t offset, int* error) {
  std::size_t filled = 0;
  *error = 0;
  while (filled < size) {
    const ssize_t n = ::pread(fd, into + filled, size - filled, static_cast<off_t>(offset + filled));
    if (n <= 0) {
      *error = n < 0 ? errno : 0;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

TEST(FakedriveMount, FaultsShowInWhatTheFileReadsBack) {
  // 6 MiB + 12 KiB of real flash, then noise. The file fills the empty drive
  // from address 0: block k on unit k. Every 4th block has a bit flipped, the
  // writes of every 7th vanish, blocks 35 and 36 read zeros and the third page
  // of block 64 fails.
  constexpr std::uint64_t REAL = 6 * MiB + 12 * 1024;
  FAKEDRIVE_MOUNT(drive,
                  "advertised=8M,real=6156K,mode=droprandom,flip_every=4,drop_every=7,"
                  "bad_zero=2240K:128K,bad_eio=4104K:4K");
  write_numbered(drive / "f", 128);
  const int fd = ::open((drive / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);

  // What block k should read as where the flash is real.
  auto expected = [](std::uint64_t k) {
    std::vector<char> block(BLOCK, 'x');
    std::memcpy(block.data(), &k, sizeof k);
    if (k % 7 == 6) std::fill(block.begin(), block.end(), 0);  // its write vanished
    if (k % 4 == 3) block[40000] ^= 1;
    if (k == 35 || k == 36) std::fill(block.begin(), block.end(), 0);  // bad_zero, over the flip
    return block;
  };

  // A large read across the bad page stops short before it, and the next fails.
  std::vector<char> big(MiB);
  EXPECT_EQ(::pread(fd, big.data(), MiB, 4 * MiB - MiB / 2), static_cast<ssize_t>(MiB / 2 + 8 * 1024));
  errno = 0;
  EXPECT_EQ(::pread(fd, big.data(), MiB, 4 * MiB + 8 * 1024), -1);
  EXPECT_EQ(errno, EIO);

  // Then block by block: only block 64 fails, after its first 8 KiB.
  std::vector<char> block(BLOCK);
  std::vector<char> again(BLOCK);
  std::vector<std::uint64_t> wrong;
  for (std::uint64_t k = 0; k < 128; ++k) {
    int error = 0;
    const std::size_t filled = read_fully(fd, block.data(), BLOCK, k * BLOCK, &error);
    const auto want = expected(k);
    const std::size_t real = std::min(BLOCK, REAL > k * BLOCK ? REAL - k * BLOCK : 0);
    bool right = k == 64 ? filled == 8192 && error == EIO : filled == BLOCK;
    right = right && std::equal(block.begin(), block.begin() + std::min(real, filled), want.begin());
    if (right && real < BLOCK) {
      // Noise past the real flash: no runs of a byte as in the data, zeros
      // or blank flash, and the same at every read.
      long runs = 0;
      for (std::size_t i = real + 1; i < BLOCK; ++i) runs += block[i] == block[i - 1];
      right = runs < static_cast<long>(BLOCK - real) / 64 &&
              read_fully(fd, again.data(), BLOCK, k * BLOCK, &error) == BLOCK && again == block;
    }
    if (!right) wrong.push_back(k);
  }
  ::close(fd);
  EXPECT_EQ(wrong, std::vector<std::uint64_t>{}) << drive.log();
}

// hang_after with a latency: the drive serves reads and writes (each after
// its wait) until a megabyte has gone through, then answers neither, while
// stat and open still answer; a killed reader or writer goes.
TEST(FakedriveMount, AfterHangAfterBytesNoReadOrWriteAnswers) {
  FAKEDRIVE_MOUNT(drive, "advertised=16M,image=disk,direct_io,hang_after=1M,latency_us=2000");
  EXPECT_EQ(file_size(drive / "disk"), 16 * MiB);
  const int fd = ::open((drive / "disk").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> half(MiB / 2, 'h');
  ASSERT_EQ(::pwrite(fd, half.data(), half.size(), 3 * MiB), static_cast<ssize_t>(half.size()));
  std::vector<char> back(MiB / 2);
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 3 * MiB), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == half);
  ::close(fd);

  std::vector<pid_t> stuck;
  for (const bool write : {false, true}) {
    const pid_t child = spawn([&] {
      const int f = ::open((drive / "disk").c_str(), O_RDWR);
      return f >= 0 && (write ? ::pwrite(f, half.data(), 4096, 0) : ::pread(f, back.data(), 4096, 0)) >= 0;
    });
    ASSERT_GT(child, 0);
    stuck.push_back(child);
  }
  std::this_thread::sleep_for(300ms);
  for (const pid_t child : stuck)
    EXPECT_EQ(wait_for(child, 0ms), -1) << "a request past hang_after was answered";
  struct stat st {};
  EXPECT_EQ(::stat((drive / "disk").c_str(), &st), 0);
  for (const pid_t child : stuck) {
    ::kill(child, SIGKILL);
    EXPECT_NE(wait_for(child, 5s), -1) << "a request held by hang_after kept its process";
  }
}

}  // namespace
