/*
 * Checks judge_probe on outcomes filled in by hand, so no device is probed. The table test varies
 * status, pattern, real size and error count while the sample list stays empty. The next test
 * supplies samples, which decide between failing flash and a capacity boundary and set the level.
 * The last one shows that the real share is worked out even when no verdict is given.
 */
#include "probe/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace capsleuth {
namespace {

constexpr std::uint64_t CLAIM = std::uint64_t{16} << 30;

struct Case {
  std::string name;
  ProbeStatus status;
  CapacityPattern pattern;
  // In bytes, like CLAIM; the table sets no real_sectors.
  std::uint64_t real;
  std::uint64_t io_errors;
  bool given;
  FraudLevel level;
  std::optional<FraudType> type;
};

TEST(JudgeProbe, LevelsFollowTheRealShareAndNothingLostIsGenuine) {
  const std::vector<Case> cases = {
      {"genuine", ProbeStatus::Finished, CapacityPattern::Genuine, CLAIM, 0, true, FraudLevel::Genuine, {}},
      {"genuine size, failing sectors", ProbeStatus::Finished, CapacityPattern::Genuine, CLAIM, 3, true,
       FraudLevel::Suspicious, FraudType::FailingFlash},
      // A proven shortfall is capacity fraud however small.
      {"one sector short", ProbeStatus::Finished, CapacityPattern::Drop, CLAIM - 512, 0, true,
       FraudLevel::ModerateFraud, FraudType::LostWrites},
      {"1% short", ProbeStatus::Finished, CapacityPattern::Wrap, CLAIM / 100 * 99, 0, true,
       FraudLevel::ModerateFraud, FraudType::CustomLoop},
      {"half", ProbeStatus::Finished, CapacityPattern::Wrap, CLAIM / 2, 0, true, FraudLevel::ModerateFraud,
       FraudType::CustomLoop},
      {"an eighth", ProbeStatus::Finished, CapacityPattern::Drop, CLAIM / 8, 0, true, FraudLevel::SevereFraud,
       FraudType::LostWrites},
      {"next to nothing", ProbeStatus::Finished, CapacityPattern::Wrap, CLAIM / 1000, 0, true,
       FraudLevel::TotalFraud, FraudType::CustomLoop},
      {"interrupted",
       ProbeStatus::Interrupted,
       CapacityPattern::Genuine,
       CLAIM,
       0,
       false,
       FraudLevel::Genuine,
       {}},
      {"stopped answering",
       ProbeStatus::DriveStopped,
       CapacityPattern::Drop,
       CLAIM / 2,
       0,
       false,
       FraudLevel::Genuine,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh outcome for each case leaves samples empty, so the genuine size with 3 errors gets
    // the fixed Suspicious level instead of one graded by sampled share.
    ProbeOutcome outcome;
    outcome.status = c.status;
    outcome.claimed_bytes = CLAIM;
    outcome.real_bytes = c.real;
    // With the boundary exact in every case, only the status decides whether a verdict is given.
    outcome.exact = true;
    outcome.pattern = c.pattern;
    outcome.io_errors = c.io_errors;
    const ProbeVerdict verdict = judge_probe(outcome);
    EXPECT_EQ(verdict.given, c.given);
    if (!c.given) continue;
    EXPECT_EQ(verdict.level, c.level);
    EXPECT_EQ(verdict.type, c.type);
  }
}

// Unreadable sectors with good ones past them: failing flash, not a capacity
// boundary, graded by the sampled sectors that kept their data.
TEST(JudgeProbe, FailuresWithGoodSectorsPastThemAreFailingFlash) {
  ProbeOutcome outcome;
  outcome.claimed_bytes = CLAIM;
  outcome.sector_size = 512;
  outcome.real_sectors = 100000;
  outcome.real_bytes = 100000 * 512;
  outcome.exact = true;
  outcome.pattern = CapacityPattern::Drop;
  outcome.io_errors = 10;
  outcome.second_pass_agrees = false;
  // The run at 200000 is good and ends past real_sectors, 100000, which together with the 10
  // errors makes this failing flash despite the Drop pattern. The share is 100100 good of 100110
  // sampled, about 99.99 percent, so the level stays at the Suspicious minimum.
  outcome.samples = {{0, 99990, SampleState::Good, 0},
                     {99990, 10, SampleState::Good, 0},
                     {100000, 10, SampleState::Unreadable, 0},
                     {200000, 100, SampleState::Good, 0}};
  ProbeVerdict verdict = judge_probe(outcome);
  EXPECT_EQ(verdict.type, FraudType::FailingFlash);
  EXPECT_EQ(verdict.level, FraudLevel::Suspicious);

  // The good count stays at 100100 while the total rises to 500110, so the share falls to about 20
  // percent and the level rises with it.
  outcome.samples.push_back({300000, 400000, SampleState::Unreadable, 0});
  verdict = judge_probe(outcome);
  EXPECT_EQ(verdict.level, FraudLevel::SevereFraud);

  // Nothing good past the failures: a boundary after all.
  outcome.samples = {{0, 100000, SampleState::Good, 0}, {100000, 10, SampleState::Unreadable, 0}};
  // The good run ends at exactly 100000, which is not past real_sectors, so the errors no longer
  // point to failing flash and the Drop pattern gives the type.
  EXPECT_EQ(judge_probe(outcome).type, FraudType::LostWrites);
}

TEST(JudgeProbe, AnInexactBoundaryGivesNoVerdict) {
  ProbeOutcome outcome;
  outcome.claimed_bytes = CLAIM;
  outcome.real_bytes = CLAIM / 2;
  outcome.pattern = CapacityPattern::Drop;
  outcome.exact = false;
  EXPECT_FALSE(judge_probe(outcome).given);
  // The share is set before judge_probe returns early, so a caller can show half the claim as real
  // without a level.
  EXPECT_DOUBLE_EQ(judge_probe(outcome).real_share, 50.0);
}

}  // namespace
}  // namespace capsleuth
