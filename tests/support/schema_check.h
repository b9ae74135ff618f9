#pragma once
// JSON documents checked against the schemas the project ships, by the
// jsonschema module of python3; a test without it skips, saying so.

#include <string>

namespace capsleuth::testing {

/// doc/results.schema.json (a file-level run) and doc/probe.schema.json
/// (a probe or a fix), in the source tree.
std::string results_schema();
std::string probe_schema();

/// True when python3 can import jsonschema.
bool validator_available();

/// The validator's findings on the document at `document` against the
/// schema at `schema`: "" when it is valid.
std::string schema_findings(const std::string& schema, const std::string& document);

}  // namespace capsleuth::testing

/// Skips the test, saying why, when the validator is missing.
#define CAPSLEUTH_REQUIRE_VALIDATOR()                   \
  if (!::capsleuth::testing::validator_available()) \
  GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps test)"
