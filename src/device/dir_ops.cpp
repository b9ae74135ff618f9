/*
 * Binds each directory operation to its system call, passing arguments, result and errno straight
 * through.
 */
#include "device/dir_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace capsleuth {

const DirOps& real_dir_ops() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const DirOps ops{
      .fstatat = [](int dir_fd, const char* name, struct stat* st,
                    int flags) { return ::fstatat(dir_fd, name, st, flags); },
      .openat = [](int dir_fd, const char* name, int flags,
                   mode_t mode) { return ::openat(dir_fd, name, flags, mode); },
      .rename =
          [](int dir_fd, const char* from, const char* to, unsigned flags) {
            // A plain rename takes the older call and so does not depend on renameat2 being
            // supported.
            return flags == 0 ? ::renameat(dir_fd, from, dir_fd, to) : ::renameat2(dir_fd, from, dir_fd, to, flags);
          },
      .unlinkat = [](int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); },
      .mkdirat = [](int dir_fd, const char* name, mode_t mode) { return ::mkdirat(dir_fd, name, mode); },
  };
  return ops;
}

}  // namespace capsleuth
