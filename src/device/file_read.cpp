/*
 * Thin wrappers around fstat and posix_fadvise for an open test file, and the rule for which file
 * systems may be read directly.
 */
#include "device/file_read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

namespace capsleuth {

Result<std::uint64_t> test_file_size(const UniqueFd& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

// Length 0 means up to the file's end. Dirty pages are not dropped, so a sync has to come first.
void drop_cached_pages(const UniqueFd& file) { ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED); }

void expect_sequential_reads(const UniqueFd& file) {
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool direct_reads_interruptible(long fs_type) { return fs_type != FUSE_SUPER_MAGIC; }

}  // namespace capsleuth
