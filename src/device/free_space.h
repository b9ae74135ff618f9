#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "device/df_output.h"
#include "device/os.h"

namespace capsleuth {

struct TestSeries;

/// What the free-space probe finds, step by step.
class SpaceEvents {
 public:
  /// The probe starts on the file system that holds `dir` (as resolved).
  virtual void space_probe_started(std::string_view dir) = 0;
  /// statvfs's figures, in bytes.
  virtual void space_figures(std::uint64_t total, std::uint64_t used, std::uint64_t available) = 0;
  /// statvfs failed with `os_code`; `df` is asked instead.
  virtual void statvfs_failed(int os_code) = 0;
  /// The free bytes `df` gave.
  virtual void df_figure(std::uint64_t available) = 0;

 protected:
  ~SpaceEvents() = default;
};

/// The bytes free to unprivileged users on the file system of `path`
/// (resolved by resolve_target_dir, device/series.h), or with a margin
/// (percent, clamped to 0..100) that share of them; tells `events` the
/// figures it finds. A target that does not exist yet is measured at its
/// nearest existing ancestor; nothing is created. Fails with kind Other,
/// "Could not determine available space for <dir>", when neither statvfs nor
/// `df` gives a figure.
Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          SpaceEvents& events, const WriteOs& os = real_os());

/// The same for the file system of the series' directory, measured through
/// the directory the series holds (fstatvfs): never another file system.
/// Fails with NotConnected (check_drive) when the drive under test is gone.
/// While the directory is still to be made, its nearest existing ancestor
/// is measured by its path.
Result<std::uint64_t> get_available_space(const TestSeries& series, std::optional<double> margin,
                                          SpaceEvents& events, const WriteOs& os = real_os());

}  // namespace capsleuth
