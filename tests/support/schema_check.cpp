#include "support/schema_check.h"

#include <cstdlib>

#include "support/process.h"

namespace capsleuth::testing {

namespace {

const std::string SOURCE_DIR = CAPSLEUTH_SOURCE_DIR;

}  // namespace

std::string results_schema() { return SOURCE_DIR + "/doc/results.schema.json"; }

std::string probe_schema() { return SOURCE_DIR + "/doc/probe.schema.json"; }

bool validator_available() {
  static const bool available = std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
  return available;
}

std::string schema_findings(const std::string& schema, const std::string& document) {
  TempDir dir;
  const std::string report = dir / "findings.txt";
  const std::string command = "python3 '" + SOURCE_DIR + "/tests/support/validate_results.py' '" + schema +
                              "' '" + document + "' >'" + report + "' 2>&1";
  const int status = std::system(command.c_str());
  if (status == 0) return "";
  return "validator status " + std::to_string(status) + ": " + read_file(report);
}

}  // namespace capsleuth::testing
