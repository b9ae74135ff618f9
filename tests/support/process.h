#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capsleuth::testing {

/// The capsleuth binary under test.
std::string capsleuth_binary();

struct RunResult;

/// How to start a program.
struct RunOptions {
  std::vector<std::string> args;  // after the program's own name
  /// Variables to set (a value) or unset (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;                               // empty: this process's
  bool stdout_tty = false;                       // stdout on a pseudo-terminal (raw, 100 columns)
  bool stderr_tty = false;                       // stderr on the same pseudo-terminal
  bool ignore_sigint = false;                    // start with SIGINT ignored, as `trap '' INT` does
  bool block_stop_signals = false;               // start with SIGINT, SIGTERM and SIGHUP blocked
  bool close_standard_streams = false;           // start with stdin, stdout and stderr closed (<&- >&- 2>&-)
  std::string interrupt_after;                   // send SIGINT once stdout holds this text
  int interrupts = 1;                            // how many SIGINTs to send then
  int interrupt_signal = 2;                      // SIGINT; or SIGTERM, SIGHUP, ...
  std::chrono::milliseconds interrupt_gap{100};  // between two of them
  bool close_stdout = false;                     // instead: close the reading end of stdout (a pipe)
  std::function<void(pid_t)> action;  // instead: call this once (with the program's pid), while it runs on
  /// Called every 10 ms or sooner while the program runs, with its pid and
  /// its output so far: for a test that acts on events as they come (a line
  /// of output, a file, the simulator's log) rather than after fixed sleeps.
  std::function<void(pid_t, const RunResult&)> watch;
  std::optional<uid_t> uid;           // run as this user (and its group 65534)
  std::string program;                // empty: capsleuth_binary()
  std::chrono::seconds timeout{180};
};

/// What the program did. With a pseudo-terminal for both streams, everything is in `out`.
struct RunResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 on timeout
  std::string out;
  std::string err;
  bool interrupted = false;  // a SIGINT was sent
};

RunResult run(const RunOptions& options);

/// Runs capsleuth with these arguments, stdout and stderr on pipes (in `cwd`
/// when given).
RunResult run_capsleuth(std::vector<std::string> args, std::string cwd = "");

/// Output a function printed, captured at the file descriptors.
struct Captured {
  std::string out;
  std::string err;
};
Captured capture(const std::function<void()>& body);

/// A directory of its own, removed with everything in it.
class TempDir {
 public:
  /// Under /tmp, which here is on the file system that holds /; or in
  /// memory (/dev/shm, where there is one), for files that need no disk
  /// under them and that a test writes, syncs and reads back a lot of.
  enum class Place { Tmp, Memory };
  explicit TempDir(Place place = Place::Tmp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Moves this process (and the children it starts later) into a mount
/// namespace of its own, once: mounts made from then on vanish with the
/// process, even when it is killed. False when the kernel refuses (no root,
/// threads already running); mounts then stay global and need their cleanup.
bool private_mount_namespace();

/// A tmpfs of a given size, mounted on a fresh directory in the process's
/// private mount namespace (see above); needs root.
class TmpfsMount {
 public:
  /// nullopt, with the reason in `why`, when it cannot be mounted here. With
  /// a `name`, the mount point is a directory of that name (any bytes).
  static std::optional<TmpfsMount> create(std::uint64_t bytes, std::string* why, std::string_view name = {});
  TmpfsMount(TmpfsMount&& other) noexcept;
  TmpfsMount& operator=(TmpfsMount&&) = delete;
  ~TmpfsMount();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  TmpfsMount(std::string path, std::string holder) : path_(std::move(path)), holder_(std::move(holder)) {}
  std::string path_;
  std::string holder_;  // the fresh directory the named mount point stands in
};

bool is_root();

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);
/// The same, making the missing directories of `path` first.
void put_file(const std::string& path, std::string_view data);
bool file_exists(const std::string& path);
std::uint64_t file_size(const std::string& path);

/// The names in a directory, "." and ".." left out, in order.
std::vector<std::string> names_in(const std::string& dir);

/// Number of times `needle` occurs in `hay`.
std::size_t count_of(std::string_view hay, std::string_view needle);

}  // namespace capsleuth::testing

/// Skips the current test unless it runs as root.
#define CAPSLEUTH_REQUIRE_ROOT()                                                                     \
  do {                                                                                               \
    if (!::capsleuth::testing::is_root()) GTEST_SKIP() << "needs root (mounts); CI runs it as root"; \
  } while (0)

/// Declares `var`, a mounted tmpfs of `bytes`, or skips the test.
#define CAPSLEUTH_TMPFS(var, bytes)                                                 \
  CAPSLEUTH_REQUIRE_ROOT();                                                         \
  std::string var##_why;                                                            \
  auto var##_mount = ::capsleuth::testing::TmpfsMount::create((bytes), &var##_why); \
  if (!var##_mount) GTEST_SKIP() << "cannot mount a tmpfs here: " << var##_why;     \
  const auto& var = *var##_mount
