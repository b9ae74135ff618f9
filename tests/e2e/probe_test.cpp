// The device probe end to end: the real binary on loop devices over the
// simulated drive (genuine, wrapping, dropping, with a write cache, with
// failing sectors), killed at every stage and pulled out mid-probe. Whatever
// happens, the device ends as it began once a run has restored it. Needs
// root, loop devices and FUSE; CI runs it as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "device/undo_format.h"
#include "device/undo_journal.h"
#include "support/device_content.h"
#include "support/fake_block_device.h"
#include "support/process.h"
#include "support/schema_check.h"

namespace capsleuth {
namespace {

using testing::AlignedChunk;
using testing::content_hash;
using testing::FakeBlockDevice;
using testing::FakeDriveSetup;
using testing::fill_with_noise;
using testing::RunOptions;
using testing::RunResult;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string all_of(const RunResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// The number in "<label>... (N bytes" of the report.
std::optional<std::uint64_t> bytes_after(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = out.find('(', at);
  if (open == std::string::npos) return std::nullopt;
  return std::strtoull(out.c_str() + open + 1, nullptr, 10);
}

// The simulated drive as a loop device, noise on it, and a journal directory on a tmpfs.
struct Bench {
  std::unique_ptr<FakeBlockDevice> drive;
  std::optional<testing::TmpfsMount> state;
  std::string journal;
  std::uint64_t size = 0;
  std::uint64_t before = 0;

  RunResult probe(std::vector<std::string> extra = {}, RunOptions options = {}) const {
    options.args = {"--journal", journal};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back(drive->device());
    return testing::run(options);
  }
  bool cached = false;

  // What the flash holds: a drive with a write cache is pulled and plugged
  // in again first, so that the cache answers for nothing.
  std::uint64_t hash() const {
    std::string why;
    if (cached) {
      drive->unplug();
      if (!drive->replug(&why)) return 0;
    }
    return content_hash(drive->device(), size);
  }
  std::vector<std::string> journals() const { return testing::names_in(journal); }

  // Killed with SIGKILL once stdout holds `stage`; the journal it leaves.
  std::string killed_at(const std::string& stage) const {
    RunOptions killed;
    killed.interrupt_after = stage;
    killed.interrupt_signal = SIGKILL;
    const RunResult r = probe({}, killed);
    EXPECT_EQ(r.status, 128 + SIGKILL) << all_of(r);
    const std::vector<std::string> names = journals();
    EXPECT_EQ(names.size(), 1u) << all_of(r);
    return names.empty() ? std::string() : journal + "/" + names.front();
  }
};

// The bench with noise on the drive, or with the drive as blank as it came
// (for a drive that takes no write: the noise could not land anyway, and
// trying it sector by sector costs seconds).
#define PROBE_BENCH(bench, setup) PROBE_BENCH_WITH(bench, setup, true)
#define PROBE_BENCH_WITH(bench, setup, noise)                                                        \
  CAPSLEUTH_REQUIRE_ROOT();                                                                          \
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  Bench bench;                                                                                       \
  {                                                                                                  \
    std::string why;                                                                                 \
    bench.drive = FakeBlockDevice::create((setup), &why);                                            \
    ASSERT_TRUE(bench.drive) << why;                                                                 \
    std::optional<testing::TmpfsMount> state = testing::TmpfsMount::create(1024 * MiB, &why);        \
    if (!state) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;                                \
    bench.state.emplace(std::move(*state));                                                          \
    bench.journal = *bench.state / "journals";                                                       \
    bench.size = (setup).advertised;                                                                 \
    bench.cached = (setup).cache > 0;                                                                \
    if (noise) {                                                                                     \
      ASSERT_TRUE(fill_with_noise(bench.drive->device(), bench.size, 7));                            \
    }                                                                                                \
    bench.before = bench.hash();                                                                     \
    ASSERT_NE(bench.before, 0u);                                                                     \
  }

// Checks the document against the schema, or skips, saying so, without the validator.
#define EXPECT_VALID_PROBE_JSON(path)                                       \
  do {                                                                      \
    CAPSLEUTH_REQUIRE_VALIDATOR();                                          \
    EXPECT_EQ(testing::schema_findings(testing::probe_schema(), path), ""); \
  } while (0)

// The kernel's read-only flag of a block device (blockdev --setro / --setrw).
bool set_read_only(const std::string& device, bool on) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flag = on ? 1 : 0;
  const bool done = ::ioctl(fd, BLKROSET, &flag) == 0;
  ::close(fd);
  return done;
}

// A drive for the table (designated initializers would leave fields unnamed).
FakeDriveSetup drive(std::uint64_t advertised, std::uint64_t real = 0, std::string mode = "genuine",
                     std::uint64_t cache = 0, std::string cache_kind = "lru") {
  FakeDriveSetup setup;
  setup.advertised = advertised;
  setup.real = real;
  setup.mode = std::move(mode);
  setup.cache = cache;
  setup.cache_kind = std::move(cache_kind);
  return setup;
}

struct DriveCase {
  std::string name;
  FakeDriveSetup setup;
  std::uint64_t real;  // what the report must find, to the byte
  int status;
  std::string level;
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class ProbeDrive : public ::testing::TestWithParam<DriveCase> {};

// Every kind of drive: the real capacity to the sector, the level and the
// exit status; the user's data back and the journal gone.
TEST_P(ProbeDrive, FindsTheRealCapacityAndGivesTheDataBack) {
  const DriveCase& c = GetParam();
  PROBE_BENCH(bench, c.setup);
  const RunResult r = bench.probe();
  EXPECT_EQ(r.status, c.status) << all_of(r);
  EXPECT_NE(r.out.find(c.level), std::string::npos) << all_of(r);
  EXPECT_EQ(bytes_after(r.out, "   -> Real capacity:"), c.real) << all_of(r);
  EXPECT_NE(r.out.find("every one reads back as saved"), std::string::npos) << all_of(r);
  EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
  EXPECT_TRUE(bench.journals().empty());
}

const std::uint64_t ODD_REAL = 37 * MiB + 3 * 512;
INSTANTIATE_TEST_SUITE_P(
    Drives, ProbeDrive,
    ::testing::Values(
        DriveCase{"genuine", drive(96 * MiB), 96 * MiB, 0, "GENUINE"},
        DriveCase{"wrap at an odd size", drive(128 * MiB, ODD_REAL, "wrap"), ODD_REAL, 1,
                  "CUSTOM LOOP PATTERN"},
        DriveCase{"drop at an odd size", drive(128 * MiB, ODD_REAL, "drop"), ODD_REAL, 1, "LOST WRITES"},
        DriveCase{"drop to noise", drive(128 * MiB, 100 * MiB + 512, "droprandom"), 100 * MiB + 512, 1,
                  "LOST WRITES"},
        DriveCase{"one sector short", drive(96 * MiB, 96 * MiB - 512, "drop"), 96 * MiB - 512, 1,
                  "MODERATE FRAUD"},
        DriveCase{"wrap behind a write cache", drive(256 * MiB, 150 * MiB + 4096, "wrap", 16 * MiB),
                  150 * MiB + 4096, 1, "CUSTOM LOOP PATTERN"},
        DriveCase{"drop behind a stream cache", drive(256 * MiB, 200 * MiB + 1024, "drop", 8 * MiB, "seq"),
                  200 * MiB + 1024, 1, "LOST WRITES"},
        // Caches larger than the first 64 MiB and all that follows it.
        DriveCase{"wrap behind a 160 MiB cache", drive(512 * MiB, 200 * MiB + 4096, "wrap", 160 * MiB),
                  200 * MiB + 4096, 1, "CUSTOM LOOP PATTERN"},
        DriveCase{"drop behind a 200 MiB cache", drive(512 * MiB, 300 * MiB + 512, "drop", 200 * MiB),
                  300 * MiB + 512, 1, "LOST WRITES"}),
    [](const ::testing::TestParamInfo<DriveCase>& info) {
      std::string name;
      for (const char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Killed at each stage (saving, writing, reading, confirming, restoring):
// the journal stays, and the next run restores it first, then probes.
TEST(ProbeCrash, AKillAtAnyStageIsUndoneByTheNextRun) {
  for (const std::string stage : {"Undo journal:", "Writing test sectors", "Reading them back",
                                  "Confirming the boundary", "Restoring what the probe overwrote"}) {
    SCOPED_TRACE(stage);
    PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
    RunOptions killed;
    killed.interrupt_after = stage;
    killed.interrupt_signal = SIGKILL;
    const RunResult first = bench.probe({}, killed);
    ASSERT_EQ(first.status, 128 + SIGKILL) << all_of(first);
    ASSERT_EQ(bench.journals().size(), 1u) << all_of(first);

    const RunResult second = bench.probe();
    EXPECT_NE(second.out.find("did not finish: restoring"), std::string::npos) << all_of(second);
    EXPECT_EQ(second.status, 1) << all_of(second);
    EXPECT_EQ(bytes_after(second.out, "   -> Real capacity:"), ODD_REAL) << all_of(second);
    EXPECT_EQ(bench.hash(), bench.before) << all_of(second);
    EXPECT_TRUE(bench.journals().empty());
  }
}

// Pulled out mid-probe: no verdict and the journal kept; plugged in again,
// the next run restores the user's data.
TEST(ProbeCrash, AnUnplugIsUndoneAfterTheReplug) {
  PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "drop"));
  RunOptions pulled;
  pulled.interrupt_after = "Reading them back";
  pulled.action = [&](pid_t) { bench.drive->unplug(); };
  const RunResult first = bench.probe({}, pulled);
  EXPECT_EQ(first.status, 1) << all_of(first);
  EXPECT_NE(first.out.find("NO VERDICT - the drive stopped answering"), std::string::npos) << all_of(first);
  EXPECT_EQ(bench.journals().size(), 1u) << all_of(first);

  std::string why;
  ASSERT_TRUE(bench.drive->replug(&why)) << why;
  const RunResult second = bench.probe();
  EXPECT_NE(second.out.find("did not finish: restoring"), std::string::npos) << all_of(second);
  EXPECT_EQ(bench.hash(), bench.before) << all_of(second);
  EXPECT_TRUE(bench.journals().empty());
}

// Ctrl-C: the probe stops at its next batch, gives the data back and says
// what it found so far, with no verdict.
TEST(ProbeInterrupt, CtrlCRestoresAndGivesNoVerdict) {
  PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
  RunOptions ctrl_c;
  ctrl_c.interrupt_after = "Reading them back";
  const RunResult r = bench.probe({}, ctrl_c);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("NO VERDICT - the probe was interrupted"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("The undo journal is in memory (tmpfs, " + bench.journal +
                       "): a power loss loses it, and with it what the probe overwrote\n"),
            std::string::npos)
      << all_of(r);
  EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
  EXPECT_TRUE(bench.journals().empty());
}

// A drive that stops answering holds the process in the kernel, where no
// signal reaches it: the second Ctrl-C says the run waits for the drive, not
// that it stopped at once, and the process ends once the drive is pulled.
TEST(ProbeInterrupt, SecondCtrlCOnAHungDriveWaitsForIt) {
  CAPSLEUTH_REQUIRE_ROOT();
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeDriveSetup setup = drive(64 * MiB);
  setup.faults = "hang_after=4M";
  std::string why;
  const std::unique_ptr<FakeBlockDevice> hung = FakeBlockDevice::create(setup, &why);
  ASSERT_TRUE(hung) << why;
  std::optional<testing::TmpfsMount> state = testing::TmpfsMount::create(256 * MiB, &why);
  if (!state) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  RunOptions o;
  o.args = {"--journal", *state / "journals", hung->device()};
  // Ctrl-C once the drive holds a request; again once the run has taken the
  // first (its line comes after it noted the arrival) and three seconds have
  // passed; the drive pulled once the run says it waits for it.
  enum class Stage { Hanging, FirstSent, Waiting, SecondSent, Pulled };
  Stage stage = Stage::Hanging;
  std::chrono::steady_clock::time_point taken;
  std::chrono::steady_clock::time_point second;
  o.watch = [&](pid_t pid, const RunResult& so_far) {
    const auto now = std::chrono::steady_clock::now();
    switch (stage) {
      case Stage::Hanging:
        if (hung->log().find("fakedrive: holding a ") == std::string::npos) return;
        ::kill(pid, SIGINT);
        stage = Stage::FirstSent;
        return;
      case Stage::FirstSent:
        if (so_far.out.find("Interrupt signal received") == std::string::npos) return;
        taken = now;
        stage = Stage::Waiting;
        return;
      case Stage::Waiting:
        if (now - taken < std::chrono::seconds(3) + std::chrono::milliseconds(100)) return;
        ::kill(pid, SIGINT);
        second = now;
        stage = Stage::SecondSent;
        return;
      case Stage::SecondSent:
        // Pulled all the same after a while, so that a run that says nothing ends.
        if (so_far.err.find("Stopping at a second interrupt") == std::string::npos &&
            now - second < std::chrono::seconds(10))
          return;
        hung->unplug();
        stage = Stage::Pulled;
        return;
      case Stage::Pulled: return;
    }
  };
  o.timeout = std::chrono::seconds(60);
  const RunResult r = testing::run(o);
  EXPECT_EQ(r.status, 130) << all_of(r);
  EXPECT_NE(r.err.find("\nStopping at a second interrupt: waiting for the drive to answer"),
            std::string::npos)
      << all_of(r);
  EXPECT_EQ(r.err.find("Stopped at once"), std::string::npos) << all_of(r);
}

// --destructive keeps no journal and asks first: refused off a terminal
// without --yes, done with it.
TEST(ProbeDestructive, NeedsYesOffATerminalAndKeepsNoJournal) {
  PROBE_BENCH(bench, drive(96 * MiB, 50 * MiB + 512, "drop"));
  RunOptions plain;
  plain.args = {"--destructive", bench.drive->device()};
  const RunResult refused = testing::run(plain);
  EXPECT_EQ(refused.status, 1) << all_of(refused);
  EXPECT_NE(refused.err.find("confirm it with --yes"), std::string::npos) << all_of(refused);
  EXPECT_EQ(bench.hash(), bench.before);

  plain.args = {"--destructive", "--yes", bench.drive->device()};
  const RunResult done = testing::run(plain);
  EXPECT_EQ(done.status, 1) << all_of(done);
  EXPECT_EQ(bytes_after(done.out, "   -> Real capacity:"), 50 * MiB + 512) << all_of(done);
  EXPECT_EQ(done.out.find("Undo journal"), std::string::npos) << all_of(done);
  EXPECT_EQ(done.out.find("Saving what the probe overwrites"), std::string::npos) << all_of(done);
}

// Unreadable sectors with good ones past them: failing flash, not a
// capacity fake, and the data back all the same.
TEST(ProbeDrive, FailingSectorsAreFailingFlash) {
  for (const std::string faults : {"bad_eio=10M:64K", "bad_wr_eio=10M:64K"}) {
    SCOPED_TRACE(faults);
    FakeDriveSetup setup = drive(96 * MiB);
    setup.faults = faults;
    PROBE_BENCH(bench, setup);
    const RunResult r = bench.probe();
    EXPECT_EQ(r.status, 3) << all_of(r);
    EXPECT_NE(r.out.find("FAILING FLASH"), std::string::npos) << all_of(r);
    EXPECT_EQ(r.out.find("To use what is real"), std::string::npos) << all_of(r);
    EXPECT_NE(r.out.find("every one reads back as saved"), std::string::npos) << all_of(r);
    EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
  }
}

// A genuine drive whose flash flips a bit here and there, with no error:
// failing flash, the whole capacity real, and the journal settled (what the
// flash keeps is restored, what it destroys is named), so that the next run
// gives a verdict again.
TEST(ProbeDrive, FlippedBitsAreFailingFlashAndTheJournalIsSettled) {
  FakeDriveSetup setup = drive(128 * MiB);
  setup.faults = "flip_every=97";
  PROBE_BENCH(bench, setup);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = bench.probe();
    EXPECT_EQ(r.status, 3) << all_of(r);
    EXPECT_NE(r.out.find("FAILING FLASH"), std::string::npos) << all_of(r);
    EXPECT_EQ(bytes_after(r.out, "   -> Real capacity:"), 128 * MiB) << all_of(r);
    EXPECT_NE(r.out.find("but where the flash is damaged"), std::string::npos) << all_of(r);
    EXPECT_TRUE(bench.journals().empty()) << all_of(r);
  }
}

// The results files of a probe: the JSON names the real capacity and every
// sampled run with its outcome; the plot maps them and marks the boundary.
TEST(ProbeResults, JsonAndPlotTellWhatTheProbeFound) {
  PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
  const std::string json = *bench.state / "probe.json";
  const std::string plot = *bench.state / "probe.svg";
  const RunResult r = bench.probe({"--json", json, "--plot", plot});
  ASSERT_EQ(r.status, 1) << all_of(r);
  const std::string text = testing::read_file(json);
  for (const std::string& field : std::vector<std::string>{
           "\"mode\": \"probe\"", "\"real_bytes\": " + std::to_string(ODD_REAL),
           "\"real_sectors\": " + std::to_string(ODD_REAL / 512), "\"pattern\": \"wrap\"",
           "\"verdict\": \"severe_fraud\"", "\"fraud_type\": \"custom_loop\"", "\"restored\": true",
           "\"state\": \"restored\"", "\"exit_status\": 1", "\"outcome\": \"good\"",
           "\"outcome\": \"aliased\"", "\"held_sector\": "})
    EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text.substr(0, 2000);
  // The report's time is the whole run's, the restore's share given.
  EXPECT_NE(r.out.find("seconds (restore "), std::string::npos) << all_of(r);
  const std::string svg = testing::read_file(plot);
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 200);
  EXPECT_NE(svg.find("id=\"real-capacity\""), std::string::npos);
  EXPECT_NE(svg.find("aliased"), std::string::npos);
  // Green only below the real capacity: past it the samples that read back
  // as written did so through the sector they land on.
  const std::regex good_run("class=\"sample good\"[^>]*><title>sector ([0-9]+):");
  std::size_t good_runs = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), good_run); it != std::sregex_iterator(); ++it) {
    ++good_runs;
    EXPECT_LT(std::stoull((*it)[1]), ODD_REAL / 512) << it->str();
  }
  EXPECT_GT(good_runs, 0U);
  EXPECT_VALID_PROBE_JSON(json);
}

