/*
 * Holds the rules for the supported file systems: names, default choice, label limits and smallest
 * partition. A user's name becomes an FsKind through parse_fs, and the other functions switch on
 * that kind. check_fs_label refuses control characters first and then applies the kind's own
 * limit, counted in bytes or, for exFAT, in the units from utf16_units. The functions keep no
 * state and touch no drive.
 */
#include "core/file_system_kind.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace capsleuth {

namespace {

constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;
// The format holds 15 characters, but mkfs.exfat (exfatprogs 1.2) takes 11:
// a label it would refuse is refused before the drive is partitioned.
constexpr std::size_t EXFAT_LABEL_UNITS = 11;
constexpr std::string_view VFAT_FORBIDDEN = "*?.,;:/\\|+=<>[]\"";

// Takes an unsigned char because a plain char may be signed: a byte such as 0xc3 would then be
// negative and pass for a control character.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

Error bad_label(FsKind kind, std::string_view rule) {
  return make_error(ErrorKind::InvalidInput,
                    "A label on " + std::string(fs_name(kind)) + " " + std::string(rule));
}

// The UTF-16 units of a UTF-8 text (two for a character beyond U+FFFF);
// nullopt when it is no valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence; 0 stands for a byte that
    // cannot start one, such as a continuation byte or 0xff.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    // Must come before the loop below, which reads length - 1 bytes further on; a text cut off
    // inside a character stops here.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The shifted mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for
    // three, 0x07 for four. For c3 a9 that gives 3, then (3 << 6) | 0x29 = 0xe9.
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3f);
    }
    // Indexed by length, this refuses characters written longer than needed: c0 af decodes to
    // 0x2f, below the 0x80 that two bytes must reach. Surrogates are no characters of their own
    // and are refused as well.
    constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    units += code > 0xffff ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace

std::string_view fs_name(FsKind kind) {
  switch (kind) {
    case FsKind::Vfat: return "vfat";
    case FsKind::Exfat: return "exfat";
    case FsKind::Ext4: return "ext4";
  }
  return "vfat";
}

std::optional<FsKind> parse_fs(std::string_view name) {
  std::string lower(name);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "vfat" || lower == "fat32" || lower == "fat") return FsKind::Vfat;
  if (lower == "exfat") return FsKind::Exfat;
  if (lower == "ext4") return FsKind::Ext4;
  return std::nullopt;
}

FsKind default_fs(std::uint64_t partition_bytes) {
  // Exactly 32 GiB still gives vfat; one sector more gives exfat.
  return partition_bytes > 32 * GIB ? FsKind::Exfat : FsKind::Vfat;
}

Result<void> check_fs_label(FsKind kind, std::string_view label) {
  if (std::ranges::any_of(label, [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return fail(bad_label(kind, "holds no control characters"));
  switch (kind) {
    case FsKind::Vfat:
      if (label.size() > 11)
        return fail(bad_label(kind, "holds at most 11 bytes; \"" + std::string(label) + "\" has " +
                                        std::to_string(label.size())));
      for (const char c : label) {
        // The cast matters where char is signed: without it no byte would compare as 0x80 or
        // above.
        if (static_cast<unsigned char>(c) >= 0x80 || VFAT_FORBIDDEN.find(c) != std::string_view::npos)
          return fail(bad_label(kind, "holds printable ASCII without * ? . , ; : / \\ | + = < > [ ] \"; \"" +
                                          std::string(label) + "\" does not"));
      }
      return {};
    case FsKind::Exfat: {
      const std::optional<std::size_t> units = utf16_units(label);
      if (!units) return fail(bad_label(kind, "is UTF-8 text; \"" + std::string(label) + "\" is not"));
      if (*units > EXFAT_LABEL_UNITS)
        return fail(bad_label(kind, "holds at most 11 characters; \"" + std::string(label) + "\" has " +
                                        std::to_string(*units)));
      return {};
    }
    case FsKind::Ext4:
      // Counts bytes, not characters: nine two-byte letters make 18 and are refused.
      if (label.size() > 16)
        return fail(bad_label(kind, "holds at most 16 bytes; \"" + std::string(label) + "\" has " +
                                        std::to_string(label.size())));
      return {};
  }
  return {};
}

std::uint64_t min_partition_bytes(FsKind kind) {
  switch (kind) {
    case FsKind::Vfat: return 100 * 512;    // 50 KiB: a FAT12
    case FsKind::Exfat: return 4121 * 512;  // 2 MiB and 25 sectors, with 4 KiB clusters on a block device
    case FsKind::Ext4: return 208 * 512;    // 104 KiB
  }
  return 0;
}

}  // namespace capsleuth
