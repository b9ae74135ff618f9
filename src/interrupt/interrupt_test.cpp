/*
 * Exercises the SIGINT handler with real signals raised in the test process. Signal actions are
 * process-wide, so the fixture saves SIGINT's action before each test and puts it back afterwards.
 * The signal test points stdout at a pipe, because the message comes from a separate thread, and
 * waits for that text before looking at the flag.
 */
#include "interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/process.h"

namespace capsleuth {
namespace {

constexpr const char* INTERRUPT_LINE = "\nInterrupt signal received, stopping...\n";

struct sigaction current_sigint() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now;
}

void set_sigint(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

void count_only(int) {}

// SIGINT's action is put back as it was, whatever the test did to it.
class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = current_sigint(); }
  void TearDown() override { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

TEST_F(Interrupt, FailsAndKeepsThePreviousActionWhenItIsNotTheDefault) {
  for (auto* previous : {SIG_IGN, &count_only}) {
    set_sigint(previous);
    const InterruptFlag flag = make_interrupt_flag();
    const Result<void> installed = install_interrupt_handler(flag);
    ASSERT_FALSE(installed.has_value());
    EXPECT_FALSE(installed.error().text.empty());
    EXPECT_EQ(current_sigint().sa_handler, previous);
    EXPECT_FALSE(interrupted(flag));
  }
}

// Reads stdout, redirected to a pipe, until `want` lines of the interrupt thread came.
std::string read_lines(int fd, std::size_t want) {
  std::string got;
  // On a timeout or a closed pipe the partial text is returned, and the caller's comparison then
  // fails.
  while (testing::count_of(got, INTERRUPT_LINE) < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;  // a guard against hanging, not a timing check
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(Interrupt, EachSigintSetsTheFlagAndPrintsTheLine) {
  set_sigint(SIG_DFL);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Text still buffered would otherwise be flushed into the pipe and spoil the comparison.
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);

  const InterruptFlag flag = make_interrupt_flag();
  const Result<void> installed = install_interrupt_handler(flag);
  // Results are kept in variables until stdout is restored: a failing ASSERT returns at once and
  // would leave it redirected.
  const bool restarts = (current_sigint().sa_flags & SA_RESTART) != 0;
  const bool before = interrupted(flag);
  std::string got;
  if (installed) {
    ::raise(SIGINT);
    ::raise(SIGINT);
    // Each signal posts the semaphore once, so two quick signals still give two lines.
    got = read_lines(pipe_fds[0], 2);
  }
  // SIGINT now has a handler, so this call fails before it can replace the first flag.
  const Result<void> again = install_interrupt_handler(make_interrupt_flag());

  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  ASSERT_TRUE(installed.has_value()) << installed.error().text;
  EXPECT_TRUE(restarts);
  EXPECT_FALSE(before);
  EXPECT_EQ(got, std::string(INTERRUPT_LINE) + INTERRUPT_LINE);  // the process lives on after both
  EXPECT_TRUE(interrupted(flag));
  EXPECT_FALSE(again.has_value()) << "a second handler over the first one";
}

TEST(InterruptFlag, StartsFalse) {
  EXPECT_FALSE(interrupted(make_interrupt_flag()));
  // An empty pointer counts as not interrupted and is not dereferenced.
  EXPECT_FALSE(interrupted(InterruptFlag{}));
}

}  // namespace
}  // namespace capsleuth
