#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "console/style.h"
#include "write/df_output.h"
#include "write/os.h"

namespace capsleuth {

/// The directory whose file system is examined for a test-file path: an
/// existing directory is its own target; an existing regular file, or a name
/// with an extension, stands in its parent ("." when there is none); any other
/// path is taken as a directory. The path is canonicalised when it exists.
std::string resolve_target_dir(std::string_view path);

/// The bytes free to unprivileged users on the file system of `path`
/// (resolved as above), or with a margin (percent, clamped to 0..100) that
/// share of them; prints the figures it finds. Creates the target's missing
/// parent directories and fails with that error; fails with kind Other,
/// "Could not determine available space for <dir>", when neither statvfs nor
/// `df` gives a figure.
Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          OutputStyle style, const WriteOs& os = real_os());

}  // namespace capsleuth
