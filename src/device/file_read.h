#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "core/block.h"

namespace capsleuth {

/// A test file open for reading, closed when it goes out of scope.
struct TestFile {
  int fd = -1;

  TestFile() = default;
  explicit TestFile(int descriptor) : fd(descriptor) {}
  TestFile(TestFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
  TestFile& operator=(TestFile&& other) noexcept;
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;
  ~TestFile();
};

/// The file's size in bytes from its open descriptor; fails with the system's error.
Result<std::uint64_t> test_file_size(const TestFile& file);

/// Asks the kernel to forget the file's cached pages, so that the read-back
/// reaches the device even without root rights. Best effort.
void drop_cached_pages(const TestFile& file);

}  // namespace capsleuth
