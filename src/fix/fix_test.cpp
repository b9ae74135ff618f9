/*
 * Tests the order of the fix's steps and its handling of failures without a device. Scripted
 * stands in for the system and logs the calls it gets, Recorder logs the events sent out, and each
 * test compares these logs with the returned outcome. Together they show which steps ran, what was
 * passed between them and in which state the drive was left.
 */
#include "fix/fix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace capsleuth {
namespace {

// Seams that note each call and fail the one they are told to.
struct Scripted {
  // Left empty, it equals no step, so every call succeeds.
  std::optional<FixStep> failing;
  bool genuine = true;
  std::vector<std::string> calls;

  Result<void> step(FixStep s, std::string name) {
    // Logged before the failure check, so the call that fails is counted too.
    calls.push_back(std::move(name));
    if (failing == s) return fail(make_error(ErrorKind::Other, "broken " + calls.back()));
    return {};
  }

  // The lambdas capture `this`, so the Scripted object must outlive the FixSystem it returns.
  FixSystem system() {
    return FixSystem{
        .write_table = [this](const FixPlan&) { return step(FixStep::Table, "table"); },
        .find_partition = [this](const FixPlan&) -> Result<std::string> {
          if (const Result<void> r = step(FixStep::Partition, "partition"); !r) return fail(r.error());
          return "/dev/sdz1";
        },
        .make_file_system = [this](const std::string& part,
                                   const FixPlan&) { return step(FixStep::FileSystem, "mkfs " + part); },
        .mount = [this](const std::string& part, const FixPlan&) -> Result<std::string> {
          if (const Result<void> r = step(FixStep::Mount, "mount " + part); !r) return fail(r.error());
          return "/run/private";
        },
        .prove = [this](const std::string& dir) -> Result<ProofResult> {
          if (const Result<void> r = step(FixStep::Proof, "prove " + dir); !r) return fail(r.error());
          return ProofResult{genuine, genuine ? "GENUINE" : "SEVERE FRAUD"};
        },
        .unmount = [this] { return step(FixStep::Unmount, "unmount"); },
    };
  }
};

// Turns each event into a short string such as "start table" or "done table", so that order and
// content can be compared together.
struct Recorder : FixEvents {
  std::vector<std::string> seen;
  void step_started(FixStep step, const FixPlan&) override { seen.push_back("start " + key(step)); }
  void step_done(const FixStepRecord& r) override { seen.push_back("done " + key(r.step)); }
  void step_failed(const FixStepRecord& r, DriveState left) override {
    seen.push_back("failed " + key(r.step) + " " + std::string(drive_state_key(left)));
  }
  static std::string key(FixStep s) { return std::string(fix_step_key(s)); }
};

// The paths in these strings come from the earlier seams, so a match also proves that the
// partition and the mount point were handed on.
const std::vector<std::string> ALL_CALLS{"table",           "partition",          "mkfs /dev/sdz1",
                                         "mount /dev/sdz1", "prove /run/private", "unmount"};

TEST(FixSteps, EveryStepWorkedAndTheProofPassed) {
  Scripted scripted;
  Recorder events;
  const FixOutcome outcome = run_fix_steps(FixPlan{}, scripted.system(), events);
  EXPECT_TRUE(outcome.fixed());
  EXPECT_EQ(outcome.left, DriveState::Fixed);
  EXPECT_EQ(scripted.calls, ALL_CALLS);
  EXPECT_EQ(outcome.partition_path, "/dev/sdz1");
  ASSERT_EQ(outcome.steps.size(), 6U);
  // Index 4 is the proof, the fifth step, whose detail is the test's summary.
  EXPECT_EQ(outcome.steps[4].detail, "GENUINE");
  EXPECT_EQ(events.seen.back(), "done unmount");
}

// A failed step stops the run there; the drive is left where the steps
// before it brought it, and the file system is never left mounted.
TEST(FixSteps, AFailedStepStopsTheRunAndSaysWhereTheDriveStands) {
  struct Case {
    FixStep failing;
    std::size_t calls;  // how many seams were called, the failing one included
    DriveState left;
    std::string last_call;
  };
  // A failed proof makes six calls, not five, because the unmount still runs and brings the drive
  // back to Formatted. When the unmount itself fails, the drive stays Mounted. A partition that is
  // not found leaves Partitioned, as the table was already written.
  const Case cases[] = {
      {FixStep::Table, 1, DriveState::Erased, "table"},
      {FixStep::Partition, 2, DriveState::Partitioned, "partition"},
      {FixStep::FileSystem, 3, DriveState::Partitioned, "mkfs /dev/sdz1"},
      {FixStep::Mount, 4, DriveState::Formatted, "mount /dev/sdz1"},
      {FixStep::Proof, 6, DriveState::Formatted, "unmount"},
      {FixStep::Unmount, 6, DriveState::Mounted, "unmount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fix_step_key(c.failing)));
    Scripted scripted;
    scripted.failing = c.failing;
    Recorder events;
    const FixOutcome outcome = run_fix_steps(FixPlan{}, scripted.system(), events);
    EXPECT_FALSE(outcome.fixed());
    EXPECT_FALSE(outcome.proven);
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->text.find("broken"), std::string::npos);
    EXPECT_EQ(outcome.left, c.left);
    EXPECT_EQ(scripted.calls.size(), c.calls);
    EXPECT_EQ(scripted.calls.back(), c.last_call);
    // Only the failed proof is followed by a successful unmount: earlier failures never get that
    // far, and in the last case the unmount is what fails.
    EXPECT_EQ(std::count_if(events.seen.begin(), events.seen.end(),
                            [](const std::string& s) { return s.starts_with("done unmount"); }),
              c.failing == FixStep::Proof ? 1 : 0);
  }
}

TEST(FixSteps, AProofThatFindsLossIsNoFixAndStillUnmounts) {
  Scripted scripted;
  // The prove call itself succeeds here; only its answer is negative, which has to count as a
  // failed step all the same.
  scripted.genuine = false;
  Recorder events;
  const FixOutcome outcome = run_fix_steps(FixPlan{}, scripted.system(), events);
  EXPECT_FALSE(outcome.fixed());
  // Formatted and not Mounted, because the unmount worked after the proof had failed.
  EXPECT_EQ(outcome.left, DriveState::Formatted);
  EXPECT_EQ(scripted.calls, ALL_CALLS);
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->text.find("SEVERE FRAUD"), std::string::npos);
  // Four successful steps log two events each, at 0 to 7; "start proof" is at 8 and its failure at
  // 9. The state is still mounted, as the unmount has not run yet.
  EXPECT_EQ(events.seen[9], "failed proof mounted");
}

}  // namespace
}  // namespace capsleuth
