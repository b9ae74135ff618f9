#include "write/plan.h"

#include <cmath>

#include "core/text.h"
#include "core/units.h"
#include "device/free_space.h"
#include "device/series.h"

namespace capsleuth {

namespace {

double clamp_margin(double margin, OutputStyle style) {
  const double clamped = std::isnan(margin) || margin < 1 ? 1.0 : margin > 100 ? 100.0 : margin;
  if (std::abs(margin - clamped) > 0.001) {
    say_tagged(style, "", "[!]", "⚠️", YELLOW, " Safety margin clamped to {}% (was {}%)\n", clamped,
               margin);
  }
  return clamped;
}

Result<std::uint64_t> max_mode_total(const std::string& dir, bool force, double margin, OutputStyle style,
                                     const WriteOs& os) {
  const Result<std::uint64_t> safe = get_available_space(dir, margin, style, os);
  if (safe) {
    say_tagged(style, "\n", "[S]", "⚡", GREEN, " MAX mode: using {}% of available space ({:.2f} GB)\n",
               margin, bytes_to_gb(*safe));
    say_tagged(style, "  ", "[L]", "🔒", BLUE,
               " Then on until the drive is full: every block it takes is tested\n");
    return *safe;
  }
  if (!force) return safe;
  say(style, "[!] Could not determine available space, using 10GB as default\n",
      fmt("{} Could not determine available space, using 10GB as default\n", paint("⚠️", YELLOW)));
  return MAX_FALLBACK_SIZE;
}

Result<std::uint64_t> checked_total(const std::string& dir, std::uint64_t size, OutputStyle style,
                                    const WriteOs& os) {
  const Result<std::uint64_t> available = get_available_space(dir, std::nullopt, style, os);
  if (!available) {
    const std::string& why = available.error().text;
    say_tagged(style, "", "[!]", "⚠️", YELLOW, " Could not check available space: {}\n", why);
    return available;
  }
  const std::uint64_t have = *available;
  say(style, "\n[?] Space check:\n", fmt("\n{} Space check:\n", paint("🔍", CYAN)));
  say_tagged(style, "  ", "->", "→", CYAN, " Required: {:.2f} GB\n", bytes_to_gb(size));
  say_tagged(style, "  ", "->", "→", CYAN, " Available: {:.2f} GB\n", bytes_to_gb(have));
  if (have < size) {
    const double missing = bytes_to_gb(size - have);
    say(style, "  [X] Insufficient space!\n", fmt("  {} Insufficient space!\n", paint("❌", RED)));
    say_tagged(style, "  ", "->", "→", RED, " Missing: {:.2f} GB\n", missing);
    return fail(
        make_error(ErrorKind::StorageFull, fmt("Insufficient disk space: need {:.2f} GB, have {:.2f} GB",
                                               bytes_to_gb(size), bytes_to_gb(have))));
  }
  say(style, "  [OK] Sufficient space available\n",
      fmt("  {} Sufficient space available\n", paint("✓", GREEN)));
  return size;
}

}  // namespace

Result<WritePlan> plan_write(const std::string& target_dir, std::uint64_t size, bool force,
                             double safety_margin, OutputStyle style, const WriteOs& os,
                             std::string_view placement) {
  const double margin = clamp_margin(safety_margin, style);
  WritePlan plan;
  plan.start = os.now();
  plan.target_dir = target_dir;
  const std::string shown = lossy_utf8(plan.target_dir);
  say_tagged(style, "", "[T]", "🎯", CYAN, " Target filesystem: {}\n", shown);
  if (!placement.empty()) say_tagged(style, "  ", "->", "→", CYAN, " {}\n", placement);
  // The file system's figures, taken without a word (a directory still to be
  // made has its nearest existing ancestor's).
  const Result<FsFigures> figures = os.statvfs(nearest_existing(plan.target_dir).value_or(plan.target_dir));
  if (figures) plan.capacity = figures->blocks * figures->block_size;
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

  const Result<std::uint64_t> total = size == 0 ? max_mode_total(plan.target_dir, force, margin, style, os)
                                      : force   ? Result<std::uint64_t>(size)
                                                : checked_total(plan.target_dir, size, style, os);
  if (!total) return fail(total.error());
  plan.total = *total;
  // A checked plan fits the free space. A forced one may not, and what the
  // drive then refuses is only held against it up to that space; a MAX run
  // goes on past its plan and is held to all of it.
  if ((size == 0 || force) && figures) plan.available = figures->available_blocks * figures->block_size;
  say(style, fmt("\nTotal size to write: {:.2f} GB\n", bytes_to_gb(plan.total)),
      fmt("\n{} {:.2f} GB\n", paint("Total size to write:", CYAN), bytes_to_gb(plan.total)));
  return plan;
}

}  // namespace capsleuth
