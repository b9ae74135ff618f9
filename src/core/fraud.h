#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/fraud_types.h"

namespace capsleuth {

/// What the estimate needs to know of the distinct block numbers a pass could
/// have written (those below its block count), gathered in one ascending walk
/// so that a map of millions of numbers is never copied or sorted.
struct WrittenNumbers {
  std::uint64_t count = 0;
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;
  /// Largest difference between neighbours; 0 with fewer than two numbers.
  std::uint64_t largest_gap = 0;
  /// The number just before that gap, and how many numbers come before it.
  std::uint64_t before_largest_gap = 0;
  std::uint64_t count_before_largest_gap = 0;
};

/// Adds the next distinct number of an ascending walk.
inline void add_ascending(WrittenNumbers& numbers, std::uint64_t number) {
  if (numbers.count == 0) {
    numbers.smallest = number;
  } else if (number - numbers.largest > numbers.largest_gap) {
    numbers.largest_gap = number - numbers.largest;
    numbers.before_largest_gap = numbers.largest;
    numbers.count_before_largest_gap = numbers.count;
  }
  numbers.largest = number;
  ++numbers.count;
}

/// Percent of the planned blocks that came back intact: the share the level
/// grades (refused and unwritten blocks count as planned); 0 for no plan.
inline double planned_survival(std::uint64_t unique_blocks, std::uint64_t planned_blocks) {
  return planned_blocks == 0
             ? 0.0
             : static_cast<double>(unique_blocks) / static_cast<double>(planned_blocks) * 100.0;
}

/// The summary of distinct numbers in any order; numbers not below
/// `total_blocks` are left out. Sorts a copy: for small sets and tests.
WrittenNumbers summarize_numbers(std::span<const std::uint64_t> distinct, std::uint64_t total_blocks);

/// The real capacity in bytes that the numbers suggest: the span of the numbers
/// when the tail of the run never came back, the largest gap when it exceeds
/// twice the count, otherwise none. Saturates at 2^64-1.
std::optional<std::uint64_t> estimate_real_capacity(const WrittenNumbers& numbers,
                                                    std::uint64_t total_blocks);

/// True when the numbers read intact end well before the last one written
/// (at least 1% of the blocks, and 16): the drive lost what went past a boundary.
bool tail_lost(const WrittenNumbers& numbers, std::uint64_t total_blocks);

/// The derived part of a verification record.
struct Verdict {
  double survival_rate = 0.0;
  std::optional<std::uint64_t> estimated_real_capacity;
  FraudLevel fraud_level = FraudLevel::Genuine;
  std::optional<FraudType> fraud_type;
  /// Blocks came back damaged where they were written, and nothing says the
  /// drive holds less than it claims (no copies of other blocks, no data lost
  /// past a boundary, nothing refused): failing flash, not a capacity fake.
  bool damaged_in_place = false;
};

/// What else than survival speaks against a drive.
struct Damage {
  /// Blocks of the pass that are not intact (copies, corrupted, blank, foreign, unreadable).
  std::uint64_t damaged_blocks = 0;
  /// Blocks planned but never read (the drive refused them, or a proven loss
  /// stopped the writing first), counted as lost for the level.
  std::uint64_t refused_blocks = 0;
  /// Of the damaged blocks: those holding another block's data (aliasing),
  /// and those that came back as nothing (blank or unreadable).
  std::uint64_t copies = 0;
  std::uint64_t lost = 0;
  /// Of the refused blocks: those the drive itself would not take (not
  /// those a proven loss left unwritten).
  std::uint64_t refused_by_drive = 0;
};

/// The level that `survival_rate` percent of the blocks kept earns: Genuine
/// from 99.9, Suspicious from 95, ModerateFraud from 50, SevereFraud from 1.
FraudLevel level_for_survival(double survival_rate);

/// The level of a drive proven to hold only `share` percent of what it
/// claims: a capacity fraud, at least ModerateFraud however small the
/// shortfall, and worse as `level_for_survival` says.
FraudLevel capacity_fraud_level(double share);

/// The survival rate, estimate, level and type of a finished pass.
/// `numbers` describes the distinct numbers read intact anywhere (copies
/// included), `unique_blocks` the blocks read intact at their own position.
/// The level is Genuine only when nothing was damaged or refused; otherwise
/// it follows the survival of the planned blocks (refused ones counted as
/// lost) and is at least Suspicious. With copies the real capacity is the
/// number of distinct blocks the drive gave back; a drive that refused
/// writes holds at most what it took; otherwise the estimate never exceeds
/// the intact data read. Once the data proves a real capacity below the
/// claim (copies of the run's blocks, or a lost tail past intact data), the
/// level follows the real capacity's share of `claimed_bytes` (of the blocks
/// planned, when the claim is not known) by `capacity_fraud_level`, whatever
/// share of the drive the run tested.
Verdict classify_fraud(const WrittenNumbers& numbers, std::uint64_t total_blocks, std::uint64_t unique_blocks,
                       std::optional<std::uint64_t> first_duplicate_at, Damage damage = {},
                       std::optional<std::uint64_t> claimed_bytes = std::nullopt);

}  // namespace capsleuth
