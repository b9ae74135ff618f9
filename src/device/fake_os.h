#pragma once
// A WriteOs for tests: steered free space, a clock that moves only when the
// test (or a write) says so, and writes and syncs that can be made to fail.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/os.h"

namespace capsleuth::testing {

struct FakeOs {
  std::optional<FsFigures> figures = FsFigures{4096, 1000000, 250000};
  int statvfs_errno = ENOENT;                  // when figures is empty
  std::optional<std::string> df_output;        // nullopt: df fails
  std::vector<std::string> statvfs_paths;      // every path statvfs was asked about
  int fstatvfs_calls = 0;                      // every look at an open directory
  std::vector<std::vector<std::string>> runs;  // every program run
  Clock::time_point time{};
  Clock::duration per_write{};  // how far each write moves the clock
  int writes = 0;
  int syncs = 0;
  /// Bytes the drive takes in all; a write past them is cut short there, and
  /// one that starts there fails with ENOSPC. nullopt: no end.
  std::optional<std::uint64_t> accepts;
  std::uint64_t accepted = 0;
  /// Decides a write before it reaches the file: nullopt lets it through,
  /// otherwise the value write(2) returns (with errno set by the hook).
  std::function<std::optional<ssize_t>(int call, int fd, const std::byte* data, std::size_t size)> on_write;
  std::function<int(int call)> on_sync;  // 0 or -1 with errno set

  WriteOs os() {
    return WriteOs{
        .statvfs = [this](const std::string& path) -> Result<FsFigures> {
          statvfs_paths.push_back(path);
          if (figures) return *figures;
          return fail(os_error(statvfs_errno));
        },
        .fstatvfs = [this](int) -> Result<FsFigures> {
          ++fstatvfs_calls;
          if (figures) return *figures;
          return fail(os_error(statvfs_errno));
        },
        .run_program =
            [this](const std::vector<std::string>& argv) {
              runs.push_back(argv);
              return df_output;
            },
        .now = [this] { return time; },
        .write = [this](int fd, const std::byte* data, std::size_t size) -> ssize_t {
          const int call = ++writes;
          time += per_write;
          if (on_write)
            if (const auto forced = on_write(call, fd, data, size)) return *forced;
          if (accepts) {
            if (accepted >= *accepts) {
              errno = ENOSPC;
              return -1;
            }
            size = std::min<std::size_t>(size, *accepts - accepted);
          }
          const ssize_t n = ::write(fd, data, size);
          if (n > 0) accepted += static_cast<std::uint64_t>(n);
          return n;
        },
        .sync =
            [this](int fd) {
              const int call = ++syncs;
              if (on_sync) return on_sync(call);
              return ::fdatasync(fd);
            },
    };
  }
};

}  // namespace capsleuth::testing
