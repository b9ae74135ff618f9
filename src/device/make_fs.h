#pragma once
// Making a file system on a partition through the system's own mkfs programs.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file_system_kind.h"
#include "device/find_program.h"

namespace capsleuth {

/// Makes a file system of `kind` on the partition device `partition_path`
/// with `label` (none when empty), and returns once it is all written:
/// mkfs.vfat (-F 32 from FAT32_MIN_BYTES up, else its own choice), mkfs.exfat,
/// mkfs.ext4 (no reserved blocks, no lazy initialisation). The label is
/// checked first (check_fs_label). Fails with NotFound "mkfs.exfat is not
/// installed (package exfatprogs)" when the program is neither on PATH nor
/// in `program_dirs`, and with the last line the program printed on stderr
/// when it fails. (exfatprogs 1.2.0, Debian 12's, refuses exFAT labels of
/// more than 11 characters: "input string is too long".)
Result<void> make_file_system(const std::string& partition_path, FsKind kind, std::string_view label,
                              const std::vector<std::string>& program_dirs = SYSTEM_PROGRAM_DIRS);

/// Whether make_file_system could run for `kind`: the mkfs program is
/// there. NotFound as make_file_system says it.
Result<void> check_mkfs_program(FsKind kind,
                                const std::vector<std::string>& program_dirs = SYSTEM_PROGRAM_DIRS);

}  // namespace capsleuth
