#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace capsleuth {

using Clock = std::chrono::steady_clock;

/// The file-system statistics the probe reads, as statvfs reports them.
struct FsFigures {
  std::uint64_t block_size = 0;        // f_bsize
  std::uint64_t blocks = 0;            // f_blocks
  std::uint64_t available_blocks = 0;  // f_bavail
};

/// The bytes of a file system not free for an unprivileged writer: its size
/// less f_bavail, the reserve of a file system that keeps one included.
inline std::uint64_t used_bytes(const FsFigures& figures) {
  const std::uint64_t blocks =
      figures.blocks > figures.available_blocks ? figures.blocks - figures.available_blocks : 0;
  return blocks * figures.block_size;
}

/// The operating-system services of the write phase, as callables so that
/// tests can steer free space, the clock and failing writes. `real_os()` binds
/// them to the system.
struct WriteOs {
  /// statvfs of a path; fails with the call's errno as an OS error.
  std::function<Result<FsFigures>(const std::string& path)> statvfs;
  /// fstatvfs of an open directory: the same figures, for the file system it is on.
  std::function<Result<FsFigures>(int fd)> fstatvfs;
  /// Runs a program found through PATH; its stdout when it exits with status 0.
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run_program;
  /// The monotonic clock.
  std::function<Clock::time_point()> now;
  /// write(2) and fdatasync(2) on a test file: -1 with errno set on failure.
  std::function<ssize_t(int fd, const std::byte* data, std::size_t size)> write;
  std::function<int(int fd)> sync;
};

/// The binding to the real system.
const WriteOs& real_os();

/// Seconds as a double (whole seconds plus nanoseconds / 10^9).
inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// True when `interval` whole seconds or more have passed since `since`.
inline bool interval_passed(Clock::time_point since, Clock::time_point now, std::chrono::seconds interval) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= interval;
}

}  // namespace capsleuth
