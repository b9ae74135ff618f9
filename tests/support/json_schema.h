#pragma once
// A JSON Schema (draft 2020-12) validator for the schemas the project ships:
// it knows the keywords those schemas use and refuses a schema with any other
// (annotations aside), so that a keyword added later cannot go unchecked.

#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace capsleuth::testing {

/// A schema that passed the keyword check, with its patterns compiled.
struct JsonSchema {
  nlohmann::json root;
  std::map<std::string, std::regex> patterns;  // by their text
};

/// Where in a document a value is: property names and array indices, from the top.
using JsonPath = std::vector<std::variant<std::size_t, std::string>>;

/// One way a document breaks its schema.
struct SchemaFinding {
  JsonPath path;
  std::string message;
};

/// The schema, or why this validator refuses it: an unknown keyword, a
/// keyword with a value of the wrong kind, a $ref that leads nowhere, a
/// pattern std::regex cannot compile.
std::expected<JsonSchema, std::string> load_schema(const nlohmann::json& schema);

/// Every way `document` breaks `schema`, ordered by path; none when it is valid.
std::vector<SchemaFinding> validate(const JsonSchema& schema, const nlohmann::json& document);

/// "a/0/b" for a path; "(document)" for the document itself.
std::string path_text(const JsonPath& path);

/// One line "path: message" a finding; "" for none.
std::string findings_text(const std::vector<SchemaFinding>& findings);

}  // namespace capsleuth::testing
