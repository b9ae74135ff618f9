/*
 * Turns a schema file and a document file into one findings text. Both go through the same parser,
 * which returns failures as values, and the schema must load before the document is even read.
 */
#include "support/schema_check.h"

#include <nlohmann/json.hpp>

#include "support/json_schema.h"
#include "support/process.h"

namespace capsleuth::testing {

namespace {

const std::string SOURCE_DIR = CAPSLEUTH_SOURCE_DIR;

// A missing file gets its own message, and a parse exception becomes the error string, so no JSON
// exception reaches the test.
std::expected<nlohmann::json, std::string> parsed(const std::string& path) {
  if (!file_exists(path)) return std::unexpected(path + " does not exist");
  try {
    return nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(path + " is not JSON: " + e.what());
  }
}

}  // namespace

std::string results_schema() { return SOURCE_DIR + "/doc/results.schema.json"; }

std::string probe_schema() { return SOURCE_DIR + "/doc/probe.schema.json"; }

bool validator_available() { return true; }

// The "(schema)" or "(document)" prefix tells which input failed before validation began.
std::string schema_findings(const std::string& schema, const std::string& document) {
  const auto schema_json = parsed(schema);
  if (!schema_json) return "(schema): " + schema_json.error() + "\n";
  const auto loaded = load_schema(*schema_json);
  if (!loaded) return "(schema): " + schema + " refused: " + loaded.error() + "\n";
  const auto document_json = parsed(document);
  if (!document_json) return "(document): " + document_json.error() + "\n";
  return findings_text(validate(*loaded, *document_json));
}

}  // namespace capsleuth::testing
