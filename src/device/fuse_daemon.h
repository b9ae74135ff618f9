#pragma once
// The daemon of a FUSE mount that went to the background by itself: found by
// the files it holds, so that an unmount can wait until it lets go of the
// partition.

#include <chrono>
#include <string>

#include "core/error.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// A pidfd of the process that holds both /dev/fuse and the partition (a
/// block device, or a regular file standing in for one) open. NotFound when
/// no process does.
Result<UniqueFd> find_fuse_daemon(const std::string& partition_path);

/// Waits up to `limit` for the process behind `pidfd` to end; true once it has.
bool wait_for_process_end(const UniqueFd& pidfd, std::chrono::milliseconds limit);

}  // namespace capsleuth
