#include "app/interrupt.h"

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

struct sigaction current(int signal = SIGINT) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now;
}

struct sigaction current_sigint() {
  return current(SIGINT);
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void set_sigint(void (*handler)(int)) { set_action(SIGINT, handler); }

void count_only(int) {}

// The stop signals' actions are put back as they were, whatever the test did.
class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) saved_[i] = current(STOP_SIGNALS[i]);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
      ::sigaction(STOP_SIGNALS[i], &saved_[i], nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : STOP_SIGNALS) sigaddset(&stop, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  }

 private:
  struct sigaction saved_[std::size(STOP_SIGNALS)]{};
};

TEST_F(Interrupt, FailsAndChangesNothingWhenASignalHasAHandler) {
  set_action(SIGHUP, SIG_DFL);
  set_action(SIGTERM, &count_only);
  const StopFlag flag = make_stop_flag();
  const Result<void> installed = install_interrupt_handler(flag);
  ASSERT_FALSE(installed.has_value());
  EXPECT_FALSE(installed.error().text.empty());
  EXPECT_EQ(current(SIGTERM).sa_handler, &count_only);
  EXPECT_EQ(current(SIGHUP).sa_handler, SIG_DFL);
  EXPECT_FALSE(stop_requested(flag));
}

// Reads stdout, redirected to a pipe, until `want` lines of the interrupt thread came.
std::string read_lines(int fd, std::size_t want) {
  std::string got;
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

// SIGINT ignored at the start (a background job) stays ignored, while SIGTERM
// and SIGHUP still stop the run; each signal sets the flag and prints the line.
TEST_F(Interrupt, EachStopSignalSetsTheFlagAndPrintsTheLine) {
  set_sigint(SIG_IGN);
  set_action(SIGTERM, SIG_DFL);
  set_action(SIGHUP, SIG_DFL);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);

  const StopFlag flag = make_stop_flag();
  const Result<void> installed = install_interrupt_handler(flag);
  const bool restarts = (current(SIGTERM).sa_flags & SA_RESTART) != 0;
  const bool still_ignored = current_sigint().sa_handler == SIG_IGN;
  const bool before = stop_requested(flag);
  std::string got;
  if (installed) {
    // Sent to the process, as a terminal or kill(1) does: this thread now
    // blocks them, so only the interrupt thread can take them.
    ::kill(::getpid(), SIGINT);  // ignored: no line
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGHUP);
    got = read_lines(pipe_fds[0], 2);
  }
  const Result<void> again = install_interrupt_handler(make_stop_flag());

  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  ASSERT_TRUE(installed.has_value()) << installed.error().text;
  EXPECT_TRUE(restarts);
  EXPECT_TRUE(still_ignored);
  EXPECT_FALSE(before);
  EXPECT_EQ(got, std::string(INTERRUPT_LINE) + INTERRUPT_LINE);  // the process lives on after both
  EXPECT_TRUE(stop_requested(flag));
  EXPECT_FALSE(again.has_value()) << "a second handler over the first one";
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGTERM)) << "the stop signals are the interrupt thread's alone";
}

TEST(StopFlag, StartsFalse) {
  EXPECT_FALSE(stop_requested(make_stop_flag()));
  EXPECT_FALSE(stop_requested(StopFlag{}));
}

}  // namespace
}  // namespace capsleuth
