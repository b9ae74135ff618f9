/*
 * Binds the WriteOs callables to the real system calls, the steady clock and
 * run_collecting_stdout. The two statvfs wrappers copy the same three figures and turn a failure
 * into an error from errno.
 */
#include "device/os.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "device/spawn.h"

namespace capsleuth {

namespace {

Result<FsFigures> real_statvfs(const std::string& path) {
  // A path with a NUL byte cannot reach the call; it fails as the call would.
  if (path.find('\0') != std::string::npos) return fail(os_error(EINVAL));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(last_os_error());
  return FsFigures{st.f_bsize, st.f_blocks, st.f_bavail};
}

Result<FsFigures> real_fstatvfs(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return fail(last_os_error());
  return FsFigures{st.f_bsize, st.f_blocks, st.f_bavail};
}

}  // namespace

const WriteOs& real_os() {
  // Built on the first call and shared by all later ones, so the returned reference stays valid
  // until the program's static objects are destroyed.
  static const WriteOs os{
      .statvfs = real_statvfs,
      .fstatvfs = real_fstatvfs,
      .run_program = run_collecting_stdout,
      .now = [] { return Clock::now(); },
      .write = [](int fd, const std::byte* data, std::size_t size) { return ::write(fd, data, size); },
      .sync = [](int fd) { return ::fdatasync(fd); },
  };
  return os;
}

}  // namespace capsleuth
