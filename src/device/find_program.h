#pragma once
// Finding the system's own programs (mkfs, FUSE drivers) before running them,
// so that a missing one is reported with the package that brings it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace capsleuth {

/// The directories searched after PATH: where Debian puts programs for root,
/// which a user's PATH often lacks.
inline const std::vector<std::string> SYSTEM_PROGRAM_DIRS = {"/usr/sbin", "/sbin"};

/// The full path of the executable file `name` in the first directory of
/// $PATH that has one (relative entries skipped), else in `more_dirs`;
/// nullopt when none has it.
std::optional<std::string> find_program(std::string_view name,
                                        const std::vector<std::string>& more_dirs = SYSTEM_PROGRAM_DIRS);

/// NotFound: "<name> is not installed (package <package>)".
Error missing_program(std::string_view name, std::string_view package);

/// find_program, or missing_program when it finds nothing.
Result<std::string> require_program(std::string_view name, std::string_view package,
                                    const std::vector<std::string>& more_dirs = SYSTEM_PROGRAM_DIRS);

}  // namespace capsleuth