// A write-protected drive is no fake: read-only to the kernel (a lock
// switch), it ends before anything is saved or written; refusing every write
// (flash gone read-only), it ends after its first writes, with nothing to
// restore. No verdict, status 1, and the JSON says the same.
TEST(ProbeWriteProtected, EndsAtOnceWithNoVerdict) {
  struct Case {
    std::string name;
    std::string faults;  // the simulator's
    bool kernel_read_only;
    std::string journal_state;
    std::string says;
  };
  for (const Case& c :
       {Case{"read-only to the kernel", "", true, "none", "The kernel says the drive is read-only"},
        Case{"every write refused", "bad_wr_eio=0:96M", false, "unneeded", "Nothing to restore"}}) {
    SCOPED_TRACE(c.name);
    FakeDriveSetup setup = drive(96 * MiB);
    setup.faults = c.faults;
    PROBE_BENCH_WITH(bench, setup, c.kernel_read_only);
    if (c.kernel_read_only) {
      ASSERT_TRUE(set_read_only(bench.drive->device(), true)) << std::strerror(errno);
    }
    const std::string json = *bench.state / "probe.json";
    const RunResult r = bench.probe({"--json", json});
    if (c.kernel_read_only) set_read_only(bench.drive->device(), false);
    EXPECT_EQ(r.status, 1) << all_of(r);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << all_of(r);
    EXPECT_TRUE(r.out.ends_with("Test ended: the drive is write-protected - no verdict\n")) << all_of(r);
    EXPECT_NE(r.err.find("write-protected"), std::string::npos) << all_of(r);
    for (const char* never :
         {"TOTAL FRAUD", "FRAUD DETECTED", "Report the seller", "Restoring what the probe overwrote"})
      EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << all_of(r);
    if (c.kernel_read_only) {
      EXPECT_EQ(r.out.find("Undo journal"), std::string::npos) << all_of(r);
    }
    EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
    EXPECT_TRUE(bench.journals().empty());
    const nlohmann::json doc = nlohmann::json::parse(testing::read_file(json));
    EXPECT_EQ(doc["status"], "write_protected");
    EXPECT_EQ(doc["exit_status"], r.status);
    EXPECT_TRUE(doc["verdict"].is_null());
    EXPECT_EQ(doc["journal"]["state"], c.journal_state);
    EXPECT_EQ(doc["bytes_written"], 0);
    EXPECT_VALID_PROBE_JSON(json);
  }
}

