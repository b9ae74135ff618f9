/*
 * Runs real programs, mostly small sh scripts, through the three run functions and checks what
 * comes back: output, exit status, signal or kind of start error. The tables are walked by loops
 * that name a failing case by its last argument, and last_line is checked on plain strings. The
 * last test has the children read their own signal state from /proc, so it needs Linux.
 */
#include "device/spawn.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace capsleuth {
namespace {

TEST(RunCollectingStdout, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'a\\nb'; echo noise >&2"}, "a\nb"},
      {{"sh", "-c", "read line || echo empty-stdin"}, "empty-stdin\n"},
      {{"sh", "-c", "echo partial; exit 3"}, std::nullopt},
      {{"sh", "-c", "kill -TERM $$"}, std::nullopt},
      {{"no-such-program-anywhere"}, std::nullopt},
      {{}, std::nullopt},
      // An argument with a NUL byte cannot be passed whole: the program must
      // not run with the part before it.
      {{"echo", std::string("/mnt\0/usb", 9)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the case without arguments gets a label of its
    // own.
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(run_collecting_stdout(c.argv), c.out);
  }
}

TEST(RunQuietly, Table) {
  struct Case {
    std::vector<std::string> argv;
    bool clean;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo to-stdout; echo to-stderr >&2"}, true},
      {{"sh", "-c", "read line && exit 1; exit 0"}, true},  // stdin gives nothing
      {{"sh", "-c", "exit 3"}, false},
      {{"sh", "-c", "kill -TERM $$"}, false},
      {{"no-such-program-anywhere"}, false},
      {{}, false},
      {{"true", std::string("a\0b", 3)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(run_quietly(c.argv), c.clean);
  }
}

TEST(RunCollectingStderr, TellsAFailedStartFromAnExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    // When set, the program must not start and only the kind of the error is compared; when empty,
    // the fields below are compared with the ProgramExit.
    std::optional<ErrorKind> start_error;
    int status = 0;
    int signal = 0;
    std::string err{};
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo one >&2; echo two >&2"}, std::nullopt, 0, 0, "one\ntwo\n"},
      {{"sh", "-c", "echo why >&2; exit 3"}, std::nullopt, 3, 0, "why\n"},
      {{"sh", "-c", "kill -TERM $$"}, std::nullopt, -1, SIGTERM, ""},
      // Its stderr held open by a child that outlives it: no wait for that one.
      {{"sh", "-c", "sleep 5 & echo left >&2"}, std::nullopt, 0, 0, "left\n"},
      {{"no-such-program-anywhere"}, ErrorKind::NotFound},
      {{"/nonexistent/dir/prog"}, ErrorKind::NotFound},
      {{}, ErrorKind::InvalidInput},
      {{"true", std::string("a\0b", 3)}, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    const Result<ProgramExit> ran = run_collecting_stderr(c.argv);
    if (c.start_error) {
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error().kind, *c.start_error);
      continue;
    }
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    EXPECT_EQ(ran->status, c.status);
    EXPECT_EQ(ran->signal, c.signal);
    EXPECT_EQ(ran->succeeded(), c.status == 0 && c.signal == 0);
    EXPECT_EQ(ran->stderr_text, c.err);
  }
}

TEST(LastLine, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n \n", ""},
      {"only", "only"},
      {"first\nsecond\n", "second"},
      {"first\n  indented reason  \n\n\t\n", "indented reason"},
      {"mkfs.fat 4.2\r\nno such device\r\n", "no such device"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(last_line(output), line) << output;
}

// A field of the child's /proc/self/status as a number: a set of signals,
// bit n - 1 for signal n.
std::uint64_t signal_field(const std::string& status, const std::string& name) {
  // The newline in front lets the name match only at the start of a line; callers put one before
  // the text so that its first line can match too.
  const std::size_t at = status.find("\n" + name + ":\t");
  // A missing field reads as all bits set, so the checks for zero bits fail instead of passing by
  // accident.
  if (at == std::string::npos) return ~std::uint64_t{0};
  // Skips newline, name, colon and tab: 6 + 3 = 9 characters for SigBlk. The 16 hex digits after
  // them fill 64 bits; with SIGINT (2) and SIGTERM (15) blocked they would end in 4002.
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

// Called from a thread that blocks the stop signals, and more, while the
// process ignores SIGPIPE: the child blocks nothing and takes SIGPIPE.
TEST(Spawn, ChildStartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  std::optional<std::string> status;
  bool quiet_child_clean = false;
  // A signal mask belongs to a thread, so a separate thread keeps the blocked signals out of the
  // test runner. Joining it makes sure both children have run before SIGPIPE gets its earlier
  // action back.
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&blocked, signal);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    status = run_collecting_stdout({"cat", "/proc/self/status"});
    quiet_child_clean = run_quietly({"grep", "-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"});
  }).join();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(signal_field("\n" + *status, "SigBlk"), 0u) << *status;
  // SIGPIPE is 13, so its bit is 1 << 12. Only that bit is checked, since other signals may be
  // ignored by inheritance.
  EXPECT_EQ(signal_field("\n" + *status, "SigIgn") & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << *status;
  EXPECT_TRUE(quiet_child_clean);
}

}  // namespace
}  // namespace capsleuth
