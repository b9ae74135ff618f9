#include "app/interrupt.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "device/in_flight.h"
#include "ui/style.h"

namespace capsleuth {

namespace {

// Posted by the signal handler (sem_post is async-signal-safe), waited on by
// the interrupt thread, which does the rest outside signal context.
sem_t g_wakeup;

// The one interrupt thread of the process, the flag it sets and whether it
// may still print. A later install (only possible once the signals were reset
// to their defaults) points the running thread at the new flag instead of
// starting a second one.
std::mutex g_mutex;
bool g_thread_running = false;
StopFlag g_flag;
bool g_messages_closed = false;

// What the handler itself reads: the arrival of the first request (monotonic
// nanoseconds, 0 for none yet) and the whole lines of a forced exit: at once,
// or once the drive answers a request that hangs. The lines are written into
// the slot the handler does not point at, then published.
std::atomic<std::int64_t> g_first_arrival{0};
struct ForcedExitLine {
  char text[4096];
  std::size_t size = 0;
  char waiting[4096];
  std::size_t waiting_size = 0;
};
ForcedExitLine g_forced_exit_lines[2];
std::atomic<const ForcedExitLine*> g_forced_exit_line{nullptr};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : STOP_SIGNALS) sigaddset(&set, signal);
  return set;
}

// Runs on the interrupt thread, the only one that leaves the stop signals
// unblocked. The time between two requests is taken here, at their arrival:
// the thread may be slow to handle them, for instance while the console is
// busy. A run stuck on a hung device never reaches its next check: a second
// request, well after the first, ends the process where it stands, with
// nothing but async-signal-safe calls. A request to the drive that has been
// in flight since before the first stop holds the process in the kernel,
// where even the exit waits until the drive answers: the line says so.
void on_signal(int) {
  const int saved = errno;
  const std::int64_t now = monotonic_nanoseconds();
  std::int64_t first = 0;
  if (!g_first_arrival.compare_exchange_strong(first, now) &&
      now - first >= std::int64_t{FORCED_EXIT_AFTER_SECONDS} * 1'000'000'000) {
    if (const ForcedExitLine* line = g_forced_exit_line.load()) {
      const std::int64_t waiting_since = request_in_flight_since();
      const bool hung = waiting_since != 0 && waiting_since <= first;
      [[maybe_unused]] const ssize_t written =
          ::write(STDERR_FILENO, hung ? line->waiting : line->text, hung ? line->waiting_size : line->size);
    }
    ::_exit(FORCED_EXIT_STATUS);
  }
  ::sem_post(&g_wakeup);
  errno = saved;
}

void* interrupt_thread(void*) {
  const sigset_t stop = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) {
    if (::sem_wait(&g_wakeup) != 0) continue;  // EINTR: no wake-up, wait again
    const std::lock_guard lock(g_mutex);
    if (g_flag) g_flag->store(true);
    if (!g_messages_closed) out("\nInterrupt signal received, stopping...\n");
  }
  return nullptr;
}

// Called with g_mutex held.
void publish_forced_exit_line(const std::string& note) {
  ForcedExitLine& line = g_forced_exit_lines[g_forced_exit_line.load() == &g_forced_exit_lines[0] ? 1 : 0];
  const std::string tail = note.empty() ? "" : " " + note;
  std::string text = "\nStopped at once by a second interrupt." + tail;
  text.resize(std::min(text.size(), sizeof line.text - 1));
  text += '\n';
  std::copy(text.begin(), text.end(), line.text);
  line.size = text.size();
  std::string waiting =
      "\nStopping at a second interrupt: waiting for the drive to answer (a request to it hangs, and the "
      "kernel holds the process until it returns)." +
      tail;
  waiting.resize(std::min(waiting.size(), sizeof line.waiting - 1));
  waiting += '\n';
  std::copy(waiting.begin(), waiting.end(), line.waiting);
  line.waiting_size = waiting.size();
  g_forced_exit_line.store(&line);
}

bool is_default(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

bool is_ignored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

void set_forced_exit_note(std::string note) {
  const std::lock_guard lock(g_mutex);
  publish_forced_exit_line(note);
}

void close_interrupt_messages() {
  const std::lock_guard lock(g_mutex);
  g_messages_closed = true;
}

Result<void> install_interrupt_handler(StopFlag flag) {
  const std::lock_guard lock(g_mutex);
  std::vector<int> to_route;
  for (const int signal : STOP_SIGNALS) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return fail(last_os_error());
    if (is_ignored(previous)) continue;  // stays ignored, as the parent asked
    if (!is_default(previous))
      return fail(make_error(ErrorKind::AlreadyExists, fmt("signal {} already has a handler", signal)));
    to_route.push_back(signal);
  }
  if (!g_thread_running && ::sem_init(&g_wakeup, 0, 0) != 0) return fail(last_os_error());

  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  const auto put_back = [&](std::size_t count) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < count; ++i) ::sigaction(to_route[i], &default_action, nullptr);
  };
  for (std::size_t i = 0; i < to_route.size(); ++i) {
    if (::sigaction(to_route[i], &action, nullptr) != 0) {
      const Error error = last_os_error();
      put_back(i);
      return fail(error);
    }
  }

  if (!g_forced_exit_line.load()) publish_forced_exit_line("");
  // Only the interrupt thread takes the stop signals, whatever the others are
  // doing: a thread stuck in a read of a hung device cannot swallow them.
  // Threads started from here on inherit the mask.
  const sigset_t stop = stop_signal_set();
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous_mask);
  if (!g_thread_running) {
    pthread_t thread{};
    if (const int code = ::pthread_create(&thread, nullptr, interrupt_thread, nullptr); code != 0) {
      put_back(to_route.size());
      ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
      return fail(os_error(code));
    }
    ::pthread_detach(thread);
    g_thread_running = true;
  }
  g_flag = std::move(flag);  // the thread's handle, kept for the rest of the process
  g_messages_closed = false;
  g_first_arrival.store(0);
  return {};
}

}  // namespace capsleuth
