#pragma once
// What the steps that make a fake drive usable show on the console: each step
// as it starts, what it made, and on a failure where the drive is left.

#include "fix/fix.h"
#include "ui/style.h"

namespace capsleuth {

class ConsoleFixEvents final : public FixEvents {
 public:
  explicit ConsoleFixEvents(OutputStyle style) : style_(style) {}
  void step_started(FixStep step, const FixPlan& plan) override;
  void step_done(const FixStepRecord& record) override;
  /// Says which step failed and why; where that leaves the drive is for the run's end.
  void step_failed(const FixStepRecord& record, DriveState left) override;

 private:
  OutputStyle style_;
};

/// What a user is told the drive holds after a fix that stopped in `left`.
std::string drive_state_text(DriveState left, const FixPlan& plan, const std::string& mount_path);

}  // namespace capsleuth
