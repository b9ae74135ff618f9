#include "fakedrive_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/fake_block_device.h"

namespace fakedrive::testing {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;

bool is_fuse_mount(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == FUSE_SUPER_MAGIC;
}

// Waits up to `limit` for the child to end; true when it has.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<FakeMount> FakeMount::create(const std::string& options, std::string* why) {
#ifndef FAKEDRIVE_BINARY
  *why = "the fakedrive simulator was not built (libfuse3 missing)";
  return nullptr;
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = std::string("/dev/fuse: ") + std::strerror(errno);
    return nullptr;
  }
  // The mount then dies with this process, also when a timeout kills it.
  capsleuth::testing::private_mount_namespace();
  std::unique_ptr<FakeMount> m(new FakeMount());
  // An unprivileged run under allow_other must reach the mount point.
  ::chmod(m->dir_.path().c_str(), 0755);
  m->mountpoint_ = m->dir_ / "drive";
  ::mkdir(m->mountpoint_.c_str(), 0755);
  m->backing_ = m->dir_ / "flash";
  if (char shm[] = "/dev/shm/fakedrive-XXXXXX"; ::access("/dev/shm", W_OK) == 0) {
    if (const int fd = ::mkstemp(shm); fd >= 0) {
      ::close(fd);
      m->backing_ = shm;
    }
  }
  const std::string all = options + ",backing=" + m->backing_;
  const std::string log = m->dir_ / "log";
  std::vector<const char*> argv{"fakedrive", m->mountpoint_.c_str(), "-f"};
  if (capsleuth::testing::serves_one_request_at_a_time(options)) argv.push_back("-s");
  for (const char* arg : {"-o", all.c_str(), static_cast<const char*>(nullptr)}) argv.push_back(arg);

  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed by its timeout takes its drive down too
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(FAKEDRIVE_BINARY, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  m->pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!is_fuse_mount(m->mountpoint_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      m->pid_ = -1;
      *why = "fakedrive ended before mounting: " + m->log();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *why = "fakedrive did not mount within 10 s: " + m->log();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The daemon holds the flash open from before it mounts: the name can go
  // now, so that a killed test leaves no flash behind in /dev/shm.
  ::unlink(m->backing_.c_str());
  m->backing_.clear();
  return m;
#endif
}

FakeMount::~FakeMount() {
  if (!backing_.empty()) ::unlink(backing_.c_str());  // the daemon keeps its descriptor
  if (pid_ <= 0) return;
  if (is_fuse_mount(mountpoint_) && ::umount2(mountpoint_.c_str(), 0) != 0)
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  if (!reap(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
}

std::string FakeMount::log() const { return capsleuth::testing::read_file(dir_ / "log"); }

}  // namespace fakedrive::testing