// On a terminal the probe shows a status line on stderr: the phase and the
// bytes so far, drawn over itself.
TEST(ProbeProgress, AStatusLineOnATerminal) {
  PROBE_BENCH(bench, drive(96 * MiB, 40 * MiB, "drop"));
  RunOptions tty;
  tty.stdout_tty = true;
  tty.stderr_tty = true;
  const RunResult r = bench.probe({}, tty);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("Writing | written "), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("Reading | written "), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("\r\x1b[K"), std::string::npos) << all_of(r);
  // Gone before the report: no line of it after the restore begins.
  const std::size_t restore = r.out.find("Restoring what the probe overwrote");
  ASSERT_NE(restore, std::string::npos) << all_of(r);
  EXPECT_EQ(r.out.find("| written ", restore), std::string::npos) << all_of(r);
}

// A disk with a mounted file system is never touched.
TEST(ProbeSafety, AMountedDiskIsRefused) {
  PROBE_BENCH(bench, drive(96 * MiB));
  RunOptions mkfs;
  mkfs.program = "/sbin/mkfs.ext4";
  mkfs.args = {"-q", "-F", bench.drive->device()};
  if (!testing::file_exists(mkfs.program))
    GTEST_SKIP() << "mkfs.ext4 is not installed (Debian package e2fsprogs)";
  ASSERT_EQ(testing::run(mkfs).status, 0);
  std::string why;
  const std::string mnt = *bench.state / "mnt";
  ::mkdir(mnt.c_str(), 0700);
  RunOptions mount;
  mount.program = "/bin/mount";
  mount.args = {bench.drive->device(), mnt};
  ASSERT_EQ(testing::run(mount).status, 0);
  const RunResult r = bench.probe();
  RunOptions umount;
  umount.program = "/bin/umount";
  umount.args = {mnt};
  testing::run(umount);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.err.find("is in use"), std::string::npos) << all_of(r);
  EXPECT_EQ(r.out.find("Undo journal"), std::string::npos) << all_of(r);
}

