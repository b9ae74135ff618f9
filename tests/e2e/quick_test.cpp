// The early verdict on the simulated drive: samples read back while writing
// prove a fake's loss soon after its real capacity is written. With --quick
// the run stops there and still grades the claimed capacity; without it, one
// warning and the full run.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakedrive_mount.h"
#include "support/process.h"

namespace {

using capsleuth::testing::count_of;
using capsleuth::testing::RunOptions;
using capsleuth::testing::RunResult;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1 << 30;
constexpr std::uint64_t REAL = 512 * MiB;
constexpr uid_t NOBODY = 65534;

RunResult run_tool(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  RunOptions o;
  o.args = std::move(args);
  o.uid = uid;
  o.timeout = std::chrono::seconds(120);
  return capsleuth::testing::run(o);
}

std::string all_of(const RunResult& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

// The GB figure that follows `lead` in the output; nullopt when it is not there.
std::optional<double> figure_after(const std::string& out, const std::string& lead) {
  const auto at = out.find(lead);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + lead.size()));
}

struct QuickCase {
  const char* name;
  const char* options;
  std::optional<uid_t> uid;
};

class QuickOnAFake : public ::testing::TestWithParam<QuickCase> {};

// The loss is proven within a real capacity and a gigabyte, the writing stops
// there, and the verdict weighs what was never written as lost.
TEST_P(QuickOnAFake, StopsSoonAfterTheRealCapacityAndGradesTheClaim) {
  const QuickCase& c = GetParam();
  FAKEDRIVE_MOUNT(drive, std::string("advertised=4G,real=512M,") + c.options);
  const RunResult r = run_tool({drive.path(), "--quick"}, c.uid);
  ASSERT_EQ(r.status, 1) << all_of(r);
  const std::optional<double> proven = figure_after(r.out, "\nData loss proven after ");
  ASSERT_TRUE(proven) << all_of(r);
  EXPECT_NE(r.out.find(" GB written: stopping the write phase early (--quick)\n"), std::string::npos);
  EXPECT_LE(*proven, static_cast<double>(REAL + GiB) / 1e9);
  const std::optional<double> written = figure_after(r.out, "\nWrite: ");
  ASSERT_TRUE(written);
  EXPECT_LE(*written, static_cast<double>(REAL + GiB) / 1e9);
  EXPECT_NE(r.out.find("WARNING: Test stopped early - data loss already proven (--quick)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("   [!] Not written, loss already proven: "), std::string::npos) << r.out;
  // Graded against the claim: most of it was never shown to be kept.
  EXPECT_TRUE(r.out.find("   [FIRE] SEVERE FRAUD") != std::string::npos ||
              r.out.find("   [SKULL] TOTAL FRAUD") != std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "This drive has already lost data"), 0u);
  EXPECT_NE(r.out.find("\nCleaning up test files...\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fakes, QuickOnAFake,
                         ::testing::Values(QuickCase{"wrap", "mode=wrap", std::nullopt},
                                           QuickCase{"drop", "mode=drop", std::nullopt},
                                           QuickCase{"drop_random", "mode=droprandom", std::nullopt},
                                           QuickCase{"wrap_cached_unprivileged",
                                                     "mode=wrap,keep_cache,allow_other", NOBODY}),
                         [](const auto& info) { return std::string(info.param.name); });

// A genuine drive: --quick writes and verifies everything, as a run without it.
TEST(Quick, GenuineDriveIsTestedWhole) {
  FAKEDRIVE_MOUNT(drive, "advertised=256M,mode=genuine");
  const RunResult r = run_tool({drive.path(), "--quick"});
  ASSERT_EQ(r.status, 0) << all_of(r);
  EXPECT_NE(r.out.find("All files generated successfully\n"), std::string::npos);
  EXPECT_NE(r.out.find("   [OK] GENUINE - Storage device appears authentic\n"), std::string::npos);
  EXPECT_EQ(r.out.find("loss"), std::string::npos);
}

// Without --quick: one warning at the first proven loss, then the full run.
TEST(Quick, WithoutQuickOneWarningAndTheFullRun) {
  FAKEDRIVE_MOUNT(drive, "advertised=1G,real=256M,mode=wrap");
  const RunResult r = run_tool({drive.path()});
  ASSERT_EQ(r.status, 1) << all_of(r);
  EXPECT_EQ(count_of(r.out, "This drive has already lost data at "), 1u) << r.out;
  EXPECT_NE(r.out.find(" GB: it is not genuine. Ctrl-C stops the test now; the report will follow\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("All files generated successfully\n"), std::string::npos);
  EXPECT_EQ(r.out.find("loss already proven"), std::string::npos);
  EXPECT_NE(r.out.find("   [TYPE] CUSTOM LOOP PATTERN\n"), std::string::npos);
}

// Without the read-back (-s), a loss the samples proved still makes the run a
// fraud, never "Test completed successfully".
TEST(Quick, SkipVerifyAfterAProvenLossEndsAsFraud) {
  FAKEDRIVE_MOUNT(drive, "advertised=1G,real=256M,mode=wrap");
  const RunResult r = run_tool({drive.path(), "--skip-verify"});
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.out.find("This drive has already lost data at "), std::string::npos) << all_of(r);
  EXPECT_TRUE(r.out.ends_with(
      "\nTest completed: FRAUD DETECTED - the write phase proved that the drive loses data\n"))
      << all_of(r);
  EXPECT_EQ(r.out.find("Test completed successfully"), std::string::npos);
}

}  // namespace
