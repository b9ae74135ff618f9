// Making a fake usable, end to end: the real binary fixes loop devices over
// the simulated drive (wrapping, dropping, behind a cache), and the new
// partition is read back, ends within the real capacity and proved GENUINE
// by the run's own file-level test. Needs root, loop devices with partition
// scanning and FUSE; CI runs it as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/partition_table.h"
#include "device/unique_fd.h"
#include "support/device_content.h"
#include "support/fake_block_device.h"
#include "support/process.h"
#include "support/schema_check.h"

namespace capsleuth {
namespace {

using testing::FakeBlockDevice;
using testing::FakeDriveSetup;
using testing::RunOptions;
using testing::RunResult;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string all_of(const RunResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

FakeDriveSetup drive(std::uint64_t advertised, std::uint64_t real, std::string mode, std::string faults = {},
                     std::uint64_t cache = 0, std::string cache_kind = "lru") {
  FakeDriveSetup setup;
  setup.advertised = advertised;
  setup.real = real;
  setup.mode = std::move(mode);
  setup.faults = std::move(faults);
  setup.cache = cache;
  setup.cache_kind = std::move(cache_kind);
  setup.partition_scan = true;
  return setup;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table on the device, read back with libfdisk; nullopt when it holds none.
std::optional<TableContents> table_of(const std::string& device) {
  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Result<TableContents> table = read_partition_table(fd.get(), device);
  if (!table) return std::nullopt;
  return *table;
}

// The simulated drive with noise on it (the user's data), and a scratch
// tmpfs for the results and the undo journal.
struct FixBench {
  std::unique_ptr<FakeBlockDevice> drive;
  std::optional<testing::TmpfsMount> scratch;
  std::uint64_t size = 0;
  std::uint64_t before = 0;  // the hash of what the drive held

  RunResult fix(std::vector<std::string> extra, RunOptions options = {}) const {
    options.args = {"--fix", "--journal", *scratch / "journals"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back(drive->device());
    options.timeout = std::chrono::seconds(600);
    return testing::run(options);
  }
  std::string json() const { return *scratch / "fix.json"; }
  std::uint64_t hash() const { return testing::content_hash(drive->device(), size); }
};

#define FIX_BENCH(bench, setup)                                                                      \
  CAPSLEUTH_REQUIRE_ROOT();                                                                          \
  if (const std::string why = FakeBlockDevice::why_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  FixBench bench;                                                                                    \
  {                                                                                                  \
    std::string why;                                                                                 \
    bench.drive = FakeBlockDevice::create((setup), &why);                                            \
    ASSERT_TRUE(bench.drive) << why;                                                                 \
    std::optional<testing::TmpfsMount> scratch = testing::TmpfsMount::create(512 * MiB, &why);       \
    if (!scratch) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;                              \
    bench.scratch.emplace(std::move(*scratch));                                                      \
    bench.size = (setup).advertised;                                                                 \
    ASSERT_TRUE(testing::fill_with_noise(bench.drive->device(), bench.size, 5));                     \
    bench.before = bench.hash();                                                                     \
    ASSERT_NE(bench.before, 0u);                                                                     \
  }

struct FixCase {
  std::string name;
  FakeDriveSetup setup;
  std::vector<std::string> args;
  std::uint64_t limit;  // bytes the partition ends within: the real capacity, or where a GPT's backup lands
  LabelKind label;
  std::string fs;
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

class FixDrive : public ::testing::TestWithParam<FixCase> {};

// The partition ends within the real capacity, its file system holds, and
// the run says "fixed" only after the proof; the results record each step.
TEST_P(FixDrive, MakesAPartitionOfTheRealCapacityAndProvesIt) {
  const FixCase& c = GetParam();
  FIX_BENCH(bench, c.setup);
  std::vector<std::string> args{"--yes", "--json", bench.json()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = bench.fix(args);
  ASSERT_EQ(r.status, 0) << all_of(r);
  EXPECT_NE(r.out.find("Fix completed: the new partition is proven"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("Test completed successfully"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("brings the data loss back"), std::string::npos) << all_of(r);

  const std::optional<TableContents> table = table_of(bench.drive->device());
  ASSERT_TRUE(table) << all_of(r);
  EXPECT_EQ(table->label, c.label);
  ASSERT_EQ(table->partitions.size(), 1u);
  const TableEntry& part = table->partitions.front();
  EXPECT_EQ(part.first, 2048u);
  const std::uint64_t end = (part.first + part.count) * 512;
  EXPECT_LE(end, c.limit);
  EXPECT_GT(end + MiB, c.limit) << "the partition gives away more than its alignment";

  const std::string json = read_text(bench.json());
  EXPECT_NE(json.find("\"mode\": \"fix\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"fixed\": true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"file_system\": \"" + c.fs + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"step\": \"proof\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"drive_left\": \"fixed\""), std::string::npos) << json;
  CAPSLEUTH_REQUIRE_VALIDATOR();
  EXPECT_EQ(testing::schema_findings(testing::probe_schema(), bench.json()), "");
}

const std::uint64_t ODD_REAL = 37 * MiB + 3 * 512;
INSTANTIATE_TEST_SUITE_P(
    Drives, FixDrive,
    ::testing::Values(FixCase{"wrap, FAT32 on a dos table",
                              drive(128 * MiB, ODD_REAL, "wrap"),
                              {},
                              ODD_REAL,
                              LabelKind::Dos,
                              "vfat"},
                      // The GPT's backup in the last 33 sectors of the 128 MiB lands at
                      // (262144 - 33) mod 143361 = sector 118750: the partition ends before it.
                      FixCase{"wrap, exFAT on gpt",
                              drive(128 * MiB, 70 * MiB + 512, "wrap"),
                              {"--label", "gpt", "--fs", "exfat", "--fs-label", "RESCUED"},
                              118750 * 512,
                              LabelKind::Gpt,
                              "exfat"},
                      FixCase{"drop behind a cache, ext4",
                              drive(256 * MiB, 90 * MiB + 1024, "drop", {}, 8 * MiB, "seq"),
                              {"--fs", "ext4"},
                              90 * MiB + 1024,
                              LabelKind::Dos,
                              "ext4"}),
    [](const ::testing::TestParamInfo<FixCase>& info) {
      std::string name;
      for (const char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// What is refused leaves the drive as it was, and claims nothing: what is
// checked before the probe writes nothing, what is refused after it is
// restored from the probe's journal.
TEST(FixRefused, TheDriveIsLeftAsItWas) {
  FakeDriveSetup no_partitions = drive(128 * MiB, ODD_REAL, "drop");
  no_partitions.partition_scan = false;
  struct Case {
    std::string name;
    FakeDriveSetup setup;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"past the real capacity",
       drive(128 * MiB, ODD_REAL, "drop"),
       {"--yes", "--fix-size", "40M"},
       "is past the real capacity the probe found, 38798848 bytes (0.04 GB); no partition table was written; "
       "the drive is as it was before the fix"},
      {"sector 0 takes no writes",
       drive(128 * MiB, ODD_REAL, "drop", "bad_wr_eio=0:512"),
       {"--yes"},
       "do not use it; the drive is as it was before the fix"},
      {"no --yes off a terminal", drive(128 * MiB, ODD_REAL, "drop"), {}, "confirm it with --yes"},
      {"no partition scanning",
       no_partitions,
       {"--yes"},
       "it was attached without partition scanning (attach it with losetup -P); nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FIX_BENCH(bench, c.setup);
    const RunResult r = bench.fix(c.args);
    EXPECT_EQ(r.status, 1) << all_of(r);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << all_of(r);
    EXPECT_EQ(r.out.find("Fix completed"), std::string::npos) << all_of(r);
    EXPECT_EQ(r.out.find("Fixed:"), std::string::npos) << all_of(r);
    EXPECT_EQ(bench.hash(), bench.before) << all_of(r);
  }
}

// A table that does not take: the step says so, and nothing is called fixed.
TEST(FixFailing, ATableWriteThatFailsIsReportedWithTheDriveLeftErased) {
  FIX_BENCH(bench, drive(128 * MiB, ODD_REAL, "drop", "refuse_table"));
  const RunResult r = bench.fix({"--yes", "--json", bench.json()});
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("The partition table failed: "), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("The drive is left erased, with no partition table"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("Fix failed - not fixed"), std::string::npos) << all_of(r);
  EXPECT_EQ(r.out.find("Fixed:"), std::string::npos) << all_of(r);
  EXPECT_EQ(r.out.find("New partition"), std::string::npos) << all_of(r);
  const std::string json = read_text(bench.json());
  EXPECT_NE(json.find("\"fixed\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"drive_left\": \"erased\""), std::string::npos) << json;
  const std::optional<TableContents> table = table_of(bench.drive->device());
  EXPECT_TRUE(!table || table->partitions.empty()) << all_of(r);
  CAPSLEUTH_REQUIRE_VALIDATOR();
  EXPECT_EQ(testing::schema_findings(testing::probe_schema(), bench.json()), "");
}

// Ctrl-C during the proof: the test stops and cleans up, the file system is
// unmounted, and the drive is not called fixed.
TEST(FixFailing, CtrlCDuringTheProofUnmountsAndFixesNothing) {
  FIX_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
  RunOptions options;
  options.interrupt_after = "Starting write test phase";
  const RunResult r = bench.fix({"--yes", "--fs", "ext4"}, options);
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("The proof failed: the proof was interrupted"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("[OK] Unmounted"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("a file system that is not proven"), std::string::npos) << all_of(r);
  EXPECT_NE(r.out.find("Fix interrupted - not fixed"), std::string::npos) << all_of(r);
  EXPECT_EQ(r.out.find("Fixed:"), std::string::npos) << all_of(r);
  EXPECT_EQ(read_text("/proc/self/mountinfo").find("capsleuth-fs-"), std::string::npos);
}

// A partition is not the drive: the probe and the fix name the disk to use instead.
TEST(FixPartition, APartitionGivenInsteadOfTheDiskIsRefusedByName) {
  FIX_BENCH(bench, drive(128 * MiB, ODD_REAL, "wrap"));
  const RunResult fixed = bench.fix({"--yes", "--fs", "ext4"});
  ASSERT_EQ(fixed.status, 0) << all_of(fixed);
  const std::string disk = bench.drive->device();
  const std::string partition = disk + "p1";
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"--destructive", "--yes", partition}, "sudo capsleuth " + disk},
      {{"--fix", "--yes", partition}, "sudo capsleuth --fix " + disk},
  };
  for (const auto& [args, says] : runs) {
    RunOptions options;
    options.args = args;
    const RunResult r = testing::run(options);
    EXPECT_EQ(r.status, 1) << all_of(r);
    EXPECT_NE(
        r.err.find(partition + " is a partition of " + disk + ": the probe tests the whole disk: " + says),
        std::string::npos)
        << all_of(r);
  }
  const std::optional<TableContents> table = table_of(bench.drive->device());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->partitions.size(), 1u);
}

}  // namespace
}  // namespace capsleuth