// A journal directory without room for what the probe overwrites is refused
// before anything is written.
TEST(ProbeSafety, AJournalWithoutRoomIsRefused) {
  PROBE_BENCH(bench, drive(96 * MiB, 40 * MiB, "wrap"));
  std::string why;
  std::optional<testing::TmpfsMount> small = testing::TmpfsMount::create(16 * MiB, &why);
  if (!small) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  RunOptions options;
  options.args = {"--journal", *small / "journals", bench.drive->device()};
  const RunResult r = testing::run(options);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.err.find("the undo journal needs 96 MiB"), std::string::npos) << all_of(r);
  EXPECT_EQ(bench.hash(), bench.before);
}

// Results asked onto the drive under test, in the probe and in the fix, are
// refused before anything is read, saved or written.
TEST(ProbeSafety, ResultsOnTheDriveUnderTestAreRefused) {
  PROBE_BENCH(bench, drive(32 * MiB, 16 * MiB, "wrap"));
  const std::string device = bench.drive->device();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", device, device},
        std::vector<std::string>{"--fix", "--yes", "--plot", device, device}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = testing::run_capsleuth(args);
    EXPECT_EQ(r.status, 2) << all_of(r);
    EXPECT_NE(r.err.find(device + " is the drive under test"), std::string::npos) << all_of(r);
    EXPECT_EQ(r.out, "") << "refused before the banner";
  }
  EXPECT_EQ(bench.hash(), bench.before);
}

