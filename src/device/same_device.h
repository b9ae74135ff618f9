#pragma once
// A block device is checked once, by its device number; every later open of
// its path must land on that same device, or a drive swapped in meanwhile
// (or a path pointed elsewhere) would take what was meant for the other.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace capsleuth {

/// Fails with InvalidInput, "PATH is no longer the device that was checked
/// (MAJ:MIN, now MAJ:MIN) ...", when the open descriptor `fd` is not the
/// block device `checked`; with the OS error when it cannot be looked at.
Result<void> check_same_device(int fd, const std::string& path, dev_t checked);

}  // namespace capsleuth
