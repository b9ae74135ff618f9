#pragma once

#include <cstdint>

#include "core/error.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// The size in bytes of the open test file `file`; fails with the system's error.
Result<std::uint64_t> test_file_size(const UniqueFd& file);

/// Asks the kernel to forget the file's cached pages, so that the read-back
/// reaches the device even without root rights. Best effort.
void drop_cached_pages(const UniqueFd& file);

/// Tells the kernel the file is read from start to end: it reads further
/// ahead (twice its usual window), so the device is kept busy while a read
/// is checked. Only advice.
void expect_sequential_reads(const UniqueFd& file);

/// Whether reads of a file system of statfs type `fs_type` may bypass the page
/// cache (O_DIRECT): not on FUSE, which gives up a request its daemon does not
/// answer at a fatal signal only when the request is buffered; an O_DIRECT
/// read of a hung daemon holds the process even against SIGKILL.
bool direct_reads_interruptible(long fs_type);

}  // namespace capsleuth
