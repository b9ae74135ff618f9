#pragma once
// The fix's steps on the real device and system.

#include <functional>
#include <optional>
#include <string>

#include "device/private_mount.h"
#include "fix/fix.h"

namespace capsleuth {

/// What the real steps hold between them: the private mount, until the
/// unmount step (its destructor unmounts what a cut-short run left).
struct DeviceSteps {
  std::optional<PrivateMount> mounted;
};

/// The real steps, `held` keeping their state; the proof is the caller's.
FixSystem device_fix_system(DeviceSteps& held, std::function<Result<ProofResult>(const std::string&)> prove);

}  // namespace capsleuth
