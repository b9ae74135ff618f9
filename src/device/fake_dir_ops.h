#pragma once
// DirOps for tests: the real calls, with hooks that run just before an open,
// a rename or an unlink reaches the system (where another program could act), and a
// record of what was renamed and unlinked.

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/dir_ops.h"

namespace capsleuth::testing {

struct FakeDirOps {
  /// Runs before each open, with the directory and the name.
  std::function<void(int dir_fd, const std::string& name)> before_open;
  /// Runs before each rename, with the directory and the two names.
  std::function<void(int dir_fd, const std::string& from, const std::string& to)> before_rename;
  /// Decides an unlink before it reaches the system: nullopt lets it
  /// through, otherwise the errno it fails with.
  std::function<std::optional<int>(const std::string& name)> refuse_unlink;
  std::vector<std::pair<std::string, std::string>> renamed;
  std::vector<std::string> unlinked;
  DirOps ops;

  FakeDirOps() {
    const DirOps& real = real_dir_ops();
    ops = DirOps{
        .fstatat = real.fstatat,
        .openat =
            [this, &real](int dir_fd, const char* name, int flags, mode_t mode) {
              if (before_open) before_open(dir_fd, name);
              return real.openat(dir_fd, name, flags, mode);
            },
        .rename =
            [this, &real](int dir_fd, const char* from, const char* to, unsigned flags) {
              if (before_rename) before_rename(dir_fd, from, to);
              const int result = real.rename(dir_fd, from, to, flags);
              if (result == 0) renamed.emplace_back(from, to);
              return result;
            },
        .unlinkat =
            [this, &real](int dir_fd, const char* name, int flags) {
              if (refuse_unlink)
                if (const std::optional<int> error = refuse_unlink(name)) {
                  errno = *error;
                  return -1;
                }
              const int result = real.unlinkat(dir_fd, name, flags);
              if (result == 0) unlinked.emplace_back(name);
              return result;
            },
        .mkdirat = real.mkdirat,
    };
  }
  FakeDirOps(const FakeDirOps&) = delete;
  FakeDirOps& operator=(const FakeDirOps&) = delete;
};

}  // namespace capsleuth::testing