// The probe's options mean nothing for a directory.
TEST(ProbeOptions, RefusedForADirectory) {
  CAPSLEUTH_TMPFS(dir, 4 * MiB);
  const RunResult r = testing::run_capsleuth({"--destructive", "--yes", dir.path()});
  EXPECT_EQ(r.status, 2) << all_of(r);
  EXPECT_NE(r.err.find("are for a block device"), std::string::npos) << all_of(r);
}

// A wrapping fake behind a write cache larger than much of what the restore
// writes back: the read-back waits until the cache cannot answer for what
// it reads, and the flash holds the user's data; killed as it restores, the
// next run restores as well.
TEST(ProbeJournal, TheReadBackSeesTheFlashBehindALargeCache) {
  for (const std::string kind : {"lru", "seq"}) {
    SCOPED_TRACE(kind);
    PROBE_BENCH(bench, drive(256 * MiB, 100 * MiB + 4096, "wrap", 96 * MiB, kind));
    const RunResult r = bench.probe();
    EXPECT_NE(r.out.find("every one reads back as saved"), std::string::npos) << all_of(r);
    EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
    EXPECT_TRUE(bench.journals().empty()) << all_of(r);

    bench.killed_at("Restoring what the probe overwrote");
    const RunResult next = bench.probe();
    EXPECT_NE(next.out.find("did not finish: restoring"), std::string::npos) << all_of(next);
    EXPECT_NE(next.out.find("every one reads back as saved"), std::string::npos) << all_of(next);
    EXPECT_EQ(bench.hash(), bench.before) << all_of(next);
    EXPECT_TRUE(bench.journals().empty()) << all_of(next);
  }
}

