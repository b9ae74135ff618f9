#pragma once
// The verdict of a device probe, by the rules of the file-level run: a drive
// is GENUINE only when every sampled sector kept its data and the probe
// finished; otherwise the level follows the share of the claim that is real.

#include <optional>

#include "core/fraud_types.h"
#include "probe/outcome.h"

namespace capsleuth {

struct ProbeVerdict {
  /// False when the probe did not finish (interrupted, the drive stopped
  /// answering): what it found is shown, but no level is given.
  bool given = false;
  /// Percent of the claimed bytes that are real.
  double real_share = 0.0;
  FraudLevel level = FraudLevel::Genuine;
  std::optional<FraudType> type;
};

/// GENUINE for a finished probe of a drive that keeps every sector it claims
/// with no failed request; a capacity fake grades its real share (at least
/// SUSPICIOUS, however small the shortfall: a drive that loses one sector
/// loses data), typed CUSTOM LOOP PATTERN for a wrap and LOST WRITES for a
/// drop; a drive of full capacity with failed requests, or whose failed
/// requests have sectors that kept their data past them, is FAILING FLASH,
/// graded by the share of sampled sectors that kept their data.
ProbeVerdict judge_probe(const ProbeOutcome& outcome);

}  // namespace capsleuth
