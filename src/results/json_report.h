#pragma once
// The run's results as one JSON document for scripts: every field is
// described in doc/json.md and checked against doc/capsleuth-results.schema.json.

#include <string>

#include "results/run_record.h"

namespace capsleuth {

/// Version of the document's layout: raised when a field changes meaning or goes away.
inline constexpr int RESULTS_SCHEMA_VERSION = 1;

/// The JSON document of a run, indented, ending in a newline. Texts that are
/// not valid UTF-8 (paths, arguments) have the invalid bytes replaced by U+FFFD.
std::string results_json(const RunRecord& record);

/// The keys the results name a level and a pattern by: "genuine", "custom_loop", ...
std::string_view level_key(FraudLevel level);
std::string_view type_key(FraudType type);

}  // namespace capsleuth
