#include "write/plan.h"

#include <cmath>

#include "core/text.h"
#include "core/units.h"
#include "device/free_space.h"
#include "device/series.h"

namespace capsleuth {

namespace {

double clamp_margin(double margin, WriteEvents& events) {
  const double clamped = std::isnan(margin) || margin < 1 ? 1.0 : margin > 100 ? 100.0 : margin;
  if (std::abs(margin - clamped) > 0.001) events.margin_clamped(clamped, margin);
  return clamped;
}

Result<std::uint64_t> max_mode_total(const TestSeries& dir, bool force, double margin, WriteEvents& events,
                                     const WriteOs& os) {
  const Result<std::uint64_t> safe = get_available_space(dir, margin, events, os);
  if (safe) {
    events.max_mode_planned(margin, *safe);
    return *safe;
  }
  if (!force) return safe;
  events.max_mode_fallback();
  return MAX_FALLBACK_SIZE;
}

Result<std::uint64_t> checked_total(const TestSeries& dir, std::uint64_t size, WriteEvents& events,
                                    const WriteOs& os) {
  const Result<std::uint64_t> available = get_available_space(dir, std::nullopt, events, os);
  if (!available) return available;
  const std::uint64_t have = *available;
  events.space_checked(size, have);
  if (have < size) {
    return fail(make_error(ErrorKind::StorageFull,
                           fmt("Insufficient disk space: need {:.2f} GB, have {:.2f} GB; give a "
                               "smaller size, or MAX to test all the free space",
                               bytes_to_gb(size), bytes_to_gb(have))));
  }
  return size;
}

}  // namespace

Result<WritePlan> plan_write(const TestSeries& series, std::uint64_t size, bool force, double safety_margin,
                             WriteEvents& events, const WriteOs& os, std::string_view placement) {
  const double margin = clamp_margin(safety_margin, events);
  WritePlan plan;
  plan.start = os.now();
  plan.target_dir = series.dir;
  events.target_chosen(plan.target_dir, placement);
  // The file system's figures, taken without a word: through the directory
  // the series holds, or, for one still to be made, at its nearest existing ancestor.
  const Result<FsFigures> figures =
      series.dir_fd.get() >= 0 ? os.fstatvfs(series.dir_fd.get())
                               : os.statvfs(nearest_existing(plan.target_dir).value_or(plan.target_dir));
  if (figures) {
    plan.capacity = figures->blocks * figures->block_size;
    plan.used = used_bytes(*figures);
  }
  if (size != 0 && force && plan.capacity) {
    const std::uint64_t whole = *plan.capacity;
    if (whole > 0 && size / FORCED_SIZE_LIMIT_FACTOR > whole) {
      return fail(
          make_error(ErrorKind::InvalidInput,
                     fmt("Size {:.2f} GB is far beyond the whole file system ({:.2f} GB): give at most "
                         "the drive's capacity",
                         bytes_to_gb(size), bytes_to_gb(whole))));
    }
  }

  const Result<std::uint64_t> total = size == 0 ? max_mode_total(series, force, margin, events, os)
                                      : force   ? Result<std::uint64_t>(size)
                                                : checked_total(series, size, events, os);
  if (!total) return fail(total.error());
  plan.total = *total;
  // A checked plan fits the free space. A forced one may not, and what the
  // drive then refuses is only held against it up to that space; a MAX run
  // goes on past its plan and is held to all of it.
  if ((size == 0 || force) && figures) plan.available = figures->available_blocks * figures->block_size;
  events.planned(plan.total);
  return plan;
}

}  // namespace capsleuth
