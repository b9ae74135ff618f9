#pragma once
// JSON documents checked against the schemas the project ships, by the
// validator in support/json_schema.h.

#include <string>

namespace capsleuth::testing {

/// doc/results.schema.json (a file-level run) and doc/probe.schema.json
/// (a probe or a fix), in the source tree.
std::string results_schema();
std::string probe_schema();

/// True when documents can be checked: always, since the validator is built in.
bool validator_available();

/// The validator's findings on the document at `document` against the
/// schema at `schema`, a line "path: message" each: "" when it is valid. A
/// schema the validator refuses, or a file that is not JSON, is a finding too.
std::string schema_findings(const std::string& schema, const std::string& document);

}  // namespace capsleuth::testing

/// Skips the test, saying why, when the validator is missing.
#define CAPSLEUTH_REQUIRE_VALIDATOR() \
  if (!::capsleuth::testing::validator_available()) GTEST_SKIP() << "no JSON Schema validator in this build"
