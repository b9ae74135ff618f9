#include "device/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace capsleuth {

TestFile& TestFile::operator=(TestFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

TestFile::~TestFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::uint64_t> test_file_size(const TestFile& file) {
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

void drop_cached_pages(const TestFile& file) { ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED); }

}  // namespace capsleuth
