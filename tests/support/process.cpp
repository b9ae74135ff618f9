/*
 * Starts programs under controlled conditions for tests, collects their output, and provides
 * scratch directories, tmpfs mounts and small file helpers. A run sets up pipes or one
 * pseudo-terminal, forks, lets the child arrange its own descriptors, signals, environment and
 * user before exec, and then polls in the parent until the streams close or the deadline passes.
 * The directory and mount types own what they create and remove it in their destructors. Nothing
 * is shared between runs, but the mount namespace is a one-time, process-wide change.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace capsleuth::testing {

std::string capsleuth_binary() {
  if (const char* bin = std::getenv("CAPSLEUTH_BIN")) return bin;
  return CAPSLEUTH_BINARY;
}

namespace {

// Does a single read per call, so the polling loop in run() gets back to its deadline and
// interrupt checks even while a program prints without pause. EINTR and EAGAIN leave the stream
// open for the next round.
void drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;  // EIO on a pty master once the child side is closed
  }
}

// Runs in the forked child and never returns. Failures leave through _exit, which skips the exit
// handlers and unflushed stdio buffers copied from the parent; 126 means the setup failed, 127
// that exec did.
[[noreturn]] void exec_child(const RunOptions& o, int out_fd, int err_fd) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // If open() handed back 0, 1 or 2, that number is now one of the standard streams and must stay
  // open.
  if (null_fd > 2) ::close(null_fd);
  ::signal(SIGINT, o.ignore_sigint ? SIG_IGN : SIG_DFL);
  // Whatever this process inherited (nohup ignores SIGHUP): the program
  // starts with the stop signals at their defaults, as from a terminal.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // The mask survives exec, so it is replaced as a whole: an empty set also undoes any blocking
  // inherited from the parent.
  sigset_t mask;
  sigemptyset(&mask);
  if (o.block_stop_signals)
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, signal);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  // Applied before the program is looked up, so an entry for PATH, or for CAPSLEUTH_BIN when no
  // program is named, also decides what gets started.
  for (const auto& [name, value] : o.env) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
  // The group goes first: once setuid has given up root, the process may no longer change its
  // group.
  if (o.uid) {
    if (::setgid(65534) != 0 || ::setuid(*o.uid) != 0) _exit(126);
  }
  // A test killed by its timeout takes the program down with it (set after
  // setuid, which clears it).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string program = o.program.empty() ? capsleuth_binary() : o.program;
  if (o.close_standard_streams)
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  // The pointers borrow from `program` and `o.args`, which both outlive the execvp call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

RunResult run(const RunOptions& o) {
  RunResult result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (o.stdout_tty || o.stderr_tty) {
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 100;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    struct termios t {};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // no "\n" to "\r\n" translation
    ::tcsetattr(slave, TCSANOW, &t);
  }
  // Close-on-exec applies to the original descriptors only; the copies dup2 makes on 1 and 2 lose
  // the flag and reach the program.
  if (!o.stdout_tty && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (!o.stderr_tty && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (master >= 0) ::close(master);
    exec_child(o, o.stdout_tty ? slave : out_pipe[1], o.stderr_tty ? slave : err_pipe[1]);
  }
  // The parent must drop its copies of the writing ends, or the reading side would never report
  // end of file and the loop below would run into the timeout.
  if (slave >= 0) ::close(slave);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);

  int out_fd = o.stdout_tty ? master : out_pipe[0];
  // With both streams on the terminal, stderr gets -1 and is never polled, since its text already
  // arrives through `out_fd`. With stderr alone there, the master is read as stderr.
  const int err_fd = o.stderr_tty ? (o.stdout_tty ? -1 : master) : err_pipe[0];
  bool out_open = true;
  bool err_open = err_fd >= 0;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  int sent = 0;
  // Ends when the streams close, not when the program exits: a descendant that still holds stdout
  // keeps this going until the deadline.
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    // The poll timeout bounds how long a silent program can delay the checks below: 10 ms with a
    // watcher, 100 ms without.
    const int ready = ::poll(fds, static_cast<nfds_t>(n), o.watch ? 10 : 100);
    if (ready > 0) {
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fds[i].fd == out_fd)
          drain(out_fd, result.out, out_open);
        else
          drain(err_fd, result.err, err_open);
      }
    }
    // Searches all output so far, so a marker split across two reads is still found. The `sent`
    // count stops this block from firing again once it has done its work.
    if (!o.interrupt_after.empty() && sent < o.interrupts &&
        result.out.find(o.interrupt_after) != std::string::npos) {
      if (o.action) {
        o.action(pid);
        sent = o.interrupts;
      } else if (o.close_stdout && !o.stdout_tty) {
        // The reader goes away, as `capsleuth ... | head` does.
        ::close(out_fd);
        out_fd = -1;
        out_open = false;
        sent = o.interrupts;
      } else {
        // One signal per pass, with the gap before every one but the first: three interrupts 100
        // ms apart take two sleeps. The child is not reaped until after the loop, so `pid` cannot
        // have been reused.
        if (sent > 0) std::this_thread::sleep_for(o.interrupt_gap);
        ::kill(pid, o.interrupt_signal);
        ++sent;
      }
      // Also set after an action or a closed pipe, not just after a signal.
      result.interrupted = true;
    }
    if (o.watch) o.watch(pid, result);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      result.status = -1;
      for (int fd : {out_fd, err_fd})
        if (fd >= 0) ::close(fd);
      return result;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, an exit code of 3 stays 3, while death by SIGINT (2) gives 130.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0 && err_fd != out_fd) ::close(err_fd);
  return result;
}

RunResult run_capsleuth(std::vector<std::string> args, std::string cwd) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = std::move(cwd);
  return run(o);
}

// Swaps descriptors 1 and 2 rather than the stdio streams, so output written straight to them is
// caught too. The first flush keeps earlier buffered text out of the capture; the second pushes
// the body's text into the files before the descriptors are restored.
Captured capture(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out_file = std::tmpfile();
  FILE* err_file = std::tmpfile();
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  ::dup2(::fileno(out_file), 1);
  ::dup2(::fileno(err_file), 2);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  auto slurp = [](FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  return Captured{slurp(out_file), slurp(err_file)};
}

// mkdtemp fills in the template in place and creates the directory with mode 0700; the chmod lets
// a program running as another user enter it. When no directory can be made in /dev/shm, Memory
// falls through to /tmp.
TempDir::TempDir(Place place) {
  char in_memory[] = "/dev/shm/capsleuth-test-XXXXXX";
  char tmpl[] = "/tmp/capsleuth-test-XXXXXX";
  if (place == Place::Memory && ::mkdtemp(in_memory) != nullptr) {
    path_ = in_memory;
    ::chmod(path_.c_str(), 0755);
    return;
  }
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool private_mount_namespace() {
  // The static runs the lambda once per process, so a refusal is remembered as well and not
  // retried.
  static const bool done = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Without this a shared root would still propagate our mounts outwards.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return done;
}

std::optional<TmpfsMount> TmpfsMount::create(std::uint64_t bytes, std::string* why, std::string_view name) {
  // The result is ignored on purpose of the flow here: a mount is attempted either way, and the
  // destructor unmounts it.
  private_mount_namespace();
  char tmpl[] = "/tmp/capsleuth-tmpfs-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    if (why) *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string path = tmpl;
  std::string holder;
  if (!name.empty()) {
    holder = path;
    path += "/" + std::string(name);
    ::mkdir(path.c_str(), 0777);
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    // The reason is taken before the rmdir calls, which may overwrite errno.
    if (why) *why = std::string("mount: ") + std::strerror(errno);
    ::rmdir(path.c_str());
    if (!holder.empty()) ::rmdir(holder.c_str());
    return std::nullopt;
  }
  return TmpfsMount(path, holder);
}

TmpfsMount::TmpfsMount(TmpfsMount&& other) noexcept
    : path_(std::move(other.path_)), holder_(std::move(other.holder_)) {
  // An empty path marks an object that owns no mount. A moved-from string has no guaranteed
  // content, so it is cleared explicitly to keep the old object's destructor from unmounting.
  other.path_.clear();
  other.holder_.clear();
}

TmpfsMount::~TmpfsMount() {
  if (path_.empty()) return;
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
  // The holder can only go after the mount point inside it, as rmdir refuses a directory that is
  // not empty.
  if (!holder_.empty()) ::rmdir(holder_.c_str());
}

bool is_root() { return ::geteuid() == 0; }

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string name = e->d_name; name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void put_file(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, data);
}

// lstat does not follow links, so a dangling symlink counts as existing, whereas file_size()
// follows them and gives 0 for it.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// once in "aaa".
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++count;
  return count;
}

}  // namespace capsleuth::testing
