#include "probe/verdict.h"

#include <algorithm>

namespace capsleuth {

namespace {

FraudLevel level_for_share(double share) {
  if (share >= 95.0) return FraudLevel::Suspicious;
  if (share >= 50.0) return FraudLevel::ModerateFraud;
  if (share >= 1.0) return FraudLevel::SevereFraud;
  return FraudLevel::TotalFraud;
}

}  // namespace

ProbeVerdict judge_probe(const ProbeOutcome& outcome) {
  ProbeVerdict verdict;
  if (outcome.claimed_bytes > 0)
    verdict.real_share = static_cast<double>(std::min(outcome.real_bytes, outcome.claimed_bytes)) /
                         static_cast<double>(outcome.claimed_bytes) * 100.0;
  verdict.given = outcome.status == ProbeStatus::Finished && outcome.exact;
  if (!verdict.given) return verdict;
  switch (outcome.pattern) {
    case CapacityPattern::Genuine:
      if (outcome.io_errors == 0) return verdict;
      verdict.level = FraudLevel::Suspicious;
      verdict.type = FraudType::FailingFlash;
      return verdict;
    case CapacityPattern::Wrap: verdict.type = FraudType::CustomLoop; break;
    case CapacityPattern::Drop: verdict.type = FraudType::LostWrites; break;
  }
  verdict.level = level_for_share(verdict.real_share);
  return verdict;
}

}  // namespace capsleuth
