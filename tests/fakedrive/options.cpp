/*
 * Turns mount option strings into fields of an Options, one string per call. apply_option matches
 * the bare flags first, then splits the text at '=' and hands the value to one of the small
 * parsers, which answer nullopt unless they can take the whole text. A field is written only after
 * its value has parsed, so a refused option leaves the Options as it was. Options are not checked
 * against each other here, so they can come in any order, and a repeated one overwrites the
 * earlier value.
 */
#include "options.h"

#include <charconv>
#include <limits>

namespace fakedrive {

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no sign or leading space for an unsigned value and reports digits that
  // overflow 64 bits, so "", "G" and "-1" all end here.
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  std::string_view suffix(ptr, static_cast<std::size_t>(end - ptr));
  unsigned shift = 0;
  if (suffix.empty() || suffix == "B")
    shift = 0;
  else if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (suffix == "G" || suffix == "g")
    shift = 30;
  else if (suffix == "T" || suffix == "t")
    shift = 40;
  else
    return std::nullopt;
  // Checked before shifting, because the shift would silently drop the high bits. With T the
  // largest number let through is 16777215, since 2^64 / 2^40 is 16777216.
  if (shift > 0 && value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The digits must reach the end of the text, so "4K" is refused: counts take no size suffix.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<AddressRange> parse_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto start = parse_bytes(text.substr(0, colon));
  const auto length = parse_bytes(text.substr(colon + 1));
  // Unsigned addition wraps, so an end at or past 2^64 comes out below the start: 16777215T + 2T
  // gives 1T. A length of 0 passes.
  if (!start || !length || *start + *length < *start) return std::nullopt;
  return AddressRange{*start, *length};
}

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "genuine") return Mode::Genuine;
  if (text == "wrap") return Mode::Wrap;
  if (text == "drop") return Mode::Drop;
  if (text == "droprandom") return Mode::DropRandom;
  return std::nullopt;
}

std::optional<CacheKind> parse_cache_kind(std::string_view text) {
  if (text == "lru") return CacheKind::Lru;
  if (text == "seq") return CacheKind::Seq;
  return std::nullopt;
}

// Read the result together with `*mine`: false means a known name with a bad value, and only then
// is `*why` written.
bool apply_option(Options& o, std::string_view option, bool* mine, std::string* why) {
  *mine = true;
  if (option == "keep_cache") {
    o.keep_cache = true;
    return true;
  }
  if (option == "renumber") {
    o.renumber = true;
    return true;
  }
  if (option == "direct_io") {
    o.direct_io = true;
    return true;
  }
  if (option == "refuse_table") {
    o.geometry.faults.refuse_table = true;
    return true;
  }
  if (option == "keep_flash") {
    o.keep_flash = true;
    return true;
  }
  const auto eq = option.find('=');
  const std::string_view name = option.substr(0, eq);
  // The npos test matters: npos + 1 is 0, so substr would return the whole option as its own
  // value. With an empty value, a bare "real" fails as a bad size.
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : option.substr(eq + 1);
  // Takes a setter instead of a pointer because the targets differ in type: plain 64-bit fields,
  // optionals and the 32-bit cluster.
  auto bytes = [&](auto&& set) {
    const auto b = parse_bytes(value);
    if (!b) {
      *why = "bad size in " + std::string(option);
      return false;
    }
    set(*b);
    return true;
  };
  if (name == "advertised") return bytes([&](std::uint64_t b) { o.geometry.advertised = b; });
  if (name == "real") return bytes([&](std::uint64_t b) { o.geometry.real = b; });
  if (name == "write_rate") return bytes([&](std::uint64_t b) { o.write_rate = b; });
  if (name == "read_rate") return bytes([&](std::uint64_t b) { o.read_rate = b; });
  if (name == "hold_reads") return bytes([&](std::uint64_t b) { o.hold_reads = b; });
  // This field and the next two are optionals, so a value of 0 still counts as set, unlike an
  // option never given.
  if (name == "enospc_at") return bytes([&](std::uint64_t b) { o.enospc_at = b; });
  if (name == "wr_eio_total") return bytes([&](std::uint64_t b) { o.wr_eio_total = b; });
  if (name == "statfs_free") return bytes([&](std::uint64_t b) { o.statfs_free = b; });
  if (name == "cache") return bytes([&](std::uint64_t b) { o.cache = b; });
  if (name == "hang_after") return bytes([&](std::uint64_t b) { o.hang_after = b; });
  auto count = [&](std::uint64_t* to) {
    const auto n = parse_count(value);
    if (!n) {
      *why = "bad count in " + std::string(option);
      return false;
    }
    *to = *n;
    return true;
  };
  if (name == "flip_every") return count(&o.geometry.faults.flip_every);
  if (name == "drop_every") return count(&o.geometry.faults.drop_every);
  if (name == "latency_us") return count(&o.latency_us);
  if (name == "slow_unlink") {
    std::uint64_t ms = 0;
    // count has already filled `*why` on failure. The local is needed because the field is a
    // duration, not a plain integer.
    if (!count(&ms)) return false;
    o.slow_unlink = std::chrono::milliseconds(ms);
    return true;
  }
  auto range = [&](AddressRange* to) {
    const auto r = parse_range(value);
    if (!r) {
      *why = "bad range in " + std::string(option) + " (START:LENGTH)";
      return false;
    }
    *to = *r;
    return true;
  };
  if (name == "bad_zero") return range(&o.geometry.faults.bad_zero);
  if (name == "bad_eio") return range(&o.geometry.faults.bad_eio);
  if (name == "bad_wr_eio") return range(&o.geometry.faults.bad_wr_eio);
  if (name == "cache_kind") {
    const auto k = parse_cache_kind(value);
    if (!k) {
      *why = "cache_kind must be lru or seq";
      return false;
    }
    o.cache_kind = *k;
    return true;
  }
  // An empty "image=" skips this branch and ends up reported as not the simulator's, not as a bad
  // value.
  if (name == "image" && !value.empty()) {
    if (value.find('/') != std::string_view::npos) {
      *why = "image must be a plain file name";
      return false;
    }
    o.image = std::string(value);
    return true;
  }
  if (name == "cluster") {
    return bytes([&](std::uint64_t b) {
      // A plain cast would keep only the low 32 bits, so 4194320K (4 GiB + 16 KiB) would pass for
      // a 16 KiB cluster; 0 is stored instead.
      o.geometry.cluster = b > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(b);
    });
  }
  if (name == "mode") {
    const auto m = parse_mode(value);
    if (!m) {
      *why = "mode must be genuine, wrap, drop or droprandom";
      return false;
    }
    o.geometry.mode = *m;
    return true;
  }
  if (name == "blank") {
    if (value == "0" || value == "00")
      o.geometry.blank = std::byte{0x00};
    else if (value == "ff" || value == "FF" || value == "255")
      o.geometry.blank = std::byte{0xFF};
    else {
      *why = "blank must be 00 or ff";
      return false;
    }
    return true;
  }
  // Only the '=' is required here: unlike image, an empty value is stored.
  if (name == "backing" && eq != std::string_view::npos) {
    o.backing = std::string(value);
    return true;
  }
  *mine = false;
  return true;
}

}  // namespace fakedrive
