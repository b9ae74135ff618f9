#include "device/free_space.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "core/text.h"

namespace capsleuth {

namespace {

constexpr double GB = 1e9;

std::optional<std::string> canonical(std::string_view path) {
  const std::string text(path);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The path without its final component; nullopt for the root or a bare name.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

struct stat* stat_of(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return nullptr;
  return ::stat(path.c_str(), &st) == 0 ? &st : nullptr;
}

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
  say(style, fmt("  [D] Total: {:.2} GB\n", total / GB), fmt("  {} Total: {:.2} GB\n", icon, total / GB));
  say(style, fmt("  [D] Used: {:.2} GB\n", used / GB), fmt("  {} Used: {:.2} GB\n", icon, used / GB));
  say(style, fmt("  [D] Available: {:.2} GB\n", available / GB),
      fmt("  {} Available: {:.2} GB\n", icon, available / GB));
  return available;
}

}  // namespace

std::string resolve_target_dir(std::string_view path) {
  const std::string resolved = canonical(path).value_or(std::string(path));
  struct stat st {};
  const struct stat* found = stat_of(resolved, st);
  // A mounted drive such as /media/usb.stick is examined itself, not its parent.
  if (found && S_ISDIR(found->st_mode)) return resolved;
  // Anything else names a test file: its files stand in its directory.
  return parent_of(resolved).value_or(".");
}

Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          OutputStyle style, const WriteOs& os) {
  const std::string dir = resolve_target_dir(path);
  const std::string shown = lossy_utf8(dir);
  say_tagged(style, "", "->", "→", DIMMED, " Checking space on filesystem containing: {}\n", shown);

  // A directory the run has yet to make will hold the space of its nearest
  // existing ancestor; the path goes to the system byte for byte.
  std::string queried = dir;
  for (struct stat st{}; !stat_of(queried, st);) {
    const std::optional<std::string> parent = parent_of(queried);
    if (!parent) break;
    queried = *parent;
  }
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
    say_tagged(style, "  ", "[D]", "📊", CYAN, " Available (df): {:.2} GB\n", *available / GB);
  }
  if (!margin) return *available;

  const double m = std::isnan(*margin) ? 0.0 : std::clamp(*margin, 0.0, 100.0);
  const std::uint64_t safe = share_of(*available, m / 100.0);
  const auto whole = static_cast<std::uint64_t>(m);
  say_tagged(style, "  ", "[D]", "📊", GREEN, " Safe available ({}%): {:.2} GB\n", whole, safe / GB);
  return safe;
}

}  // namespace capsleuth
