/*
 * Pins the exact text produced by the number formatters, the template filler and the two functions
 * that make bytes displayable. Well-formed templates go through fmt, which checks them when the
 * program is built; templates that this check would refuse are handed straight to format_args to
 * show what happens at run time.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace capsleuth {
namespace {

TEST(FormatShortest, NeverExponentNeverTrailingPointZero) {
  // The subtraction gives a double near 1.4 but not the one nearest to it, so the shortest text
  // that reads back exactly needs all its digits.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {98.0, "98"},
      {95.5, "95.5"},
      {100.0 - 98.6, "1.4000000000000057"},
      {0.000065536, "0.000065536"},
      {1e21, "1000000000000000000000"},
      {0.0, "0"},
      {4.5, "4.5"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.value), c.text) << c.text;
}

TEST(FormatFixed, RoundsToTheGivenDigits) {
  EXPECT_EQ(format_fixed(4.294967296, 2), "4.29");
  EXPECT_EQ(format_fixed(48.828125, 4), "48.8281");
  EXPECT_EQ(format_fixed(100.0 / 70.0, 0), "1");
  EXPECT_EQ(format_fixed(2.0, 0), "2");
  EXPECT_EQ(format_fixed(-3.14159, 1), "-3.1");
  EXPECT_EQ(format_fixed(0.0, 2), "0.00");
  EXPECT_EQ(format_fixed(1024.0, 1), "1024.0");
}

TEST(Fmt, FillsPlaceholdersInOrder) {
  EXPECT_EQ(fmt("[OK] {} file(s) deleted\n", 3), "[OK] 3 file(s) deleted\n");
  EXPECT_EQ(fmt("{}% of {:.2f} GB", 98.0, 1.0035), "98% of 1.00 GB");
  EXPECT_EQ(fmt("{} and {}", std::string("a"), "b"), "a and b");
  EXPECT_EQ(fmt("{:.1f}s", 125.44), "125.4s");
  // The largest 64-bit value would lose its last digits if it passed through double on the way.
  EXPECT_EQ(fmt("{{}} {}", std::uint64_t{18446744073709551615ULL}), "{} 18446744073709551615");
}

// Templates that only show up at run time cannot hang the program or lose
// an argument silently.
TEST(FormatArgs, MalformedTemplatesAtRunTime) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"unterminated {", "unterminated {"},
      {"{} then {", "7 then {"},
      {"{:x} kept", "{:x} kept"},
      {"{} and {}", "7 and {?}"},
  };
  // Every template gets the single argument 7, so a second placeholder finds none left.
  for (const auto& [tmpl, text] : cases) EXPECT_EQ(format_args(tmpl, {std::uint64_t{7}}), text) << tmpl;
}

// Decimals take the "f": a bare precision is no placeholder, at run time either.
TEST(FormatArgs, DecimalsOnlyWithTheirType) {
  // fmt would reject decimals for an integer at build time; format_args converts the value
  // instead.
  EXPECT_EQ(format_args("{:.1f}", {std::uint64_t{7}}), "7.0");
  EXPECT_EQ(format_args("{:.2f} and {}", {2.0 / 3.0, std::uint64_t{7}}), "0.67 and 7");
  EXPECT_EQ(format_args("{:.2} kept", {2.0 / 3.0}), "{:.2} kept");
}

// Names from outside cannot drive the terminal: every control character
// shows as an escape, everything else as it stands.
TEST(Printable, EscapesEveryControlCharacter) {
  // Literals are split after some hex escapes because a following "b" or "2" would be read as part
  // of the escape. The entry with a nul gives its length, 8, since a plain C string would end at
  // the nul.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/media/usb stick/caf\xC3\xA9", "/media/usb stick/caf\xC3\xA9"},
      {"a\x1b]0;title\x07" "b", "a\\x1b]0;title\\x07b"},
      {"\x1b[2J", "\\x1b[2J"},
      {"line\nnext\r\t", "line\\nnext\\r\\t"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi\xC2\x9b" "2J", "csi\\u009b2J"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // E2 82 is a valid start cut short and counts as one sequence, while in C0 AF below neither byte
  // can start a character, so each is replaced.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace capsleuth
