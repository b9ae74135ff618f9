/*
 * Runs the fix as a chain of six steps, each a FixSystem call wrapped by Steps::run(), which tells
 * the events, adds a record and updates the outcome. Paths are handed on through the outcome:
 * partition_path feeds the file system and mount steps, mount_path the proof. A failure before the
 * proof returns at once; after the proof the unmount step runs in either case.
 */
#include "fix/fix.h"

namespace capsleuth {

namespace {

// Runs one step: on success notes it with `detail` and moves the drive to
// `reached`; on failure notes the error and stops the run there.
class Steps {
 public:
  // Holds references only, so the plan, the events and the outcome must outlive it.
  Steps(const FixPlan& plan, FixEvents& events, FixOutcome& outcome)
      : plan_(plan), events_(events), outcome_(outcome) {}

  template <typename Run>
  bool run(FixStep step, DriveState reached, Run&& body) {
    events_.step_started(step, plan_);
    std::string detail;
    // The body may fill in `detail`, which is used on success; on failure the error's text takes
    // its place in the record.
    const Result<void> done = body(detail);
    FixStepRecord record{step, done.has_value(), done ? detail : done.error().text};
    outcome_.steps.push_back(record);
    if (!done) {
      // Only the first error is kept, so an unmount that fails after a failed proof does not hide
      // the proof's error.
      if (!outcome_.error) outcome_.error = done.error();
      // `left` is untouched by a failure and still names the state the last successful step
      // reached.
      events_.step_failed(record, outcome_.left);
      return false;
    }
    outcome_.left = reached;
    events_.step_done(record);
    return true;
  }

 private:
  const FixPlan& plan_;
  FixEvents& events_;
  FixOutcome& outcome_;
};

}  // namespace

FixOutcome run_fix_steps(const FixPlan& plan, const FixSystem& system, FixEvents& events) {
  FixOutcome outcome;
  Steps steps(plan, events, outcome);
  const bool partitioned = steps.run(FixStep::Table, DriveState::Partitioned, [&](std::string&) {
    return system.write_table(plan);
  }) && steps.run(FixStep::Partition, DriveState::Partitioned, [&](std::string& detail) -> Result<void> {
    Result<std::string> found = system.find_partition(plan);
    if (!found) return fail(found.error());
    outcome.partition_path = detail = *found;
    return {};
  });
  if (!partitioned) return outcome;
  if (!steps.run(FixStep::FileSystem, DriveState::Formatted,
                 [&](std::string&) { return system.make_file_system(outcome.partition_path, plan); }))
    return outcome;
  if (!steps.run(FixStep::Mount, DriveState::Mounted, [&](std::string& detail) -> Result<void> {
        Result<std::string> mounted = system.mount(outcome.partition_path, plan);
        if (!mounted) return fail(mounted.error());
        outcome.mount_path = detail = *mounted;
        return {};
      }))
    return outcome;
  bool genuine = false;
  // The result is ignored on purpose, since the unmount must follow either way. A proof that could
  // not run and one that found losses both fail the step; `genuine` is set only past both checks.
  steps.run(FixStep::Proof, DriveState::Mounted, [&](std::string& detail) -> Result<void> {
    Result<ProofResult> proof = system.prove(outcome.mount_path);
    if (!proof) return fail(proof.error());
    detail = proof->summary;
    if (!proof->genuine)
      return fail(make_error(ErrorKind::InvalidData,
                             "the new partition did not keep what was written to it: " + proof->summary));
    genuine = true;
    return {};
  });
  // Unmounted whatever the proof said: the drive is not left mounted on a
  // private directory nobody knows of.
  if (steps.run(FixStep::Unmount, DriveState::Formatted, [&](std::string&) { return system.unmount(); }) &&
      genuine) {
    // Needs both the unmount and the proof, so a proven file system that stays mounted is left as
    // Mounted, not Fixed.
    outcome.proven = true;
    outcome.left = DriveState::Fixed;
  }
  return outcome;
}

std::string_view fix_step_key(FixStep step) {
  switch (step) {
    case FixStep::Table: return "table";
    case FixStep::Partition: return "partition";
    case FixStep::FileSystem: return "file_system";
    case FixStep::Mount: return "mount";
    case FixStep::Proof: return "proof";
    case FixStep::Unmount: return "unmount";
  }
  // Reached only by a value outside the enumerators.
  return "table";
}

std::string_view drive_state_key(DriveState state) {
  switch (state) {
    case DriveState::Erased: return "erased";
    case DriveState::Partitioned: return "partitioned";
    case DriveState::Formatted: return "formatted";
    case DriveState::Mounted: return "mounted";
    case DriveState::Fixed: return "fixed";
  }
  return "erased";
}

}  // namespace capsleuth
