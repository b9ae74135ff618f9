/*
 * Measures the free bytes of a file system and, if asked, takes a percentage of them. Both public
 * functions pick what to measure, announce it and hand their statvfs or fstatvfs result to
 * measured, which runs df only when that result is an error. Progress goes to SpaceEvents in that
 * same order.
 */
#include "device/free_space.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "device/series.h"

namespace capsleuth {

namespace {

// Rounds down. The negated test also catches NaN, and the upper bound is 2^64, because converting
// a double outside the target's range is undefined.
std::uint64_t share_of(std::uint64_t bytes, double fraction) {
  const double safe = fraction * static_cast<double>(bytes);
  if (!(safe > 0)) return 0;
  if (safe >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(safe);
}

// Sets `error` only on failure, for the caller to report.
std::optional<std::uint64_t> figure_of(const Result<FsFigures>& figures, SpaceEvents& events, int& error) {
  if (!figures) {
    error = figures.error().os_code;
    return std::nullopt;
  }
  const std::uint64_t total = figures->blocks * figures->block_size;
  const std::uint64_t available = figures->available_blocks * figures->block_size;
  // Unsigned subtraction would wrap if more were available than the total.
  const std::uint64_t used = total > available ? total - available : 0;
  events.space_figures(total, used, available);
  return available;
}

// The free bytes from statvfs's `figures` of `dir`, or from `df` of
// `queried` when there are none, and the margin's share of them.
Result<std::uint64_t> measured(const std::string& dir, const std::string& queried,
                               const Result<FsFigures>& figures, std::optional<double> margin,
                               SpaceEvents& events, const WriteOs& os) {
  int error = 0;
  std::optional<std::uint64_t> available = figure_of(figures, events, error);
  if (!available) {
    events.statvfs_failed(error);
    if (const auto output = os.run_program({"df", "-B1", "--output=avail", queried}))
      available = parse_df_output(*output);
    if (!available)
      return fail(make_error(ErrorKind::Other, "Could not determine available space for " + printable(dir)));
    events.df_figure(*available);
  }
  if (!margin) return *available;

  // NaN passes through clamp unchanged, so it is made 0 first. A margin of 150 becomes 100, and 98
  // of 1024000000 bytes gives 1003520000.
  const double m = std::isnan(*margin) ? 0.0 : std::clamp(*margin, 0.0, 100.0);
  return share_of(*available, m / 100.0);
}

}  // namespace

Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          SpaceEvents& events, const WriteOs& os) {
  const std::string dir = resolve_target_dir(path);
  events.space_probe_started(dir);

  // A directory the run has yet to make will hold the space of its nearest
  // existing ancestor; the path goes to the system byte for byte.
  const std::string queried = nearest_existing(dir).value_or(dir);
  return measured(dir, queried, os.statvfs(queried), margin, events, os);
}

Result<std::uint64_t> get_available_space(const TestSeries& series, std::optional<double> margin,
                                          SpaceEvents& events, const WriteOs& os) {
  // Without an open directory there is nothing to hold on to, so the path is measured instead.
  if (series.dir_fd.get() < 0) return get_available_space(series.dir, margin, events, os);
  // Checked before anything is announced or measured, so a failed check leaves no events behind.
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  events.space_probe_started(series.dir);
  return measured(series.dir, series.dir, os.fstatvfs(series.dir_fd.get()), margin, events, os);
}

}  // namespace capsleuth
