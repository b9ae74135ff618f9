/*
 * Turns levels and patterns into fixed display text; both functions return views of string
 * literals, so the result outlives the call and no caller has to own it.
 */
#include "core/fraud_types.h"

namespace capsleuth {

std::string_view level_name(FraudLevel level) {
  switch (level) {
    case FraudLevel::Genuine: return "GENUINE";
    case FraudLevel::Suspicious: return "SUSPICIOUS";
    case FraudLevel::ModerateFraud: return "MODERATE FRAUD";
    case FraudLevel::SevereFraud: return "SEVERE FRAUD";
    case FraudLevel::TotalFraud: return "TOTAL FRAUD";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

std::string_view type_name(FraudType type) {
  switch (type) {
    case FraudType::Common32GB: return "COMMON 32GB FRAUD";
    case FraudType::Common64GB: return "COMMON 64GB FRAUD";
    case FraudType::Common128GB: return "COMMON 128GB FRAUD";
    case FraudType::CustomLoop: return "CUSTOM LOOP PATTERN";
    case FraudType::RandomErrors: return "RANDOM ERRORS PATTERN";
    case FraudType::UnknownPattern: return "UNKNOWN PATTERN";
    case FraudType::LostWrites: return "LOST WRITES PATTERN";
    case FraudType::FailingFlash: return "FAILING FLASH";
  }
  // Same text as UnknownPattern, so a value outside the enumerators can't be told from it here.
  return "UNKNOWN PATTERN";
}

}  // namespace capsleuth
