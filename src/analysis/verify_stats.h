#pragma once

#include <cstdint>
#include <optional>

#include "analysis/fraud_types.h"

namespace capsleuth {

/// The record of a completed verification pass. unique + duplicate = total.
struct VerifyStats {
  /// Read position of the first block whose number had been read before.
  std::optional<std::uint64_t> first_duplicate_at;
  /// Bytes, when the classification could estimate the real capacity.
  std::optional<std::uint64_t> estimated_real_capacity;
  std::uint64_t total_blocks = 0;
  std::uint64_t unique_blocks = 0;
  std::uint64_t duplicate_blocks = 0;
  /// Percent: unique / total × 100, 0 when nothing was read.
  double survival_rate = 0.0;
  FraudLevel fraud_level = FraudLevel::Genuine;
  /// Absent when the survival rate is above 99.9.
  std::optional<FraudType> fraud_type;
};

}  // namespace capsleuth
