#include "device/cache.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ui/style.h"

extern char** environ;

namespace capsleuth {

namespace {

void spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked, whatever the calling thread masks,
  // and with SIGPIPE at its default (this process ignores it).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CacheSystem real_cache_system() {
  return CacheSystem{
      .is_root = [] { return ::geteuid() == 0; },
      .run_quietly = spawn_and_wait,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

void clear_disk_cache(const OutputStyle& style, const CacheSystem& system) {
  say(style, "Clearing disk cache for accurate verification...\n",
      paint("Clearing disk cache for accurate verification...", DIMMED) + "\n");
  if (system.is_root()) {
    say(style, "Clearing disk cache (requires root)...\n",
        paint("Clearing disk cache (requires root)...", DIMMED) + "\n");
    // Drops the page cache with the dentry and inode caches; the outcome does
    // not matter (no sysctl, a container that refuses the write).
    system.run_quietly({"sysctl", "vm.drop_caches=3"});
    system.sleep(std::chrono::milliseconds(1000));
  } else {
    const std::string_view note =
        "Note: Running as non-root: the cached pages of each test file are dropped before it is read; only "
        "root "
        "can drop the whole page cache, which some file systems need";
    say(style, std::string(note) + "\n", paint(note, YELLOW) + "\n");
  }
  system.sleep(std::chrono::milliseconds(500));
}

}  // namespace capsleuth