// A journal is applied only to the drive state it was made for. Killed
// mid-probe, then the drive refilled (as a reformat would, or another card
// with the same serial): the next run writes nothing, keeps the journal and
// names the choices; --discard-journal deletes it and probes, giving back
// what the drive held then.
TEST(ProbeJournal, ADriveThatMovedOnIsNotWritten) {
  PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
  bench.killed_at("Reading them back");
  ASSERT_TRUE(fill_with_noise(bench.drive->device(), bench.size, 8));
  const std::uint64_t refilled = bench.hash();

  const RunResult refused = bench.probe();
  EXPECT_EQ(refused.status, 1) << all_of(refused);
  EXPECT_NE(refused.err.find("no longer holds what the unfinished probe left"), std::string::npos)
      << all_of(refused);
  EXPECT_NE(refused.err.find("--discard-journal"), std::string::npos) << all_of(refused);
  EXPECT_EQ(bench.hash(), refilled) << all_of(refused);
  EXPECT_EQ(bench.journals().size(), 1u);

  const RunResult discarded = bench.probe({"--discard-journal"});
  EXPECT_EQ(discarded.status, 1) << all_of(discarded);
  EXPECT_NE(discarded.out.find("without applying it"), std::string::npos) << all_of(discarded);
  EXPECT_EQ(bytes_after(discarded.out, "   -> Real capacity:"), ODD_REAL) << all_of(discarded);
  EXPECT_EQ(bench.hash(), refilled) << all_of(discarded);
  EXPECT_TRUE(bench.journals().empty());
}

