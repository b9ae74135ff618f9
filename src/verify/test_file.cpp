/*
 * Opens, measures and reads test files through a descriptor that TestFile owns and closes; a
 * negative fd means that nothing is held.
 */
#include "verify/test_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace capsleuth {

TestFile& TestFile::operator=(TestFile&& other) noexcept {
  // Without this check, a move onto itself would close the descriptor and leave fd at -1.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

TestFile::~TestFile() {
  if (fd >= 0) ::close(fd);
}

Result<TestFile> open_test_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return TestFile(fd);
}

Result<std::uint64_t> test_file_size(const TestFile& file) {
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

void drop_cached_pages(const TestFile& file) { ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED); }

// Reads on from the descriptor's current position, so repeated calls walk through the file. Short
// reads are continued and interrupted ones retried. End of file is an error even on a block
// boundary, so callers need to know how many blocks to ask for.
Result<void> read_block(const TestFile& file, std::span<std::byte, BLOCK_SIZE> block) {
  std::size_t filled = 0;
  while (filled < block.size()) {
    const ssize_t got = ::read(file.fd, block.data() + filled, block.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return fail(make_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    } else if (errno != EINTR) {
      return fail(last_os_error());
    }
  }
  return {};
}

}  // namespace capsleuth
