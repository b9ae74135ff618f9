#include "interrupt/interrupt.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/text.h"

namespace capsleuth {

namespace {

// Posted by the signal handler (sem_post is async-signal-safe), waited on by
// the interrupt thread, which does the rest outside signal context.
sem_t g_wakeup;

// The one interrupt thread of the process, the flag it sets and the note of a
// forced exit. A later install (only possible once the signals were reset to
// their defaults) points the running thread at the new flag instead of
// starting a second one.
std::mutex g_mutex;
bool g_thread_running = false;
InterruptFlag g_flag;
std::string g_forced_exit_note;

void on_signal(int) {
  const int saved = errno;
  ::sem_post(&g_wakeup);
  errno = saved;
}

void* interrupt_thread(void*) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first;
  for (;;) {
    if (::sem_wait(&g_wakeup) != 0) continue;  // EINTR: no wake-up, wait again
    const Clock::time_point now = Clock::now();
    InterruptFlag flag;
    std::string note;
    {
      const std::lock_guard lock(g_mutex);
      flag = g_flag;
      note = g_forced_exit_note;
    }
    // A run stuck on a hung device never reaches its next check: a second
    // request, well after the first, ends the process where it stands.
    if (first && now - *first >= std::chrono::seconds(FORCED_EXIT_AFTER_SECONDS)) {
      err("\nStopped at once by a second interrupt." + (note.empty() ? "" : " " + note) + "\n");
      ::_exit(FORCED_EXIT_STATUS);
    }
    if (!first) first = now;
    if (flag) flag->store(true);
    out("\nInterrupt signal received, stopping...\n");
  }
  return nullptr;
}

bool is_default(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

bool is_ignored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

void set_forced_exit_note(std::string note) {
  const std::lock_guard lock(g_mutex);
  g_forced_exit_note = std::move(note);
}

Result<void> install_interrupt_handler(InterruptFlag flag) {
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

  if (!g_thread_running) {
    pthread_t thread{};
    if (const int code = ::pthread_create(&thread, nullptr, interrupt_thread, nullptr); code != 0) {
      put_back(to_route.size());
      return fail(os_error(code));
    }
    ::pthread_detach(thread);
    g_thread_running = true;
  }
  g_flag = std::move(flag);  // the thread's handle, kept for the rest of the process
  return {};
}

}  // namespace capsleuth