// One flipped byte in one record of a killed run's journal: a plain run
// names the damage and writes nothing; --restore writes back every sound
// record and deletes the journal. Only the damaged record's range is not
// restored: written back by hand, the drive reads as before.
TEST(ProbeJournal, ADamagedJournalRestoresItsSoundRecords) {
  PROBE_BENCH(bench, drive(128 * MiB, ODD_REAL, "drop"));
  const std::string path = bench.killed_at("Reading them back");
  ASSERT_FALSE(path.empty());
  Result<JournalContents> journal = read_journal(path);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  ASSERT_GT(journal->records.size(), 4u);
  // A record in the real part, and not one of the last batch's.
  const JournalRecord* victim = nullptr;
  for (std::size_t i = journal->records.size() / 2; i-- > 0 && !victim;)
    if (journal->records[i].offset + journal->records[i].length <= ODD_REAL) victim = &journal->records[i];
  ASSERT_NE(victim, nullptr);
  AlignedChunk saved;
  ASSERT_TRUE(read_record(*journal, *victim, std::span(static_cast<std::byte*>(saved.data), victim->length)));
  std::string bytes = testing::read_file(path);
  bytes[victim->position + 5] = static_cast<char>(bytes[victim->position + 5] ^ 0x20);
  testing::write_file(path, bytes);
  const std::uint64_t killed = bench.hash();

  const RunResult refused = bench.probe();
  EXPECT_EQ(refused.status, 1) << all_of(refused);
  EXPECT_NE(refused.err.find("is damaged: batch"), std::string::npos) << all_of(refused);
  EXPECT_NE(refused.err.find(std::to_string(victim->offset) + "-"), std::string::npos) << all_of(refused);
  EXPECT_EQ(bench.hash(), killed) << all_of(refused);
  EXPECT_EQ(bench.journals().size(), 1u);

  const RunResult applied = bench.probe({"--restore"});
  EXPECT_EQ(applied.status, 1) << all_of(applied);
  EXPECT_NE(applied.out.find("could not be written back and is lost"), std::string::npos) << all_of(applied);
  EXPECT_TRUE(bench.journals().empty());
  const int fd = ::open(bench.drive->device().c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, saved.data, victim->length, static_cast<off_t>(victim->offset)),
            static_cast<ssize_t>(victim->length));
  ::fsync(fd);
  ::close(fd);
  EXPECT_EQ(bench.hash(), bench.before) << all_of(applied);
}

