// The real binary against simulated drives that damage or lose data
// (tests/fakedrive): the verdict and every DATA INTEGRITY figure, computed here
// from the drive's geometry; then real file systems on an image file on the
// simulated drive: ext4 on a loop device, FAT32 and exFAT through FUSE.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// <sys/mount.h> brings the kernel's BLOCK_SIZE macro (1 KiB), which the test
// block's constant of the same name must not meet.
#undef BLOCK_SIZE

#include "core/block.h"
#include "fakedrive_mount.h"
#include "support/process.h"
#include "support/report_figures.h"

namespace {

using capsleuth::testing::RunOptions;
using capsleuth::testing::RunResult;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t BLOCK = capsleuth::BLOCK_SIZE;

using capsleuth::testing::count_text;
using capsleuth::testing::fixed;
using capsleuth::testing::gb;
using capsleuth::testing::max_run_blocks;

const std::string GENUINE = "   [OK] GENUINE - Storage device appears authentic";
const std::string SUSPICIOUS = "   [!] SUSPICIOUS - Minor issues detected";
const std::string MODERATE = "   [ALERT] MODERATE FRAUD - Capacity likely exaggerated";
const std::string SEVERE = "   [FIRE] SEVERE FRAUD - Fake capacity detected";
const std::string TOTAL = "   [SKULL] TOTAL FRAUD - Completely fake USB drive!";

// The level of a pass in which some block was damaged: it follows the
// survival rate, and is never better than SUSPICIOUS. Damage where the data
// was written (no copies, nothing lost past a boundary) is failing flash, and
// the level says so instead of naming a capacity fraud.
std::string damaged_level(double survival, bool in_place = false) {
  if (survival >= 95) return SUSPICIOUS;
  if (survival >= 50) return in_place ? "   [ALERT] MODERATE FRAUD - Drive damages data" : MODERATE;
  if (survival >= 1) return in_place ? "   [FIRE] SEVERE FRAUD - Most data came back damaged" : SEVERE;
  return in_place ? "   [SKULL] TOTAL FRAUD - No data kept intact!" : TOTAL;
}

double survival(std::uint64_t unique, std::uint64_t total) {
  return static_cast<double>(unique) / static_cast<double>(total) * 100;
}

// What became of the blocks of a pass, class by class.
struct Counts {
  std::uint64_t intact = 0;
  std::uint64_t copies = 0;            // another block's data
  std::uint64_t corrupted = 0;         // 8 or more bits changed
  std::uint64_t slightly_changed = 0;  // fewer
  std::uint64_t blank = 0;
  std::uint64_t foreign = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t first_damaged = 0;  // read position of the first block not intact

