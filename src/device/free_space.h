#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "device/df_output.h"
#include "device/os.h"
#include "ui/style.h"

namespace capsleuth {

/// The bytes free to unprivileged users on the file system of `path`
/// (resolved by resolve_target_dir, device/series.h), or with a margin (percent, clamped to 0..100) that
/// share of them; prints the figures it finds. A target that does not exist
/// yet is measured at its nearest existing ancestor; nothing is created.
/// Fails with kind Other, "Could not determine available space for <dir>",
/// when neither statvfs nor `df` gives a figure.
Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          OutputStyle style, const WriteOs& os = real_os());

}  // namespace capsleuth
