#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"
#include "device/os.h"

namespace capsleuth {

/// Asks for the file's writes to bypass the page cache (O_DIRECT) where its
/// file system takes them: the data goes to the device as it is written,
/// without a copy in memory that a sync would have to flush, or a later
/// open to throw away. False when the file system refuses (the writes are
/// then cached, as before).
bool write_around_cache(int fd);

/// Which failures of a direct write are tried again through the page cache.
enum class CachedRetry {
  Invalid,   // EINVAL: a size or place the file system cannot take uncached
  AnyError,  // any: FUSE fails a direct write cut short by a full drive with
             // EIO, where the same write through the cache gets the drive's own answer
};

/// Writes all of `data`, continuing partial writes and retrying EINTR; fails
/// with the OS error, or WriteZero when a write accepts no byte. A direct
/// write that fails as `retry` says is made again through the page cache,
/// which the file keeps from then on: the bytes a failed write may have put
/// in place are written again, the same.
Result<void> write_all(const WriteOs& os, int fd, std::span<const std::byte> data,
                       CachedRetry retry = CachedRetry::Invalid);

/// Puts the file's data on the device (fdatasync, retrying EINTR) and drops its
/// pages from the cache, so that reading it back reaches the device; fails
/// with the sync's OS error (ENOSPC of a delayed allocation is StorageFull).
Result<void> settle_test_file(const WriteOs& os, int fd);

}  // namespace capsleuth
