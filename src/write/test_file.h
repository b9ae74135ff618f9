#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"
#include "write/os.h"

namespace capsleuth {

/// An open test file; closed when it goes out of scope.
struct TestFileFd {
  int fd = -1;
  TestFileFd() = default;
  explicit TestFileFd(int fd) : fd(fd) {}
  TestFileFd(TestFileFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  TestFileFd& operator=(TestFileFd&&) = delete;
  ~TestFileFd();
};

/// Creates or truncates `name` for writing (mode 0666 before the umask); fails
/// with the OS error.
Result<TestFileFd> create_test_file(const std::string& name);

/// Writes all of `data`, continuing partial writes and retrying EINTR; fails
/// with the OS error, or WriteZero when a write accepts no byte.
Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data);

/// Puts the file's data on the device (fdatasync, retrying EINTR) and drops its
/// pages from the cache, so that reading it back reaches the device; fails
/// with the sync's OS error (ENOSPC of a delayed allocation is StorageFull).
Result<void> settle_test_file(const WriteOs& os, int fd);

}  // namespace capsleuth
