#include "core/verdict.h"

#include <algorithm>

namespace capsleuth {

void judge_read_back(VerifyStats& stats, const WrittenNumbers& numbers, const WriteOutcome& written,
                     bool this_run_wrote, std::optional<std::uint64_t> claimed) {
  stats.unique_blocks = stats.integrity.intact;
  // Copies only: blank, corrupted, foreign and unreadable blocks are damage of
  // their own kind, counted in the integrity section.
  stats.duplicate_blocks =
      stats.verifiable ? stats.integrity.copies : stats.total_blocks - stats.unique_blocks;
  stats.integrity.refused = written.refused_blocks;
  stats.integrity.unwritten = written.unwritten_blocks;
  if (this_run_wrote && !written.whole_drive) stats.untested_of = written.drive_bytes;
  stats.claimed_bytes = claimed;
  const Damage damage{stats.integrity.damaged(), written.refused_blocks + written.unwritten_blocks,
                      stats.integrity.copies, stats.integrity.blank + stats.integrity.unreadable,
                      written.refused_blocks};
  const Verdict verdict = classify_fraud(numbers, stats.total_blocks, stats.unique_blocks,
                                         stats.first_duplicate_at, damage, claimed);
  stats.survival_rate = verdict.survival_rate;
  stats.estimated_real_capacity = verdict.estimated_real_capacity;
  stats.fraud_level = verdict.fraud_level;
  stats.fraud_type = verdict.fraud_type;
  stats.damaged_in_place = verdict.damaged_in_place;
  // A drive that failed a write is no sound drive, however little it cost.
  stats.failed_write_at = written.failed_write_at;
  stats.taken_by_others = written.taken_by_others;
  if (stats.failed_write_at) {
    stats.fraud_level = std::max(stats.fraud_level, FraudLevel::Suspicious);
    if (!stats.fraud_type) stats.fraud_type = FraudType::FailingFlash;
  }
}

}  // namespace capsleuth
