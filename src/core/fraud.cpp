#include "core/fraud.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/block.h"

namespace capsleuth {

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// Blocks in bytes, held at 2^64-1 instead of wrapping.
std::uint64_t blocks_in_bytes(std::uint64_t blocks) {
  if (blocks > SATURATED / BLOCK_SIZE) return SATURATED;
  return blocks * BLOCK_SIZE;
}

// A stretch of at least 1% of the blocks (and 16 blocks).
bool long_stretch(std::uint64_t blocks, std::uint64_t total_blocks) {
  return blocks >= 16 && blocks >= total_blocks / 100;
}

// Where the intact numbers really end. A file system may put the last blocks
// of a full drive into holes near its start, on real flash: a few intact
// numbers (under 1% of the blocks) after a long run of them and a long lost
// stretch do not move the end.
std::uint64_t intact_end(const WrittenNumbers& numbers, std::uint64_t total_blocks) {
  const std::uint64_t after_gap = numbers.count - numbers.count_before_largest_gap;
  if (long_stretch(numbers.count_before_largest_gap, total_blocks) &&
      long_stretch(numbers.largest_gap - 1, total_blocks) && after_gap * 100 < total_blocks)
    return numbers.before_largest_gap + 1;
  return numbers.largest + 1;
}

std::optional<FraudType> type_for(double survival_rate, std::optional<std::uint64_t> first_duplicate_at,
                                  bool aliased, bool lost_tail, bool damaged) {
  if (survival_rate > 99.9) return std::nullopt;
  if (aliased && !first_duplicate_at) return FraudType::CustomLoop;
  if (first_duplicate_at) {
    const double loop_gb = blocks_to_gb(*first_duplicate_at);
    if (std::abs(loop_gb - 32.0) < 1.0) return FraudType::Common32GB;
    if (std::abs(loop_gb - 64.0) < 2.0) return FraudType::Common64GB;
    if (std::abs(loop_gb - 128.0) < 4.0) return FraudType::Common128GB;
    return FraudType::CustomLoop;
  }
  if (lost_tail) return FraudType::LostWrites;
  if (damaged) return FraudType::FailingFlash;
  return survival_rate < 50.0 ? FraudType::RandomErrors : FraudType::UnknownPattern;
}

}  // namespace

FraudLevel level_for_survival(double survival_rate) {
  if (survival_rate >= 99.9) return FraudLevel::Genuine;
  if (survival_rate >= 95.0) return FraudLevel::Suspicious;
  if (survival_rate >= 50.0) return FraudLevel::ModerateFraud;
  if (survival_rate >= 1.0) return FraudLevel::SevereFraud;
  return FraudLevel::TotalFraud;
}

FraudLevel capacity_fraud_level(double share) {
  return std::max(FraudLevel::ModerateFraud, level_for_survival(share));
}

bool tail_lost(const WrittenNumbers& numbers, std::uint64_t total_blocks) {
  if (numbers.count == 0) return false;
  return long_stretch(total_blocks - intact_end(numbers, total_blocks), total_blocks);
}

WrittenNumbers summarize_numbers(std::span<const std::uint64_t> distinct, std::uint64_t total_blocks) {
  std::vector<std::uint64_t> sorted;
  for (std::uint64_t number : distinct) {
    if (number < total_blocks) sorted.push_back(number);
  }
  std::sort(sorted.begin(), sorted.end());
  WrittenNumbers numbers;
  for (std::uint64_t number : sorted) add_ascending(numbers, number);
  return numbers;
}

std::optional<std::uint64_t> estimate_real_capacity(const WrittenNumbers& numbers,
                                                    std::uint64_t total_blocks) {
  if (numbers.count == 0) return std::nullopt;
  // Every number here is below total_blocks, so the end cannot wrap.
  const std::uint64_t end = intact_end(numbers, total_blocks);
  if (end < total_blocks) return blocks_in_bytes(end - numbers.smallest);
  if (numbers.count >= 2 && numbers.count <= SATURATED / 2 && numbers.largest_gap > 2 * numbers.count) {
    return blocks_in_bytes(numbers.largest_gap);
  }
  return std::nullopt;
}

Verdict classify_fraud(const WrittenNumbers& numbers, std::uint64_t total_blocks, std::uint64_t unique_blocks,
                       std::optional<std::uint64_t> first_duplicate_at, Damage damage,
                       std::optional<std::uint64_t> claimed_bytes) {
  Verdict verdict;
  verdict.survival_rate =
      total_blocks == 0 ? 0.0
                        : static_cast<double>(unique_blocks) / static_cast<double>(total_blocks) * 100.0;
  verdict.estimated_real_capacity = estimate_real_capacity(numbers, total_blocks);
  const bool lost_tail = tail_lost(numbers, total_blocks);
  // A few damaged blocks at the very end are no real capacity: only a tail
  // lost as LostWrites counts it gives the span as an estimate.
  if (numbers.count > 0 && intact_end(numbers, total_blocks) < total_blocks && !lost_tail &&
      damage.damaged_blocks > 0)
    verdict.estimated_real_capacity.reset();
  // The numbers' span can only overstate what the drive keeps: files are not
  // laid out in one line from the start of the flash.
  if (verdict.estimated_real_capacity)
    verdict.estimated_real_capacity =
        std::min(*verdict.estimated_real_capacity, blocks_in_bytes(unique_blocks));
  // A drive that gives back copies holds one block for each distinct number
  // it returned, wherever it returned them: its loop is that long.
  const bool aliased = first_duplicate_at.has_value() || damage.copies > 0;
  if (aliased && numbers.count > 0) verdict.estimated_real_capacity = blocks_in_bytes(numbers.count);
  if (!verdict.estimated_real_capacity && damage.refused_by_drive > 0)
    verdict.estimated_real_capacity = blocks_in_bytes(unique_blocks);

  verdict.fraud_level = level_for_survival(planned_survival(unique_blocks, total_blocks + damage.refused_blocks));
  if (damage.damaged_blocks > 0 || damage.refused_blocks > 0)
    verdict.fraud_level = std::max(verdict.fraud_level, FraudLevel::Suspicious);
  // Nothing came back at all: the boundary past which data is lost is the start.
  const bool nothing_kept =
      numbers.count == 0 && damage.damaged_blocks > 0 && damage.lost == damage.damaged_blocks;
  verdict.fraud_type = type_for(verdict.survival_rate, first_duplicate_at, aliased, lost_tail || nothing_kept,
                                damage.damaged_blocks > 0);
  verdict.damaged_in_place =
      damage.damaged_blocks > 0 && !aliased && !lost_tail && !nothing_kept && damage.refused_blocks == 0;
  // A real capacity below the claim is proven: the drive is graded by what
  // it holds of what it claims, not by how much of it the run tested.
  const bool holds_less = verdict.estimated_real_capacity &&
                          *verdict.estimated_real_capacity < blocks_in_bytes(total_blocks + damage.refused_blocks);
  if ((aliased || lost_tail) && holds_less) {
    const std::uint64_t claim = claimed_bytes.value_or(blocks_in_bytes(total_blocks + damage.refused_blocks));
    const double share = claim == 0 ? 0.0
                                    : static_cast<double>(std::min(*verdict.estimated_real_capacity, claim)) /
                                          static_cast<double>(claim) * 100.0;
    verdict.fraud_level = std::max(verdict.fraud_level, capacity_fraud_level(share));
  }
  return verdict;
}

}  // namespace capsleuth
