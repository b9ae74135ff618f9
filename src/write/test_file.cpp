/*
 * Carries a test file through creation, writing and syncing on one descriptor, turning a failed
 * system call into an error value.
 */
#include "write/test_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace capsleuth {

TestFileFd::~TestFileFd() {
  // A moved-from object holds -1, so the descriptor is closed only once.
  if (fd >= 0) ::close(fd);  // a failing close changes nothing for the run
}

Result<TestFileFd> create_test_file(const std::string& name) {
  // open() stops at the first NUL, so "a\0b" would create or truncate "a".
  if (name.find('\0') != std::string::npos) return fail(os_error(EINVAL));
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  return TestFileFd(fd);
}

Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = os.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // Zero would leave `data` unchanged and loop forever; after 4 of 10 bytes, the next call gets
    // 6.
    if (n == 0) return fail(make_error(ErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> settle_test_file(const WriteOs& os, int fd) {
  // Sync comes first because POSIX_FADV_DONTNEED leaves dirty pages cached.
  while (os.sync(fd) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // only advice; a refusal costs nothing
  return {};
}

}  // namespace capsleuth
