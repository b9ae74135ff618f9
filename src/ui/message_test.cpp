/*
 * Pins the exact text of a message in its plain and its styled form, first as printed through say,
 * then as built by message_text with colour codes.
 */
#include "ui/message.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace capsleuth {
namespace {

// The styled line is expected with its icon but no colour codes: colours are a separate switch,
// which this test leaves alone.
TEST(Say, PrintsThePickedFormOnStdout) {
  const auto captured = testing::capture([] {
    say(OutputStyle{.styled = true}, {.mark = Tag::Ok}, " a\n");
    say(OutputStyle{}, {.mark = Tag::Ok}, " {}\n", "b");
  });
  EXPECT_EQ(captured.out, "✓ a\n[OK] b\n");
  EXPECT_EQ(captured.err, "");
}

// Both forms of a head, colours on: the mark, the label and the icon after
// it each take their place and their look.
TEST(MessageText, BothFormsOfEachPartOfTheHead) {
  const struct {
    Head head;
    const char* plain;
    const char* styled;
  } cases[] = {
      {{.mark = Tag::Ok}, "[OK] x", "\x1b[32m✓\x1b[0m x"},
      {{.lead = "  ", .mark = Mark{Tag::Arrow, RED}}, "  -> x", "  \x1b[31m→\x1b[0m x"},
      {{.mark = Tag::Arrow}, "-> x", "→ x"},
      {{.mark = Tag::Target}, "[T] x", "\x1b[36m🎯\x1b[0m x"},
      {{.mark = Tag::Tool}, "[T] x", "\x1b[33m🔧\x1b[0m x"},
      {{.lead = "\n", .label = "Found", .look = CYAN}, "\nFound x", "\n\x1b[36mFound\x1b[0m x"},
      {{.mark = Mark{Tag::Warn, BOLD | RED}, .label = "LOOP", .look = BOLD | RED},
       "[!] LOOP x",
       "\x1b[1;31m⚠️\x1b[0m \x1b[1;31mLOOP\x1b[0m x"},
      {{.label = "HEAD:", .look = BOLD, .after = Tag::Figures}, "HEAD: x", "\x1b[1mHEAD:\x1b[0m 📊 x"},
      {{.label = "", .look = RED}, " x", " x"},
  };
  // The colour switch is shared by the whole program, so it is put back for the tests that run
  // later. EXPECT rather than ASSERT lets a failing row still reach that restore.
  const bool saved = colors_enabled();
  set_colors_enabled(true);
  for (const auto& c : cases) {
    EXPECT_EQ(message_text(OutputStyle{}, c.head, " x"), c.plain);
    EXPECT_EQ(message_text(OutputStyle{.styled = true}, c.head, " x"), c.styled);
  }
  set_colors_enabled(saved);
}

}  // namespace
}  // namespace capsleuth
