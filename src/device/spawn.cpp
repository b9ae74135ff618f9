#include "device/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "device/unique_fd.h"

extern char** environ;

namespace capsleuth {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ok = posix_spawnattr_init(&attributes) == 0;
  ~SpawnAttributes() {
    if (ok) posix_spawnattr_destroy(&attributes);
  }
};

// The standard streams of the child: stdin and stderr on /dev/null, stdout
// on `stdout_fd`, or on /dev/null when it is -1.
bool set_streams(posix_spawn_file_actions_t* a, int stdout_fd) {
  if (posix_spawn_file_actions_addopen(a, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) return false;
  const int out = stdout_fd < 0 ? posix_spawn_file_actions_addopen(a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)
                                : posix_spawn_file_actions_adddup2(a, stdout_fd, STDOUT_FILENO);
  return out == 0 && posix_spawn_file_actions_addopen(a, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
}

// An empty mask and SIGPIPE at its default: signals the program gets as any
// program would. The handlers of the stop signals go with the exec by themselves.
bool set_signals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  return posix_spawnattr_setsigmask(attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes, &pipe_signal) == 0 &&
         posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

// Starts the program as described in spawn.h; nullopt when it cannot.
std::optional<pid_t> start(const std::vector<std::string>& argv, int stdout_fd) {
  if (argv.empty()) return std::nullopt;
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  SpawnActions spawn;
  SpawnAttributes attributes;
  if (!spawn.ok || !attributes.ok || !set_streams(&spawn.actions, stdout_fd) ||
      !set_signals(&attributes.attributes))
    return std::nullopt;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &spawn.actions, &attributes.attributes, args.data(), environ) != 0)
    return std::nullopt;
  return pid;
}

// Waits for the child; true when it exited with status 0.
bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::optional<pid_t> pid = start(argv, write_end.get());
  if (!pid) return std::nullopt;
  write_end = UniqueFd();  // the child's copy alone keeps the pipe open

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end = UniqueFd();
  if (!exited_cleanly(*pid)) return std::nullopt;
  return output;
}

bool run_quietly(const std::vector<std::string>& argv) {
  const std::optional<pid_t> pid = start(argv, -1);
  return pid && exited_cleanly(*pid);
}

}  // namespace capsleuth
