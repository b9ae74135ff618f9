#include "device/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace capsleuth {

namespace {

// Turns O_DIRECT off again; false when it was not on.
bool stop_writing_around_cache(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

}  // namespace

bool write_around_cache(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data, CachedRetry retry) {
  while (!data.empty()) {
    const ssize_t n = os.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if ((error == EINVAL || retry == CachedRetry::AnyError) && stop_writing_around_cache(fd)) continue;
      errno = error;
      return fail(last_os_error());
    }
    if (n == 0) return fail(make_error(ErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> settle_test_file(const WriteOs& os, int fd) {
  while (os.sync(fd) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // only advice; a refusal costs nothing
  return {};
}

}  // namespace capsleuth
