#include "interrupt/interrupt.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "console/style.h"

namespace capsleuth {

namespace {

// Posted by the signal handler (sem_post is async-signal-safe), waited on by
// the interrupt thread, which does the rest outside signal context.
sem_t g_wakeup;

// The one interrupt thread of the process and the flag it sets. A later
// install (only possible once SIGINT was reset to its default) points the
// running thread at the new flag instead of starting a second one.
std::mutex g_mutex;
bool g_thread_running = false;
InterruptFlag g_flag;

void on_sigint(int) {
  const int saved = errno;
  ::sem_post(&g_wakeup);
  errno = saved;
}

void* interrupt_thread(void*) {
  for (;;) {
    if (::sem_wait(&g_wakeup) != 0) continue;  // EINTR: no wake-up, wait again
    InterruptFlag flag;
    {
      const std::lock_guard lock(g_mutex);
      flag = g_flag;
    }
    if (flag) flag->store(true);
    out("\nInterrupt signal received, stopping...\n");
  }
  return nullptr;
}

bool is_default_action(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

}  // namespace

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

Result<void> install_interrupt_handler(InterruptFlag flag) {
  const std::lock_guard lock(g_mutex);
  if (!g_thread_running && ::sem_init(&g_wakeup, 0, 0) != 0) return fail(last_os_error());

  struct sigaction action {};
  action.sa_handler = on_sigint;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) != 0) return fail(last_os_error());
  if (!is_default_action(previous)) {
    const bool ignored = !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN;
    ::sigaction(SIGINT, &previous, nullptr);
    return fail(make_error(ErrorKind::AlreadyExists, ignored
                                                         ? "the interrupt signal is ignored in this process"
                                                         : "the interrupt signal already has a handler"));
  }

  if (!g_thread_running) {
    pthread_t thread{};
    if (const int code = ::pthread_create(&thread, nullptr, interrupt_thread, nullptr); code != 0) {
      ::sigaction(SIGINT, &previous, nullptr);
      return fail(os_error(code));
    }
    ::pthread_detach(thread);
    g_thread_running = true;
  }
  g_flag = std::move(flag);  // the thread's handle, kept for the rest of the process
  return {};
}

}  // namespace capsleuth
