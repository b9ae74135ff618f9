#include "device/free_space.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "core/units.h"
#include "device/series.h"

namespace capsleuth {

namespace {

std::uint64_t share_of(std::uint64_t bytes, double fraction) {
  const double safe = fraction * static_cast<double>(bytes);
  if (!(safe > 0)) return 0;
  if (safe >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(safe);
}

std::optional<std::uint64_t> statvfs_figure(const std::string& dir, OutputStyle style, const WriteOs& os,
                                            int& error) {
  const Result<FsFigures> figures = os.statvfs(dir);
  if (!figures) {
    error = figures.error().os_code;
    return std::nullopt;
  }
  const std::uint64_t total = figures->blocks * figures->block_size;
  const std::uint64_t available = figures->available_blocks * figures->block_size;
  const std::uint64_t used = total > available ? total - available : 0;
  const std::string icon = paint("📊", CYAN);
  say(style, fmt("  [D] Total: {:.2f} GB\n", bytes_to_gb(total)),
      fmt("  {} Total: {:.2f} GB\n", icon, bytes_to_gb(total)));
  say(style, fmt("  [D] Used: {:.2f} GB\n", bytes_to_gb(used)),
      fmt("  {} Used: {:.2f} GB\n", icon, bytes_to_gb(used)));
  say(style, fmt("  [D] Available: {:.2f} GB\n", bytes_to_gb(available)),
      fmt("  {} Available: {:.2f} GB\n", icon, bytes_to_gb(available)));
  return available;
}

}  // namespace

Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          OutputStyle style, const WriteOs& os) {
  const std::string dir = resolve_target_dir(path);
  const std::string shown = lossy_utf8(dir);
  say_tagged(style, "", "->", "→", DIMMED, " Checking space on filesystem containing: {}\n", shown);

  // A directory the run has yet to make will hold the space of its nearest
  // existing ancestor; the path goes to the system byte for byte.
  const std::string queried = nearest_existing(dir).value_or(dir);
  int error = 0;
  std::optional<std::uint64_t> available = statvfs_figure(queried, style, os, error);
  if (!available) {
    const std::string reason = errno_name(error) + ": " + errno_description(error);
    say_tagged(style, "  ", "[!]", "⚠️", YELLOW, " statvfs failed: {}\n", reason);
    say(style, "  -> Falling back to df command...\n",
        fmt("  {} Falling back to df command...\n", paint("→", YELLOW)));
    if (const auto output = os.run_program({"df", "-B1", "--output=avail", queried}))
      available = parse_df_output(*output);
    if (!available)
      return fail(make_error(ErrorKind::Other, "Could not determine available space for " + shown));
    say_tagged(style, "  ", "[D]", "📊", CYAN, " Available (df): {:.2f} GB\n", bytes_to_gb(*available));
  }
  if (!margin) return *available;

  const double m = std::isnan(*margin) ? 0.0 : std::clamp(*margin, 0.0, 100.0);
  const std::uint64_t safe = share_of(*available, m / 100.0);
  const auto whole = static_cast<std::uint64_t>(m);
  say_tagged(style, "  ", "[D]", "📊", GREEN, " Safe available ({}%): {:.2f} GB\n", whole, bytes_to_gb(safe));
  return safe;
}

}  // namespace capsleuth
