#include "probe/verdict.h"

#include <algorithm>

#include "core/fraud.h"

namespace capsleuth {

namespace {

// Failed requests with sectors past the first failure that kept their data:
// the flash fails here and there, the capacity is not where it stops.
bool fails_in_place(const ProbeOutcome& outcome) {
  if (outcome.io_errors == 0 || outcome.second_pass_agrees) return false;
  for (const SampleRun& run : outcome.samples)
    if (run.state == SampleState::Good && run.first + run.count > outcome.real_sectors) return true;
  return false;
}

// Percent of the sampled sectors that kept their data.
double sampled_share(const ProbeOutcome& outcome) {
  std::uint64_t good = 0;
  std::uint64_t all = 0;
  for (const SampleRun& run : outcome.samples) {
    all += run.count;
    if (run.state == SampleState::Good) good += run.count;
  }
  return all == 0 ? 0.0 : static_cast<double>(good) / static_cast<double>(all) * 100.0;
}

}  // namespace

ProbeVerdict judge_probe(const ProbeOutcome& outcome) {
  ProbeVerdict verdict;
  if (outcome.claimed_bytes > 0)
    verdict.real_share = static_cast<double>(std::min(outcome.real_bytes, outcome.claimed_bytes)) /
                         static_cast<double>(outcome.claimed_bytes) * 100.0;
  verdict.given = outcome.status == ProbeStatus::Finished && outcome.exact;
  if (!verdict.given) return verdict;
  if (fails_in_place(outcome)) {
    verdict.type = FraudType::FailingFlash;
    verdict.level = std::max(FraudLevel::Suspicious, level_for_survival(sampled_share(outcome)));
    return verdict;
  }
  switch (outcome.pattern) {
    case CapacityPattern::Genuine:
      if (outcome.io_errors == 0 && outcome.failing_sectors == 0) return verdict;
      // Scattered sectors that fail are no capacity fraud: the level follows
      // the share of sampled sectors that kept their data.
      verdict.level = outcome.samples.empty()
                          ? FraudLevel::Suspicious
                          : std::max(FraudLevel::Suspicious, level_for_survival(sampled_share(outcome)));
      verdict.type = FraudType::FailingFlash;
      return verdict;
    case CapacityPattern::Wrap: verdict.type = FraudType::CustomLoop; break;
    case CapacityPattern::Drop: verdict.type = FraudType::LostWrites; break;
  }
  verdict.level = capacity_fraud_level(verdict.real_share);
  return verdict;
}

}  // namespace capsleuth
