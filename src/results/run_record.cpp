/*
 * Maps how a run ended to its fixed word in the results.
 */
#include "results/run_record.h"

namespace capsleuth {

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Genuine: return "genuine";
    case Outcome::Suspicious: return "suspicious";
    case Outcome::Fraud: return "fraud";
    case Outcome::Written: return "written";
    case Outcome::Failed: return "failed";
    case Outcome::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumerators, which reads as a failure.
  return "failed";
}

}  // namespace capsleuth
