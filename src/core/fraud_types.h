#pragma once

#include <cstdint>
#include <string_view>

#include "core/block.h"
#include "core/units.h"

namespace capsleuth {

/// The verdict, from the best to the worst. ModerateFraud and worse count as fraud.
enum class FraudLevel : std::uint8_t { Genuine, Suspicious, ModerateFraud, SevereFraud, TotalFraud };

/// The detected pattern.
enum class FraudType : std::uint8_t {
  Common32GB,
  Common64GB,
  Common128GB,
  CustomLoop,
  RandomErrors,
  UnknownPattern,
  /// No copy came back, but the intact numbers end well before the last one
  /// written: the drive dropped what went past its real capacity.
  LostWrites,
  /// No copy and no lost tail, but blocks came back damaged where they were
  /// written (unreadable, changed, blank): the flash or its controller fails.
  FailingFlash,
};

/// The level as the report and the plot name it: "GENUINE" ... "TOTAL FRAUD".
std::string_view level_name(FraudLevel level);

/// The pattern as the report and the plot name it: "COMMON 32GB FRAUD", "CUSTOM LOOP PATTERN", ...
std::string_view type_name(FraudType type);

/// True for ModerateFraud, SevereFraud and TotalFraud.
inline bool is_fraud(FraudLevel level) { return level >= FraudLevel::ModerateFraud; }

/// Blocks of BLOCK_SIZE bytes in GB of 10^9 bytes (multiplied before divided).
inline double blocks_to_gb(std::uint64_t blocks) {
  return bytes_to_gb(static_cast<double>(blocks) * BLOCK_SIZE);
}

}  // namespace capsleuth
