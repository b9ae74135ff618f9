#include "support/fake_block_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace capsleuth::testing {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
constexpr const char* IMAGE = "disk";

bool is_fuse_mount(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == FUSE_SUPER_MAGIC;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

RunResult losetup(std::vector<std::string> args) {
  RunOptions o;
  o.program = "losetup";
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(30);
  return run(o);
}

}  // namespace

bool serves_one_request_at_a_time(const std::string& options) {
  for (const char* concurrent : {"hold_reads=", "hang_after=", "slow_unlink=", "latency_us="})
    if (options.find(concurrent) != std::string::npos) return false;
  return true;
}

std::string FakeBlockDevice::why_unavailable() {
#ifndef FAKEDRIVE_BINARY
  return "the fakedrive simulator was not built (libfuse3 missing)";
#else
  if (!is_root()) return "needs root (a mount and a loop device); CI runs it as root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return errno_text("/dev/loop-control");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return errno_text("/dev/fuse");
  return {};
#endif
}

std::unique_ptr<FakeBlockDevice> FakeBlockDevice::create(const FakeDriveSetup& setup, std::string* why) {
  if (*why = why_unavailable(); !why->empty()) return nullptr;
  // The mount then dies with this process, also when a timeout kills it.
  private_mount_namespace();
  std::unique_ptr<FakeBlockDevice> d(new FakeBlockDevice());
  char dir[] = "/run/fakeblock-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *why = errno_text("mkdtemp under /run");
    return nullptr;
  }
  d->mountpoint_ = dir;
  d->log_ = d->mountpoint_ + ".log";
  char shm[] = "/dev/shm/fakeblock-XXXXXX";
  const int fd = ::access("/dev/shm", W_OK) == 0 ? ::mkstemp(shm) : -1;
  if (fd >= 0) {
    ::close(fd);
    d->backing_ = shm;
  } else {
    d->backing_ = d->mountpoint_ + ".flash";
  }
  d->options_ = "advertised=" + std::to_string(setup.advertised) + ",mode=" + setup.mode;
  if (setup.real > 0) d->options_ += ",real=" + std::to_string(setup.real);
  if (setup.cache > 0)
    d->options_ += ",cache=" + std::to_string(setup.cache) + ",cache_kind=" + setup.cache_kind;
  if (setup.direct_io) d->options_ += ",direct_io";
  if (!setup.faults.empty()) d->options_ += "," + setup.faults;
  d->options_ += std::string(",image=") + IMAGE;
  d->partition_scan_ = setup.partition_scan;
  if (!d->plug(false, why)) return nullptr;
  return d;
}

bool FakeBlockDevice::plug(bool keep_flash, std::string* why) {
#ifndef FAKEDRIVE_BINARY
  *why = "the fakedrive simulator was not built";
  return false;
#else
  const std::string all = options_ + ",backing=" + backing_ + (keep_flash ? ",keep_flash" : "");
  std::vector<const char*> argv{"fakedrive", mountpoint_.c_str(), "-f"};
  if (serves_one_request_at_a_time(options_)) argv.push_back("-s");
  for (const char* arg : {"-o", all.c_str(), static_cast<const char*>(nullptr)}) argv.push_back(arg);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = errno_text("fork");
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed by its timeout pulls its drive too
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(FAKEDRIVE_BINARY, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  daemon_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!is_fuse_mount(mountpoint_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      daemon_ = -1;
      *why = "fakedrive ended before mounting: " + log();
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *why = "fakedrive did not mount within 10 s: " + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<std::string> args{"--find", "--show", "--direct-io=on"};
  if (partition_scan_) args.emplace_back("--partscan");
  args.push_back(mountpoint_ + "/" + IMAGE);
  const RunResult r = losetup(std::move(args));
  const std::string device = r.out.substr(0, r.out.find('\n'));
  if (r.status != 0 || device.empty()) {
    *why = "losetup --find --show: status " + std::to_string(r.status) + ": " + r.err;
    return false;
  }
  device_ = device;
  // Held until unplugged, with autoclear: the device goes by itself when the
  // last holder closes it, also when this process dies, and a detach never
  // hits a number that another test has taken in the meantime.
  loop_fd_ = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  loop_info64 info{};
  if (loop_fd_ < 0 || ::ioctl(loop_fd_, LOOP_GET_STATUS64, &info) != 0) {
    *why = errno_text(device_);
    return false;
  }
  info.lo_flags |= LO_FLAGS_AUTOCLEAR;
  if (::ioctl(loop_fd_, LOOP_SET_STATUS64, &info) != 0) {
    *why = errno_text(device_ + ": autoclear");
    return false;
  }
  return true;
#endif
}

void FakeBlockDevice::unplug() {
  // The daemon first: with it gone the kernel ends the FUSE connection and
  // fails every request that waits, so that neither the readers of the device
  // nor its detach hang on a drive that stopped answering.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  if (loop_fd_ >= 0) {
    ::ioctl(loop_fd_, LOOP_CLR_FD, 0);  // detaches now, or once its other holders close it
    ::close(loop_fd_);
    loop_fd_ = -1;
  } else if (!device_.empty()) {
    // losetup attached it but it could not be held: detach it by name.
    losetup({"-d", device_});
  }
  device_.clear();
  if (!mountpoint_.empty()) ::umount2(mountpoint_.c_str(), MNT_DETACH);
}

bool FakeBlockDevice::replug(std::string* why) {
  unplug();
  return plug(true, why);
}

FakeBlockDevice::~FakeBlockDevice() {
  unplug();
  if (!mountpoint_.empty()) ::rmdir(mountpoint_.c_str());
  if (!backing_.empty()) ::unlink(backing_.c_str());
  if (!log_.empty()) ::unlink(log_.c_str());
}

std::string FakeBlockDevice::log() const { return file_exists(log_) ? read_file(log_) : std::string(); }

}  // namespace capsleuth::testing
