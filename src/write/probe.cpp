/*
 * Finds out how many bytes can be written to the file system that holds a path, and can reduce
 * that to a percentage. The path is first resolved to a directory, which is then measured with
 * statvfs; if that fails, df is run and its output parsed. Figures are printed as they are found,
 * in a plain and a styled form. The text helpers at the top exist for the df route, where the
 * number arrives as program output and must be checked before use.
 */
#include "write/probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "format/naming.h"

namespace capsleuth {

namespace {

constexpr double GB = 1e9;

// Resolves symlinks and relative parts through realpath, which fails for a path that does not
// exist; callers choose their own fallback. The buffer is allocated by realpath, hence the free()
// deleter.
std::optional<std::string> canonical(std::string_view path) {
  const std::string text(path);
  // A C string ends at the first NUL, so a path with one inside would silently resolve as a
  // different, shorter path.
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
  // Cutting "/usb" at its only slash leaves nothing, which stands for the root.
  return std::string(parent.empty() ? "/" : parent);
}

// On success the result points to the caller's `st`, so it must not outlive it; null means the
// path could not be examined.
struct stat* stat_of(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return nullptr;
  return ::stat(path.c_str(), &st) == 0 ? &st : nullptr;
}

// Unicode white space, as a UTF-8 prefix length at `i` (0 when none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view WIDE[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                              "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string_view w : WIDE)
    if (s.substr(i).starts_with(w)) return w.size();
  // U+2000..U+200A
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    // These eleven characters share their first two bytes and differ in the third, 0x80 to 0x8A,
    // so one range test covers them.
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = white_space_at(s, 0)) > 0;) s.remove_prefix(n);
  // Trailing: find the end of the last non-space character by scanning forward.
  std::size_t end = 0;
  // Going forward keeps multi-byte characters whole, and `end` moves only past bytes that are not
  // white space: "42 7 \n" ends after the 7, with the inner space kept.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = white_space_at(s, i);
    if (n > 0) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

// Accepts decimal digits after at most one plus sign. Empty text, a lone "+", a minus sign, other
// characters and values above 64 bits give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: at 1844674407370955161 a further 5 just reaches the
    // maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t share_of(std::uint64_t bytes, double fraction) {
  const double safe = fraction * static_cast<double>(bytes);
  // Written as a negation so that NaN, for which every comparison is false, also yields 0.
  if (!(safe > 0)) return 0;
  // The constant is 2^64. A byte count near the maximum can round up to it as a double, and
  // converting that to uint64_t would be undefined, so the result is capped.
  if (safe >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(safe);
}

// Returns the available bytes and prints the figures; on failure it prints nothing and sets
// `error`, which is otherwise left untouched, to the system's code.
std::optional<std::uint64_t> statvfs_figure(const std::string& dir, OutputStyle style, const WriteOs& os,
                                            int& error) {
  const Result<FsFigures> figures = os.statvfs(dir);
  if (!figures) {
    error = figures.error().os_code;
    return std::nullopt;
  }
  const std::uint64_t total = figures->blocks * figures->block_size;
  const std::uint64_t available = figures->available_blocks * figures->block_size;
  // Keeps the unsigned difference from wrapping when more is reported available than the total.
  const std::uint64_t used = total > available ? total - available : 0;
  const std::string icon = paint("📊", CYAN);
  say(style, fmt("  [D] Total: {:.2} GB\n", total / GB), fmt("  {} Total: {:.2} GB\n", icon, total / GB));
  say(style, fmt("  [D] Used: {:.2} GB\n", used / GB), fmt("  {} Used: {:.2} GB\n", icon, used / GB));
  say(style, fmt("  [D] Available: {:.2} GB\n", available / GB),
      fmt("  {} Available: {:.2} GB\n", icon, available / GB));
  return available;
}

}  // namespace

// An existing directory stands for itself and a regular file for its parent. For anything else the
// name decides: without an extension it is kept as a directory, with one it is treated as a file,
// so a missing "/mnt/new/a.bin" gives "/mnt/new".
std::string resolve_target_dir(std::string_view path) {
  const std::string resolved = canonical(path).value_or(std::string(path));
  struct stat st {};
  const struct stat* found = stat_of(resolved, st);
  // A mounted drive such as /media/usb.stick is examined itself, not its parent.
  if (found && S_ISDIR(found->st_mode)) return resolved;
  const bool regular_file = found && S_ISREG(found->st_mode);
  if (!regular_file && !split_name(final_component(resolved)).extension) return resolved;
  // A bare file name has no parent in its text, so the current directory is used.
  return parent_of(resolved).value_or(".");
}

Result<std::uint64_t> get_available_space(std::string_view path, std::optional<double> margin,
                                          OutputStyle style, const WriteOs& os) {
  const std::string dir = resolve_target_dir(path);
  struct stat st {};
  if (!stat_of(dir, st)) {
    if (const auto parent = parent_of(dir)) {
      std::error_code ec;
      std::filesystem::create_directories(*parent, ec);  // mode 0777 before the umask
      if (ec) return fail(os_error(ec.value()));
    }
  }
  const std::string shown = lossy_utf8(dir);
  say(style, fmt("-> Checking space on filesystem containing: {}\n", shown),
      fmt("{} Checking space on filesystem containing: {}\n", paint("→", DIMMED), shown));

  const std::string queried = shown == dir ? dir : std::string(".");
  int error = 0;
  std::optional<std::uint64_t> available = statvfs_figure(queried, style, os, error);
  if (!available) {
    const std::string reason = errno_name(error) + ": " + errno_description(error);
    say(style, fmt("  [!] statvfs failed: {}\n", reason),
        fmt("  {} statvfs failed: {}\n", paint("⚠️", YELLOW), reason));
    say(style, "  -> Falling back to df command...\n",
        fmt("  {} Falling back to df command...\n", paint("→", YELLOW)));
    // df is asked for one column in units of one byte, so the parsed number needs no scaling.
    if (const auto output = os.run_program({"df", "-B1", "--output=avail", queried}))
      available = parse_df_output(*output);
    if (!available)
      return fail(make_error(ErrorKind::Other, "Could not determine available space for " + shown));
    say(style, fmt("  [D] Available (df): {:.2} GB\n", *available / GB),
        fmt("  {} Available (df): {:.2} GB\n", paint("📊", CYAN), *available / GB));
  }
  if (!margin) return *available;

  // NaN is handled apart because clamp would let it through, and the integer conversion below is
  // undefined for it.
  const double m = std::isnan(*margin) ? 0.0 : std::clamp(*margin, 0.0, 100.0);
  const std::uint64_t safe = share_of(*available, m / 100.0);
  // The percentage is truncated for display only: a margin of 95.5 prints as 95% but still takes
  // 95.5% of the space.
  const auto whole = static_cast<std::uint64_t>(m);
  say(style, fmt("  [D] Safe available ({}%): {:.2} GB\n", whole, safe / GB),
      fmt("  {} Safe available ({}%): {:.2} GB\n", paint("📊", GREEN), whole, safe / GB));
  return safe;
}

// Takes the number from the second line, the first being the column heading: "Avail\n 1024\n"
// gives 1024. A heading alone, or a second line that is not a plain number, gives nullopt.
std::optional<std::uint64_t> parse_df_output(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::string_view rest = text;
  std::vector<std::string_view> lines;
  // Stops after two lines, so further output is neither read nor able to spoil the result.
  while (!rest.empty() && lines.size() < 2) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  return parse_unsigned(trim(lines[1]));
}

}  // namespace capsleuth