// Another card in the same reader, or another card with the same serial:
// the journal of a run killed on drive A, made out to drive B (the same
// size, B's serial), which holds data of its own. The run on B writes
// nothing and keeps the journal.
TEST(ProbeJournal, AJournalOfAnotherDriveOfTheSameIdentityStays) {
  PROBE_BENCH(a, drive(128 * MiB, ODD_REAL, "wrap"));
  const std::string a_journal = a.killed_at("Reading them back");
  ASSERT_FALSE(a_journal.empty());
  PROBE_BENCH(b, drive(128 * MiB, ODD_REAL, "wrap"));
  ASSERT_TRUE(fill_with_noise(b.drive->device(), b.size, 8));
  b.before = b.hash();

  const std::string bytes = testing::read_file(a_journal);
  Result<std::pair<JournalHeader, std::size_t>> header = decode_header(std::as_bytes(std::span(bytes)));
  ASSERT_TRUE(header.has_value()) << header.error().text;
  const std::string loop = b.drive->device().substr(b.drive->device().rfind('/') + 1);
  std::string backing = testing::read_file("/sys/block/" + loop + "/loop/backing_file");
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  JournalHeader made_out = header->first;
  made_out.device.serial = "loop:" + backing;  // how a loop device's serial reads
  made_out.device.path = b.drive->device();
  Result<std::vector<std::byte>> head = encode_header(made_out);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(::mkdir(b.journal.c_str(), 0700), 0);
  const std::string b_journal = b.journal + "/" + journal_file_name(made_out.device);
  testing::write_file(b_journal, std::string(reinterpret_cast<const char*>(head->data()), head->size()) +
                                     bytes.substr(header->second));

  const RunResult r = b.probe();
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("did not finish: restoring"), std::string::npos) << all_of(r);
  EXPECT_NE(r.err.find("no longer holds what the unfinished probe left"), std::string::npos) << all_of(r);
  EXPECT_EQ(b.hash(), b.before) << all_of(r);
  EXPECT_EQ(b.journals(), std::vector<std::string>{journal_file_name(made_out.device)});
}

}  // namespace
}  // namespace capsleuth