  std::uint64_t total() const {
    return intact + copies + corrupted + slightly_changed + blank + foreign + unreadable;
  }
};

// The DATA INTEGRITY section of `c`, heading included: a line for each class that occurred.
std::string integrity_section(const Counts& c) {
  std::string text = "DATA INTEGRITY:\n";
  const auto add = [&](const std::string& tag, const std::string& label, std::uint64_t blocks) {
    if (blocks > 0)
      text += "   " + tag + " " + label + ": " + std::to_string(blocks) + " blocks (" +
              fixed(static_cast<double>(blocks) / 16, 1) + " MiB)\n";
  };
  add("->", "Intact", c.intact);
  add("[!]", "Copies of other blocks", c.copies);
  add("[!]", "Corrupted", c.corrupted);
  add("[!]", "Slightly changed (fewer than 8 bits)", c.slightly_changed);
  add("[!]", "Blank (never written)", c.blank);
  add("[!]", "Foreign (not written by this run)", c.foreign);
  add("[!]", "Unreadable", c.unreadable);
  text += "   -> First damaged block at: " + fixed(gb(c.first_damaged), 2) + " GB\n";
  return text;
}

// The section of the report under `heading`, up to the blank line that ends it.
std::string section(const std::string& out, const std::string& heading) {
  const auto at = out.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const auto end = out.find("\n\n", at + 1);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

// The first line of the FRAUD LEVEL section.
std::string level_of(const std::string& out) {
  std::string level = section(out, "FRAUD LEVEL:");
  level = level.substr(level.find('\n') + 1);
  return level.substr(0, level.find('\n'));
}

// The number that follows the first `prefix` in `out` from `from` on.
std::optional<double> number_after(const std::string& out, const std::string& prefix, std::size_t from = 0) {
  const auto at = out.find(prefix, from);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + prefix.size(), nullptr);
}

using capsleuth::testing::expect_lines;
using capsleuth::testing::names_in;

RunResult run_program(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  return capsleuth::testing::run(o);
}

std::string all_of(const RunResult& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

// A run that gave its report, with the exit status its verdict calls for:
// 0 genuine, 3 suspicious, 1 fraud.
::testing::AssertionResult reported(const RunResult& r) {
  if (r.out.find("FRAUD ANALYSIS REPORT") == std::string::npos)
    return ::testing::AssertionFailure() << "no report";
  const int status = r.out.find("[OK] GENUINE") != std::string::npos     ? 0
                     : r.out.find("[!] SUSPICIOUS") != std::string::npos ? 3
                                                                         : 1;
  if (r.status != status) return ::testing::AssertionFailure() << "status " << r.status << ", not " << status;
  return ::testing::AssertionSuccess();
}

// What a run on a damaging drive must report besides its statistics, level
// and integrity section.
struct Expected {
  Counts counts;
  bool in_place = false;            // failing flash, not a capacity fake
  std::vector<std::string> lines;   // further lines of the report
  std::vector<std::string> absent;  // texts that must not appear
};

struct DamageCase {
  const char* name;
  std::uint64_t advertised;
  std::string faults;  // further mount options
  std::uint64_t size;  // bytes to write; 0: MAX
  // What the drive gives back of a run of `total` blocks. On an empty drive
  // the one test file lies at addresses 0, 1, ...: block k in 64 KiB unit k.
  Expected (*expect)(std::uint64_t total);
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* ESTIMATE = "Estimated real capacity";

// Units u with u % n == n - 1 among the first `total`.
std::uint64_t every_nth(std::uint64_t total, std::uint64_t n) { return total / n; }

// Reads of every 64th unit come back with bit 0 of byte 40000 flipped: a
// payload byte, so the block keeps its number and is 1 bit off.
Expected bit_flips(std::uint64_t total) {
  Expected e;
  e.counts.slightly_changed = every_nth(total, 64);
  e.counts.intact = total - e.counts.slightly_changed;
  e.counts.first_damaged = 63;
  // The drive holds all it claims: nothing speaks of a smaller real capacity.
  e.absent = {ESTIMATE, "Fraud percentage"};
  return e;
}

// Writes past the real flash vanish and read back as noise; the block that
// straddles its end keeps its header and first 20 KiB.
constexpr std::uint64_t DROP_REAL = 64 * MiB + 20 * KiB;
Expected noise_past_real(std::uint64_t total) {
  const std::uint64_t real = DROP_REAL / BLOCK;
  Expected e;
  e.counts.intact = real;
  e.counts.corrupted = 1;
  e.counts.foreign = total - real - 1;
  e.counts.first_damaged = real;
  e.lines = {
      "   [TYPE] LOST WRITES PATTERN",
      "   -> Real capacity: " + fixed(gb(real), 2) + " GB",
      "   -> Estimated real capacity: " + fixed(gb(real), 2) + " GB",
      "   -> Advertised vs Real: " + fixed(gb(total), 1) + " GB vs " + fixed(gb(real), 1) + " GB",
      "   -> Fraud percentage: " + fixed((1 - gb(real) / gb(total)) * 100, 1) + "%",
  };
  e.absent = {"LOOP DETECTED"};
  return e;
}

// A flash of 40 MiB + 12 KiB that wraps. Address a shares its flash with
// a + WRAP_REAL, so it keeps its own data only within the last WRAP_REAL
// bytes written. Any other block shows data written k loops later, shifted by
// k * WRAP_REAL, which is k * 12 KiB past a block boundary (k < 16 here):
// a window across two blocks that holds another block's first sectors: a
// copy, though shifted. Only the block just before the kept ones holds no
// header (the end of the last block written, then its own last 12 KiB):
// foreign.
constexpr std::uint64_t WRAP_REAL = 40 * MiB + 12 * KiB;
Expected odd_wrap(std::uint64_t total) {
  const std::uint64_t written = total * BLOCK;
  for (std::uint64_t k = 1; k * WRAP_REAL < written; ++k) EXPECT_NE(k * WRAP_REAL % BLOCK, 0u) << k;
  const std::uint64_t first_kept = (written - WRAP_REAL + BLOCK - 1) / BLOCK;
  Expected e;
  e.counts.intact = total - first_kept;
  e.counts.copies = first_kept - 1;
  e.counts.foreign = 1;
  e.counts.first_damaged = 0;
  e.lines = {"   [TYPE] CUSTOM LOOP PATTERN"};
  return e;
}

constexpr std::uint64_t BAD_START = 100 * MiB;
constexpr std::uint64_t BAD_LENGTH = 256 * KiB;  // 4 whole blocks

// Survival stays at 99.90 %, above the threshold of GENUINE: only the
// damage itself keeps the level at SUSPICIOUS.
Expected zeroed_range(std::uint64_t total) {
  Expected e;
  e.counts.blank = BAD_LENGTH / BLOCK;
  e.counts.intact = total - e.counts.blank;
  e.counts.first_damaged = BAD_START / BLOCK;
  e.absent = {ESTIMATE};
  return e;
}

// The same blocks fail to read: the pass goes on past them, reports, and cleans up.
Expected unreadable_range(std::uint64_t total) {
  Expected e;
  e.counts.unreadable = BAD_LENGTH / BLOCK;
  e.counts.intact = total - e.counts.unreadable;
  e.counts.first_damaged = BAD_START / BLOCK;
  e.absent = {ESTIMATE, "no verdict"};
  return e;
}

// Writes to every 100th unit vanish: those blocks read back as fresh flash, zeros.
Expected dropped_units(std::uint64_t total) {
  Expected e;
  e.counts.blank = every_nth(total, 100);
  e.counts.intact = total - e.counts.blank;
  e.counts.first_damaged = 99;
  e.absent = {ESTIMATE};
  return e;
}

// Failing flash on a drive of the size it claims: the damage lies where the
// data was written, so the report names no capacity fraud.
const std::vector<std::string> NO_CAPACITY_CLAIM = {ESTIMATE, "LOOP", "Capacity", "capacity detected",
                                                    "Fraudulent storage device"};

// Every read comes back with one bit flipped: nothing is intact, but nothing
// is missing either.
Expected every_block_flipped(std::uint64_t total) {
  Expected e;
  e.counts.slightly_changed = total;
  e.counts.first_damaged = 0;
  e.in_place = true;
  e.lines = {"   [TYPE] FAILING FLASH", "WARNING: This drive damages the data written to it!",
             "Test completed: DATA DAMAGED - the drive does not keep what is written to it"};
  e.absent = NO_CAPACITY_CLAIM;
  return e;
}

// Every 7th write vanishes, all over the drive.
Expected every_7th_write_lost(std::uint64_t total) {
  Expected e = every_block_flipped(total);
  e.counts = {};
  e.counts.blank = every_nth(total, 7);
  e.counts.intact = total - e.counts.blank;
  e.counts.first_damaged = 6;
  return e;
}

// 64 MiB that fail to read in the middle of the drive: each block of the
// range counts, none past it (the reader skips ahead and finds the end).
constexpr std::uint64_t BAD_RANGE_START = 64 * MiB;
constexpr std::uint64_t BAD_RANGE_LENGTH = 64 * MiB;
Expected unreadable_64_mib(std::uint64_t total) {
  Expected e = every_block_flipped(total);
  e.counts = {};
  e.counts.unreadable = BAD_RANGE_LENGTH / BLOCK;
  e.counts.intact = total - e.counts.unreadable;
  e.counts.first_damaged = BAD_RANGE_START / BLOCK;
  return e;
}

class DamagingDrive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagingDrive, ReportCountsEveryBlock) {
  const DamageCase& c = GetParam();
  FAKEDRIVE_MOUNT(drive, "advertised=" + std::to_string(c.advertised) + "," + c.faults);
  std::vector<std::string> args = {drive.path()};
  std::uint64_t total = max_run_blocks(c.advertised);
  if (c.size > 0) {
    args.push_back(std::to_string(c.size));
    total = c.size / BLOCK;
  }
  const Expected e = c.expect(total);
  const Counts& n = e.counts;
  ASSERT_EQ(n.total(), total) << "the classes must add up to the blocks written";

  const RunResult r = capsleuth::testing::run_capsleuth(args);
  ASSERT_TRUE(reported(r)) << all_of(r);
  const double s = survival(n.intact, total);
  expect_lines(r.out, {
                          "   -> Blocks written: " + count_text(total),
                          "   -> Unique blocks found: " + count_text(n.intact),
                          "   -> Duplicate blocks: " + count_text(n.copies),
                          "   -> Survival rate: " + fixed(s, 4) + "%",
                      });
  EXPECT_EQ(section(r.out, "DATA INTEGRITY:"), integrity_section(n));
  EXPECT_EQ(level_of(r.out), damaged_level(s, e.in_place));  // never GENUINE
  expect_lines(r.out, e.lines);
  for (const std::string& text : e.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text;
  EXPECT_TRUE(names_in(drive.path()).empty()) << "test files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagingDrive,
    ::testing::Values(
        DamageCase{"bit_flips", 128 * MiB, "flip_every=64", 0, bit_flips},
        // A run of 1024 blocks that ends in a flipped block: a damaged last
        // block is no real capacity, so no estimate.
        DamageCase{"bit_flip_in_the_last_block", 128 * MiB, "flip_every=64", 64 * MiB, bit_flips},
        DamageCase{"noise_past_real", 128 * MiB, "mode=droprandom,real=" + std::to_string(DROP_REAL), 0,
                   noise_past_real},
        DamageCase{"odd_wrap", 128 * MiB, "mode=wrap,real=" + std::to_string(WRAP_REAL), 0, odd_wrap},
        DamageCase{"zeroed_range", 256 * MiB,
                   "bad_zero=" + std::to_string(BAD_START) + ":" + std::to_string(BAD_LENGTH), 0,
                   zeroed_range},
        DamageCase{"unreadable_range", 256 * MiB,
                   "bad_eio=" + std::to_string(BAD_START) + ":" + std::to_string(BAD_LENGTH), 0,
                   unreadable_range},
        DamageCase{"dropped_units", 128 * MiB, "drop_every=100", 0, dropped_units},
        DamageCase{"every_block_flipped", 64 * MiB, "flip_every=1", 0, every_block_flipped},
        DamageCase{"every_7th_write_lost", 128 * MiB, "drop_every=7", 0, every_7th_write_lost},
        DamageCase{"unreadable_64_mib", 256 * MiB,
                   "bad_eio=" + std::to_string(BAD_RANGE_START) + ":" + std::to_string(BAD_RANGE_LENGTH), 0,
                   unreadable_64_mib}),
    [](const auto& info) { return std::string(info.param.name); });

// Real file systems on an image file on the simulated drive: ext4 through the
// kernel, on a loop device; FAT32 and exFAT through their FUSE drivers.

constexpr std::uint64_t IMAGE = 480 * MiB;

// The program's path, searched in PATH and the directories of root's tools;
// empty when it is not installed.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A loop device over a file, detached when dropped (at once, or by the kernel
// once its last user is gone).
class LoopDevice {
 public:
  static std::unique_ptr<LoopDevice> attach(const std::string& losetup, const std::string& file,
                                            std::string* why) {
    // Direct I/O over a file the simulator serves without a page cache: the
    // loop device's own cache is the only one between the file system and
    // the flash.
    const RunResult r = run_program(losetup, {"--find", "--show", "--direct-io=on", file});
    std::string device = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || device.empty()) {
      *why = "losetup --find --show: status " + std::to_string(r.status) + ": " + r.err;
      return nullptr;
    }
    return std::unique_ptr<LoopDevice>(new LoopDevice(losetup, std::move(device)));
  }
  ~LoopDevice() { run_program(losetup_, {"-d", device_}); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  LoopDevice(std::string losetup, std::string device)
      : losetup_(std::move(losetup)), device_(std::move(device)) {}
  std::string losetup_;
  std::string device_;
};

constexpr long FUSE_SUPER_MAGIC = 0x65735546;

// A file system mounted on a fresh directory, in the private mount namespace
// the fake drive's mount put this process in, by the kernel or by a FUSE
// driver running in the foreground; unmounted when dropped, and its driver
// waited for, so that nothing holds the image any more.
class FsMount {
 public:
  static std::unique_ptr<FsMount> mount(const std::string& device, const char* type, const char* options,
                                        std::string* why) {
    std::unique_ptr<FsMount> m(new FsMount());
    m->path_ = m->dir_ / "fs";
    if (::mkdir(m->path_.c_str(), 0755) != 0 ||
        ::mount(device.c_str(), m->path_.c_str(), type, 0, options) != 0) {
      *why = std::string(type) + ": " + std::strerror(errno);
      m->path_.clear();
      return nullptr;
    }
    return m;
  }

  // Runs `program args... source MOUNTPOINT` and waits until the mount point
  // is a FUSE mount; its output goes to a log for the failure messages.
  static std::unique_ptr<FsMount> start(const std::string& program, std::vector<std::string> args,
                                        const std::string& source, std::string* why) {
    std::unique_ptr<FsMount> m(new FsMount());
    const std::string path = m->dir_ / "fs";
    const std::string log = m->dir_ / "log";
    if (::mkdir(path.c_str(), 0755) != 0) {
      *why = path + ": " + std::strerror(errno);
      return nullptr;
    }
    m->path_ = path;  // unmounted when dropped, should the driver mount too late
    args.insert(args.begin(), program);
    args.push_back(source);
    args.push_back(path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      *why = std::string("fork: ") + std::strerror(errno);
      return nullptr;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    m->driver_ = pid;
    for (int tries = 0;; ++tries) {
      struct statfs st {};
      if (::statfs(path.c_str(), &st) == 0 && st.f_type == FUSE_SUPER_MAGIC) break;
      if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
        m->driver_ = -1;
        *why = program + " ended before mounting: " + capsleuth::testing::read_file(log);
        return nullptr;
      }
      if (tries == 1000) {
        *why = program + " did not mount within 10 s: " + capsleuth::testing::read_file(log);
        return nullptr;
      }
      ::usleep(10000);
    }
    return m;
  }

  ~FsMount() {
    if (!path_.empty() && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
    if (driver_ <= 0) return;
    // Unmounted, the driver writes back what it holds and ends.
    for (int tries = 0; tries < 1000; ++tries) {
      if (int status = 0; ::waitpid(driver_, &status, WNOHANG) != 0) return;
      ::usleep(10000);
    }
    ::kill(driver_, SIGKILL);
    ::waitpid(driver_, nullptr, 0);
  }
  FsMount(const FsMount&) = delete;
  FsMount& operator=(const FsMount&) = delete;
  const std::string& path() const { return path_; }

 private:
  FsMount() = default;
  capsleuth::testing::TempDir dir_{capsleuth::testing::TempDir::Place::Memory};
  std::string path_;
  pid_t driver_ = -1;
};

// How a kind of file system is made on the image and mounted.
struct FsKind {
  const char* mkfs;
  const char* mkfs_package;  // the Debian package that has it, for the skip message
  std::vector<std::string> mkfs_args = {};
  // The kernel's driver, on a loop device over the image...
  const char* type = nullptr;
  const char* options = nullptr;
  // ...or a FUSE driver, run as `driver driver_args... SOURCE MOUNTPOINT`.
  const char* driver = nullptr;
  const char* driver_package = nullptr;
  std::vector<std::string> driver_args = {};
  bool loop = true;  // SOURCE is a loop device over the image, not the image itself
};

// 1 KiB blocks make block groups of 8 MiB: ext4 places a regular file from
// the second block group of its flex group on, so the data starts near the
// front and grows upwards. One flex group of 64 block groups holds all the
// metadata, in front, below the real capacity. No reserved blocks: the MAX
// run fills the file system.
const FsKind EXT4{.mkfs = "mkfs.ext4",
                  .mkfs_package = "e2fsprogs",
                  .mkfs_args = {"-q", "-O", "^has_journal", "-b", "1024", "-G", "64", "-m", "0"},
                  .type = "ext4",
                  .options = "errors=continue"};

// fusefat's requests cost more the further into a file they reach, and each
// cluster it allocates costs several writes to the image: 32 KiB clusters keep
// their number down, below the 65525 that FAT32 asks for, which mkfs.vfat
// only warns about. The FATs lie in front, the file's clusters follow in
// order. Full, fusefat fails a write with EPERM, not ENOSPC.
const FsKind FAT32{.mkfs = "mkfs.vfat",
                   .mkfs_package = "dosfstools",
                   .mkfs_args = {"-F", "32", "-s", "64"},
                   .driver = "fusefat",
                   .driver_package = "fusefat",
                   .driver_args = {"-f", "-o", "rw+,big_writes"},
                   .loop = false};

// mount.exfat-fuse mounts as fuseblk, which takes a block device; -d keeps it
// in the foreground (it has no -f) and logs each request.
const FsKind EXFAT{.mkfs = "mkfs.exfat",
                   .mkfs_package = "exfatprogs",
                   .driver = "mount.exfat-fuse",
                   .driver_package = "exfat-fuse",
                   .driver_args = {"-d"}};

struct FsCase {
  const char* name;
  const char* drive;
  std::uint64_t real;  // 0: genuine
  bool drops;          // writes past `real` vanish (else they wrap)
  bool quick = false;  // --quick: the samples must prove the loss soon after `real`, where they can
  std::uint64_t image = IMAGE;
  const FsKind* fs = &EXT4;
};

void PrintTo(const FsCase& c, std::ostream* os) { *os << c.name; }

class RealFileSystem : public ::testing::TestWithParam<FsCase> {};

TEST_P(RealFileSystem, RunEndsWithAVerdict) {
  const FsCase& c = GetParam();
  const FsKind& kind = *c.fs;
  CAPSLEUTH_REQUIRE_ROOT();
  const std::string mkfs = find_program(kind.mkfs);
  if (mkfs.empty())
    GTEST_SKIP() << kind.mkfs << " is not installed (Debian package " << kind.mkfs_package << ")";
  std::string driver;
  if (kind.driver) {
    driver = find_program(kind.driver);
    if (driver.empty())
      GTEST_SKIP() << kind.driver << " is not installed (Debian package " << kind.driver_package << ")";
  }
  std::string losetup;
  if (kind.loop) {
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no loop devices here: /dev/loop-control: " << std::strerror(errno);
    losetup = find_program("losetup");
    if (losetup.empty()) GTEST_SKIP() << "losetup is not installed (Debian package mount)";
  }
  // The image is served without a page cache: whatever reads it (a loop
  // device with direct I/O, or a FUSE driver) reaches the flash.
  FAKEDRIVE_MOUNT(drive, std::string(c.drive) + ",direct_io");

  // A file grown on the simulator takes the lowest free clusters, zero-filled:
  // the image lies at addresses 0 .. image, image offset x at address x.
  const std::string image = drive / "image";
  {
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int grown = ::ftruncate(fd, static_cast<off_t>(c.image));
    ::close(fd);
    ASSERT_EQ(grown, 0) << std::strerror(errno);
  }
  std::string why;
  std::unique_ptr<LoopDevice> loop;
  if (kind.loop) {
    loop = LoopDevice::attach(losetup, image, &why);
    if (!loop) GTEST_SKIP() << "cannot attach a loop device: " << why;
  }
  const std::string source = loop ? loop->device() : image;
  std::vector<std::string> mkfs_args = kind.mkfs_args;
  mkfs_args.push_back(source);
  const RunResult made = run_program(mkfs, mkfs_args);
  ASSERT_EQ(made.status, 0) << all_of(made);
  const auto fs = kind.driver ? FsMount::start(driver, kind.driver_args, source, &why)
                              : FsMount::mount(source, kind.type, kind.options, &why);
  if (!fs) GTEST_SKIP() << "cannot mount the image: " << why;
  // Counted before anything is written, from what mkfs wrote below the real
  // capacity: what the same image shows on a genuine drive.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(fs->path().c_str(), &st), 0);
  const std::uint64_t overhead = c.image - st.f_bfree * st.f_frsize;

  std::vector<std::string> args = {fs->path()};
  if (c.quick) args.push_back("--quick");
  const RunResult r = capsleuth::testing::run_capsleuth(args);
  if (c.quick) {
    // ext4 keeps a 64 KiB range in its cache whatever the advice, and a
    // FUSE driver on a block device reads it through the device's cache:
    // samples that come from the flash prove the loss within the promised bound.
    ASSERT_EQ(r.status, 1) << all_of(r);
    const std::optional<double> proven = number_after(r.out, "\nData loss proven after ");
    ASSERT_TRUE(proven) << all_of(r);
    EXPECT_LE(*proven * 1e9, static_cast<double>(c.real + 256 * MiB)) << all_of(r);
    return;
  }
  ASSERT_TRUE(reported(r)) << all_of(r);
  const std::string level = level_of(r.out);
  if (c.real == 0) {
    EXPECT_EQ(level, GENUINE) << all_of(r);
    return;
  }
  EXPECT_TRUE(level == MODERATE || level == SEVERE || level == TOTAL) << all_of(r);
  // The flash cannot give back more than it holds.
  const double intact = number_after(r.out, "   -> Intact: ").value_or(0);  // no line: none
  EXPECT_LE(intact * BLOCK, static_cast<double>(c.real)) << all_of(r);
  if (!c.drops) return;

  // The next steps name the disk the file system lies on: the loop device,
  // also under a FUSE driver for block devices; an image file has none.
  const std::string fix = "   [DRIVE] To use what is real: sudo capsleuth --fix ";
  if (loop) {
    EXPECT_NE(r.out.find("\n   [?] The exact real capacity, in minutes: umount " + fs->path() +
                         ", then sudo capsleuth " + loop->device() + "\n" + fix + loop->device() +
                         " (it erases the drive)\n"),
              std::string::npos)
        << all_of(r);
  } else {
    EXPECT_EQ(r.out.find(fix), std::string::npos) << all_of(r);
    EXPECT_NE(r.out.find("   [TRASH] Format and dispose of the device.\n"), std::string::npos) << all_of(r);
  }

  // The estimate, to a tenth of a percent of the blocks read: the fraud
  // percentage is the estimate's share of them. A file system's caches must
  // not make the drive look better than its flash.
  EXPECT_NE(r.out.find(ESTIMATE), std::string::npos) << all_of(r);
  const auto size_line = r.out.find("\n  Size: ");  // "  Size: 434.7 MiB (6955 blocks)", one file
  const std::optional<double> read =
      size_line == std::string::npos ? std::nullopt : number_after(r.out, " MiB (", size_line);
  const std::optional<double> fraud = number_after(r.out, "   -> Fraud percentage: ");
  const std::optional<double> survived = number_after(r.out, "   -> Survival rate: ");
  ASSERT_TRUE(read && fraud && survived) << all_of(r);
  const double read_bytes = *read * BLOCK;
  const double expected = static_cast<double>(c.real - overhead);
  EXPECT_NEAR((1 - *fraud / 100) * read_bytes, expected, expected / 10)
      << "file system overhead " << overhead << "\n"
      << all_of(r);
  // What survived is the share of the blocks read that the flash kept.
  const double kept = expected / read_bytes * 100;
  EXPECT_NEAR(*survived, kept, kept / 10) << all_of(r);
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, RealFileSystem,
    ::testing::Values(
        FsCase{"genuine", "advertised=512M,mode=genuine", 0, false},
        FsCase{"drop", "advertised=512M,real=128M,mode=drop", 128 * MiB, true},
        // Data written past 128 MiB lands on the file system's own
        // metadata: the run may find files it cannot read.
        FsCase{"wrap", "advertised=512M,real=128M,mode=wrap", 128 * MiB, false},
        // A file system well past the real capacity and the bound.
        FsCase{"wrap_quick", "advertised=1G,real=256M,mode=wrap", 256 * MiB, false, true, 1000 * MiB},
        // Filled to the end: ext4 fails the delayed allocation of the
        // last data ("Data will be lost") and the write gets ENOSPC;
        // what was written before stays and gets its verdict.
        FsCase{"wrap_filled", "advertised=1G,real=200M,mode=wrap", 200 * MiB, false, false, 1000 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// The FUSE drivers move every byte through a daemon (and fusefat is slow on
// a large file, see FAT32): the images stay small, but each --quick one
// holds more than a round of samples (SAMPLE_INTERVAL, 256 MiB) past the
// real capacity. The exFAT ones, from 256 MiB up, get mkfs.exfat's 32 KiB
// clusters, as a drive of some GB does.
INSTANTIATE_TEST_SUITE_P(
    Fuse, RealFileSystem,
    ::testing::Values(
        FsCase{"fat32_genuine", "advertised=256M,mode=genuine", 0, false, false, 128 * MiB, &FAT32},
        FsCase{"fat32_drop", "advertised=256M,real=32M,mode=drop", 32 * MiB, true, false, 128 * MiB, &FAT32},
        FsCase{"fat32_quick", "advertised=512M,real=64M,mode=drop", 64 * MiB, true, true, 320 * MiB, &FAT32},
        FsCase{"exfat_genuine", "advertised=512M,mode=genuine", 0, false, false, 256 * MiB, &EXFAT},
        FsCase{"exfat_drop", "advertised=512M,real=64M,mode=drop", 64 * MiB, true, false, 256 * MiB, &EXFAT},
        FsCase{"exfat_quick", "advertised=512M,real=64M,mode=drop", 64 * MiB, true, true, 320 * MiB, &EXFAT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
