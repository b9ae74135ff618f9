#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace capsleuth {

/// Where journals live by default: /var/lib/capsleuth for root, else
/// $XDG_STATE_HOME/capsleuth (when set to an absolute path) or
/// $HOME/.local/state/capsleuth. Fails with NotFound when neither variable
/// gives a place. Null pointers stand for unset variables.
Result<std::string> journal_directory_for(bool root, const char* xdg_state_home, const char* home);

/// The same for this process (its effective user and environment).
Result<std::string> default_journal_directory();

/// Makes sure `directory` exists (creating it and missing parents with mode
/// 0700) and is safe for journals: a directory of this user that no one else
/// may write to. Fails with the OS error, or PermissionDenied naming the
/// problem.
Result<void> prepare_journal_directory(const std::string& directory);

/// Fails with InvalidInput when `directory` lies on the device under test
/// (`device`, its st_rdev): the file system's device is that device, one of
/// its partitions, or stacked on it (device-mapper, md: the "slaves" in
/// sysfs; a loop device over a file that lies on it). `sysfs` is where sysfs is mounted. A file system
/// without a block device (tmpfs, btrfs' anonymous devices) passes when its number differs.
Result<void> check_journal_off_device(dev_t device, const std::string& directory,
                                      const std::string& sysfs = "/sys");

/// The memory file system ("tmpfs", "ramfs") that `directory` lies on; nullopt
/// for any other, or when it cannot be looked at. A journal there does not
/// outlive a power loss.
std::optional<std::string_view> memory_file_system(const std::string& directory);

}  // namespace capsleuth
