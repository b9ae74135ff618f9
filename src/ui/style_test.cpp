/*
 * Checks the colour rules, the escape codes, the ruler, and what happens when stdout is redirected
 * or loses its reader. The environment rule is a pure function and is tested from a table; the
 * other tests touch process-wide state, so they put the colour switch and CLICOLOR_FORCE back, or
 * run in a child process where the change ends with it.
 */
#include "ui/style.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "support/process.h"

namespace capsleuth {
namespace {

// Sets the colour switch for a scope. The member's initializer runs before the constructor's body,
// so saved holds the value from before the change, and the destructor brings it back.
struct ColorSwitch {
  bool saved = colors_enabled();
  explicit ColorSwitch(bool on) { set_colors_enabled(on); }
  ~ColorSwitch() { set_colors_enabled(saved); }
};

TEST(ColorsFromEnvironment, ForceThenNoColorThenClicolorAndTerminal) {
  const struct {
    const char* force;
    const char* no_color;
    const char* clicolor;
    bool tty;
    bool colors;
    // Rows that leave the term out get this one, so that TERM decides nothing there; the last row
    // passes nullptr for an unset TERM.
    const char* term = "xterm-256color";
  } cases[] = {
      {nullptr, nullptr, nullptr, true, true},
      {nullptr, nullptr, nullptr, false, false},
      {nullptr, "", nullptr, true, false},  // set, even empty
      {nullptr, "1", nullptr, true, false},
      {"1", "1", nullptr, true, true},
      {"1", nullptr, nullptr, false, true},
      {"", "1", nullptr, true, true},  // set to something other than "0"
      {"0", "1", nullptr, true, false},
      {"0", nullptr, nullptr, true, true},
      {nullptr, nullptr, "0", true, false},
      {nullptr, nullptr, "1", true, true},
      {nullptr, nullptr, "", true, true},
      {nullptr, nullptr, "1", false, false},
      {"1", nullptr, "0", false, true},
      {nullptr, nullptr, nullptr, true, false, "dumb"},  // a terminal without colours
      {"1", nullptr, nullptr, true, true, "dumb"},
      {nullptr, nullptr, nullptr, true, true, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colors_from_environment(c.force, c.no_color, c.clicolor, c.tty, c.term), c.colors)
        << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " "
        << (c.clicolor ? c.clicolor : "-") << " " << c.tty << " " << (c.term ? c.term : "-");
  }
}

TEST(Paint, AttributesFirstThenColourOnlyWhileColoursAreOn) {
  const struct {
    Look look;
    const char* painted;
  } cases[] = {
      {BOLD | RED, "\x1b[1;31mx\x1b[0m"},
      {GREEN, "\x1b[32mx\x1b[0m"},
      {DIMMED, "\x1b[2mx\x1b[0m"},
      {CYAN | DIMMED | BOLD, "\x1b[1;2;36mx\x1b[0m"},
      {BOLD, "\x1b[1mx\x1b[0m"},
      {WHITE, "\x1b[37mx\x1b[0m"},
      {Look{}, "x"},
  };
  for (const auto& c : cases) {
    ColorSwitch on(true);
    EXPECT_EQ(paint("x", c.look), c.painted);
    // The same look must now give the bare text; the guard restores the switch at the end of each
    // turn, whatever was set here.
    set_colors_enabled(false);
    EXPECT_EQ(paint("x", c.look), "x");
  }
}

TEST(Ruler, EqualsWithAsciiOnlyBoxLineOtherwise) {
  EXPECT_EQ(ruler(OutputStyle{.styled = false, .ascii_only = true}, 3), "===");
  EXPECT_EQ(ruler(OutputStyle{.styled = false, .ascii_only = false}, 3), "───");
  EXPECT_EQ(ruler(OutputStyle{.styled = true, .ascii_only = false}, 2), "──");
  EXPECT_EQ(ruler(OutputStyle{}, 0), "");
  // size() counts bytes, which equals the width only for "=": the box character takes three bytes
  // in UTF-8.
  EXPECT_EQ(ruler(OutputStyle{.ascii_only = true}, 70).size(), 70u);
}

// A run whose output nobody reads stops: the write that finds the pipe
// closed sets the flag, and a flag given after that is set at once.
TEST(StopWhenOutputCloses, TheWriteThatFindsNoReaderSetsTheFlag) {
  // Runs in a child, since the closed state is never reset and would silence out() and err() for
  // the tests after it. With the read end closed and SIGPIPE ignored, the write fails with EPIPE
  // instead of killing the process. Exit code 0 means both flags were set, 1 that one was not, 2
  // that no pipe could be made.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        const StopFlag flag = make_stop_flag();
        stop_when_output_closes(flag);
        out("a\n");
        const bool set_by_write = stop_requested(flag);
        const StopFlag late = make_stop_flag();
        stop_when_output_closes(late);
        std::_Exit(set_by_write && stop_requested(late) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whatever the environment says, a redirected stdout gets no colours.
TEST(DecideOutputStyle, RedirectedStdoutIsPlainEvenWhenColoursAreForced) {
  // Starts with colours on, so that finding them off below proves decide_output_style turned them
  // off.
  ColorSwitch restore(true);
  const char* saved = std::getenv("CLICOLOR_FORCE");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv("CLICOLOR_FORCE", "1", 1);
  OutputStyle plain, ascii;
  bool colors = true;
  testing::capture([&] {
    plain = decide_output_style(false, false);
    // Read before the second call, which sets the switch again.
    colors = colors_enabled();
    ascii = decide_output_style(false, true);
  });
  // An unset variable is unset again rather than set to "", which would count as forcing colours.
  if (saved)
    ::setenv("CLICOLOR_FORCE", saved_value.c_str(), 1);
  else
    ::unsetenv("CLICOLOR_FORCE");
  EXPECT_FALSE(plain.styled);
  EXPECT_FALSE(plain.ascii_only);
  EXPECT_FALSE(colors);
  EXPECT_FALSE(ascii.styled);
  EXPECT_TRUE(ascii.ascii_only);
  EXPECT_FALSE(colors_enabled());
}

}  // namespace
}  // namespace capsleuth
