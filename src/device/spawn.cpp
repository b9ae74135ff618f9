#include "device/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace capsleuth {

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  // exec takes C strings: an argument with a NUL byte would arrive cut short.
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  Pipe pipe;
  if (::pipe2(pipe.fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnActions spawn;
  if (!spawn.ok) return std::nullopt;
  posix_spawn_file_actions_t* a = &spawn.actions;
  if (posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(a, pipe.fds[1], 1) != 0 ||
      posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0) != 0)
    return std::nullopt;

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // SIGPIPE back at its default for the child (this process ignores it), and
  // no signal blocked: this thread blocks the stop signals for the interrupt thread.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return std::nullopt;
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], a, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::nullopt;
  pipe.close_end(1);

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  pipe.close_end(0);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace capsleuth
