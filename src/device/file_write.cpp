#include "device/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace capsleuth {

namespace {

// Turns O_DIRECT on or off; false when it was already so, or the file system refuses.
bool switch_direct(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_DIRECT) != 0) == on) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

}  // namespace

bool write_around_cache(int fd) { return switch_direct(fd, true); }

Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data, CachedRetry retry) {
  while (!data.empty()) {
    const ssize_t n = os.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if ((error == EINVAL || retry == CachedRetry::AnyError) && switch_direct(fd, false)) continue;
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
