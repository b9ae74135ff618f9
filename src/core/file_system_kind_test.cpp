/*
 * Checks the name parsing, the default choice and the label rules, mostly around their limits. The
 * label table runs through check_fs_label and compares only a part of each refusal, so the rest of
 * the wording can change freely.
 */
#include "core/file_system_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace capsleuth {
namespace {

constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

TEST(ParseFs, NamesAndAliases) {
  // Case is ignored but nothing is trimmed: "vfat " with a trailing space is unknown.
  const std::pair<std::string, std::optional<FsKind>> cases[] = {
      {"vfat", FsKind::Vfat},   {"fat32", FsKind::Vfat}, {"FAT", FsKind::Vfat},  {"exfat", FsKind::Exfat},
      {"exFAT", FsKind::Exfat}, {"ext4", FsKind::Ext4},  {"ext3", std::nullopt}, {"fat16", std::nullopt},
      {"", std::nullopt},       {"vfat ", std::nullopt}, {"ntfs", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(parse_fs(name), kind) << name;
  // Every name that fs_name gives must parse back to the same kind.
  for (const FsKind kind : {FsKind::Vfat, FsKind::Exfat, FsKind::Ext4})
    EXPECT_EQ(parse_fs(fs_name(kind)), kind);
}

TEST(DefaultFs, ExfatOnlyAbove32GiB) {
  EXPECT_EQ(default_fs(64ull << 20), FsKind::Vfat);
  EXPECT_EQ(default_fs(32 * GIB), FsKind::Vfat);
  // 512 bytes, a single sector, above the limit are enough to switch to exfat.
  EXPECT_EQ(default_fs(32 * GIB + 512), FsKind::Exfat);
  EXPECT_EQ(default_fs(2048 * GIB), FsKind::Exfat);
}

TEST(CheckFsLabel, Table) {
  struct Case {
    FsKind kind;
    std::string label;
    std::string refusal;  // a part of the error text; empty when the label suits
  };
  // The rows sit on both sides of each limit. Nine letters and a four-byte character make 9 + 2 =
  // 11 units and pass for exfat; ten letters make 12 and fail. The three UTF-8 refusals are an
  // impossible first byte, a sequence cut short and an overlong form. The last row gives its
  // length of 5 explicitly, since a plain C string would end at the zero byte.
  const Case cases[] = {
      {FsKind::Vfat, "", ""},
      {FsKind::Vfat, "CAPSLEUTH 1", ""},
      {FsKind::Vfat, "usb-stick_2", ""},
      {FsKind::Vfat, "ABCDEFGHIJKL", "at most 11 bytes"},
      {FsKind::Vfat, "A.B", "printable ASCII without"},
      {FsKind::Vfat, "A\"B", "printable ASCII without"},
      {FsKind::Vfat, "A[1]", "printable ASCII without"},
      {FsKind::Vfat, "CAF\xc3\x89", "printable ASCII without"},
      {FsKind::Vfat, "TAB\tX", "no control characters"},
      {FsKind::Vfat, "DEL\x7f", "no control characters"},
      {FsKind::Exfat, "", ""},
      {FsKind::Exfat, "Eleven:char", ""},
      {FsKind::Exfat, "Twelve chars", "at most 11 characters"},
      // Eleven characters in 22 bytes: the limit is in characters.
      {FsKind::Exfat,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
      // A character beyond U+FFFF takes two of the eleven.
      {FsKind::Exfat, "ABCDEFGHIJ\xf0\x9f\x98\x80", "at most 11 characters"},
      {FsKind::Exfat, "ABCDEFGHI\xf0\x9f\x98\x80", ""},
      {FsKind::Exfat, "bad\xff", "UTF-8"},
      {FsKind::Exfat, "cut\xc3", "UTF-8"},
      {FsKind::Exfat, "long\xc0\xaf", "UTF-8"},
      {FsKind::Exfat, "new\nline", "no control characters"},
      {FsKind::Ext4, "", ""},
      {FsKind::Ext4, "sixteen-bytes-ok", ""},
      {FsKind::Ext4, "seventeen-bytes-x", "at most 16 bytes"},
      {FsKind::Ext4, "a.b*c", ""},
      {FsKind::Ext4, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "at most 16 bytes"},
      {FsKind::Ext4, std::string("nul\0x", 5), "no control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fs_name(c.kind)) + " \"" + c.label + "\"");
    const Result<void> checked = check_fs_label(c.kind, c.label);
    if (c.refusal.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is just when error()
      // may be called; on a result with a value it would be undefined.
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      // ASSERT leaves the test here if the label was accepted, because the lines below need an
      // error to read. The rows after it are then not checked.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
      EXPECT_NE(checked.error().text.find(c.refusal), std::string::npos) << checked.error().text;
    }
  }
}

}  // namespace
}  // namespace capsleuth
