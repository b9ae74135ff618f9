#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/units.h"
#include "device/os.h"
#include "device/series.h"
#include "write/write_events.h"

namespace capsleuth {

/// The MAX-mode size when free space cannot be measured and `force` is set.
inline constexpr std::uint64_t MAX_FALLBACK_SIZE = 10 * GIB;

/// What the write phase will do: where, how many bytes, and since when.
struct WritePlan {
  std::string target_dir;
  std::uint64_t total = 0;  // bytes; 0 writes nothing
  Clock::time_point start;  // the phase start
  /// The free bytes the file system reported at the start, when known (MAX
  /// and forced sizes).
  std::optional<std::uint64_t> available;
  /// The file system's whole size, when known: no MAX run writes more.
  std::optional<std::uint64_t> capacity;
  /// The bytes in use on it at the start (its size less what is free), when
  /// known: what it uses later beyond the run's own data, other programs took.
  std::optional<std::uint64_t> used;
};

/// A forced size above this many times the file system's whole size is
/// refused: no drive takes it, and naming its files alone would take hours.
inline constexpr std::uint64_t FORCED_SIZE_LIMIT_FACTOR = 2;

/// Plans the run in the series' directory (still to be made, or there and
/// held: measured through the series, see get_available_space). Clamps the margin to 1..100,
/// reports the target file system (with `placement`, when given) and settles
/// the total: the margin's share of the free space for size 0 (MAX), else
/// `size` after a space check that `force` skips. Fails with the probe's error (MAX without `force`, or
/// an unmeasurable explicit size), with StorageFull when the size does not
/// fit, with NotConnected when the drive is gone, or with InvalidInput when a forced size is more than
/// FORCED_SIZE_LIMIT_FACTOR times the whole file system.
Result<WritePlan> plan_write(const TestSeries& series, std::uint64_t size, bool force, double safety_margin,
                             WriteEvents& events, const WriteOs& os = real_os(),
                             std::string_view placement = {});

}  // namespace capsleuth
