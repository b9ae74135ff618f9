#include "device/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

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

// Puts `fd` on the child's stream `target`, or /dev/null when it is -1.
bool set_stream(posix_spawn_file_actions_t* a, int target, int fd, int null_flags) {
  return (fd < 0 ? posix_spawn_file_actions_addopen(a, target, "/dev/null", null_flags, 0)
                 : posix_spawn_file_actions_adddup2(a, fd, target)) == 0;
}

// The standard streams of the child: stdin on /dev/null, stdout and stderr
// on the descriptors given, each on /dev/null when it is -1.
bool set_streams(posix_spawn_file_actions_t* a, int stdout_fd, int stderr_fd) {
  return set_stream(a, STDIN_FILENO, -1, O_RDONLY) && set_stream(a, STDOUT_FILENO, stdout_fd, O_WRONLY) &&
         set_stream(a, STDERR_FILENO, stderr_fd, O_WRONLY);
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

// Starts the program as described in spawn.h; the errno when it cannot
// (EINVAL for an empty argv or a NUL byte).
std::expected<pid_t, int> start(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  if (argv.empty()) return std::unexpected(EINVAL);
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  SpawnActions spawn;
  SpawnAttributes attributes;
  if (!spawn.ok || !attributes.ok || !set_streams(&spawn.actions, stdout_fd, stderr_fd) ||
      !set_signals(&attributes.attributes))
    return std::unexpected(ENOMEM);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, args[0], &spawn.actions, &attributes.attributes, args.data(), environ);
  if (failed != 0) return std::unexpected(failed);
  return pid;
}

// Waits for the child; its wait status, or nullopt when waiting fails.
std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Waits for the child; true when it exited with status 0.
bool exited_cleanly(pid_t pid) {
  const std::optional<int> status = wait_for(pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Everything a descriptor holds from its start.
std::string read_from_start(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::expected<pid_t, int> pid = start(argv, write_end.get(), -1);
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
  const std::expected<pid_t, int> pid = start(argv, -1, -1);
  return pid && exited_cleanly(*pid);
}

Result<ProgramExit> run_collecting_stderr(const std::vector<std::string>& argv) {
  UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  if (err.get() < 0) return fail(last_os_error());
  const std::expected<pid_t, int> pid = start(argv, -1, err.get());
  if (!pid) return fail(os_error(pid.error()));
  const std::optional<int> status = wait_for(*pid);
  if (!status) return fail(last_os_error());
  ProgramExit exit;
  exit.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  exit.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  exit.stderr_text = read_from_start(err.get());
  return exit;
}

std::string_view last_line(std::string_view output) {
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  const std::size_t end = output.find_last_not_of(BLANKS);
  if (end == std::string_view::npos) return {};
  const std::size_t newline = output.find_last_of('\n', end);
  const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  const std::string_view line = output.substr(begin, end + 1 - begin);
  return line.substr(line.find_first_not_of(BLANKS));
}

}  // namespace capsleuth
