#pragma once
// The directory operations of a test series, as callables, so that tests can
// step in between two of them (a file put at a test file's name between the
// look at it and its removal). `real_dir_ops()` binds them to the system.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace capsleuth {

/// Each is the system call of its name on a directory descriptor and a bare
/// name: the call's result, -1 with errno set on failure.
struct DirOps {
  std::function<int(int dir_fd, const char* name, struct stat* st, int flags)> fstatat;
  std::function<int(int dir_fd, const char* name, int flags, mode_t mode)> openat;
  /// renameat2(2) within one directory; `flags` 0 is a plain renameat(2).
  std::function<int(int dir_fd, const char* from, const char* to, unsigned flags)> rename;
  std::function<int(int dir_fd, const char* name, int flags)> unlinkat;
  std::function<int(int dir_fd, const char* name, mode_t mode)> mkdirat;
};

/// The binding to the real system.
const DirOps& real_dir_ops();

}  // namespace capsleuth
