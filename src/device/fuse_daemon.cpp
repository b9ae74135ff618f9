/*
 * Scans /proc for the first process whose open descriptors include both /dev/fuse and the given
 * partition, then polls a pidfd of it against a deadline. find_fuse_daemon walks the numeric names
 * in /proc, and holds_both walks each candidate's fd directory with the same helper, where a
 * visitor that returns true ends the walk. The pidfd that comes out is what wait_for_process_end
 * takes.
 */
#include "device/fuse_daemon.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace capsleuth {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in a /proc directory that are numbers: process ids or descriptors.
template <class Visit>
void for_each_number(const std::string& dir, Visit visit) {
  const DirHandle handle(::opendir(dir.c_str()));
  // A directory that cannot be opened counts as empty: a process may have ended since it was
  // listed, or its fd directory may be closed to this user.
  if (!handle) return;
  while (const dirent* entry = ::readdir(handle.get())) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // The whole name must parse: "123" is visited, while "self" and "." are skipped.
    if (end != entry->d_name && *end == '\0' && visit(number)) return;
  }
}

// Whether two stats name the same device (or the same file).
bool same_file(const struct stat& a, const struct stat& b) {
  // Block devices are compared by st_rdev, because two nodes for one device can be different
  // inodes.
  if (S_ISBLK(a.st_mode)) return S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holds_both(long pid, const struct stat& partition) {
  bool fuse = false;
  bool device = false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for_each_number(fds, [&](long fd) {
    const std::string link = fds + "/" + std::to_string(fd);
    char target[64] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so only the n bytes it returned are compared; a target cut at
    // 63 bytes cannot equal this short name.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "/dev/fuse") fuse = true;
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0 && same_file(partition, st)) device = true;
    return fuse && device;
  });
  return fuse && device;
}

}  // namespace

Result<UniqueFd> find_fuse_daemon(const std::string& partition_path) {
  struct stat partition {};
  if (::stat(partition_path.c_str(), &partition) != 0)
    return fail(file_error("stat", partition_path, last_os_error()));
  std::optional<long> daemon;
  for_each_number("/proc", [&](long pid) {
    if (pid != ::getpid() && holds_both(pid, partition)) daemon = pid;
    return daemon.has_value();
  });
  if (!daemon) return fail(make_error(ErrorKind::NotFound, "No FUSE daemon holds " + partition_path));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*daemon), 0));
  if (pidfd < 0) return fail(last_os_error());
  return UniqueFd(pidfd);
}

bool wait_for_process_end(const UniqueFd& pidfd, std::chrono::milliseconds limit) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a deadline already past becomes 0, which
    // still checks once.
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    // After EINTR the time left is worked out again from the fixed deadline, so repeated signals
    // do not lengthen the wait.
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace capsleuth
