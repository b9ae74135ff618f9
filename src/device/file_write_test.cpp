#include "device/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/aligned_buffer.h"
#include "device/unique_fd.h"

namespace capsleuth {
namespace {

bool direct(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

// A file in memory, deleted at the end of the test.
struct ScratchFile {
  std::string path;
  UniqueFd fd;
  ScratchFile() {
    char name[] = "/dev/shm/capsleuth-write-XXXXXX";
    fd = UniqueFd(::mkstemp(name));
    path = name;
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
};

// A direct write that fails as the retry rule says goes through the page
// cache instead, whole, and the file stays cached; other failures, and any
// failure of a cached write, are the failures they are.
TEST(WriteAll, AFailedDirectWriteIsMadeAgainThroughTheCacheWhereTheRuleSays) {
  struct Case {
    CachedRetry retry;
    int error;
    bool retried;
  };
  for (const Case c : {Case{CachedRetry::Invalid, EINVAL, true}, Case{CachedRetry::Invalid, EIO, false},
                       Case{CachedRetry::AnyError, EIO, true}, Case{CachedRetry::AnyError, ENOSPC, true}}) {
    SCOPED_TRACE(testing::Message() << "error " << c.error << ", any error " << (c.retry == CachedRetry::AnyError));
    ScratchFile file;
    ASSERT_GE(file.fd.get(), 0);
    if (!write_around_cache(file.fd.get())) GTEST_SKIP() << "/dev/shm takes no O_DIRECT here";
    ASSERT_TRUE(direct(file.fd.get()));

    WriteOs os = real_os();
    int refused = 0;
    os.write = [&](int fd, const std::byte* data, std::size_t size) -> ssize_t {
      if (direct(fd)) {
        ++refused;
        errno = c.error;
        return -1;
      }
      return ::write(fd, data, size);
    };
    AlignedBuffer data(8192);
    for (std::size_t i = 0; i < data.span().size(); ++i) data.span()[i] = static_cast<std::byte>(i * 7);
    const Result<void> written = write_all(os, file.fd.get(), data.span(), c.retry);
    EXPECT_EQ(refused, 1);
    if (!c.retried) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().os_code, c.error);
      continue;
    }
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(direct(file.fd.get()));
    std::vector<std::byte> back(data.span().size());
    ASSERT_EQ(::pread(file.fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.span().begin()));

    // Cached now: the same failure fails the write.
    os.write = [&](int, const std::byte*, std::size_t) -> ssize_t {
      errno = c.error;
      return -1;
    };
    const Result<void> failed = write_all(os, file.fd.get(), data.span(), c.retry);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code, c.error);
  }
}

}  // namespace
}  // namespace capsleuth
