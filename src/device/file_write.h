#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"
#include "device/os.h"

namespace capsleuth {

/// Writes all of `data`, continuing partial writes and retrying EINTR; fails
/// with the OS error, or WriteZero when a write accepts no byte.
Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data);

/// Puts the file's data on the device (fdatasync, retrying EINTR) and drops its
/// pages from the cache, so that reading it back reaches the device; fails
/// with the sync's OS error (ENOSPC of a delayed allocation is StorageFull).
Result<void> settle_test_file(const WriteOs& os, int fd);

}  // namespace capsleuth
