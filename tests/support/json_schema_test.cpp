// The JSON Schema validator of the tests: its keywords one by one, and the
// project's two schemas checked by it and by python's jsonschema side by side.
#include "support/json_schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/schema_check.h"

namespace capsleuth::testing {
namespace {

using nlohmann::json;

// The paths of the findings, "a/0;b" ("" when valid); fails the test when the
// validator refuses the schema.
std::string finding_paths(const json& schema, const json& document) {
  // The whole schema is checked and its patterns compiled before a document is looked at, so a
  // refusal here says nothing about the document.
  const auto loaded = load_schema(schema);
  // The failure is recorded with ADD_FAILURE because gtest's ASSERT macros return void and cannot
  // be used in a function that returns a string. The text returned matches no row's expected
  // paths, so the caller's comparison fails as well.
  if (!loaded) {
    ADD_FAILURE() << "schema refused: " << loaded.error();
    return "(refused)";
  }
  // Stays empty when there are no findings. That cannot be confused with a finding at the top of
  // the document, which path_text writes as "(document)".
  std::string paths;
  // Keeps the order validate gives and does not merge equal paths: a document lacking two required
  // names yields "(document);(document)". The separator goes in front of each path but the first,
  // so none is left at the end.
  for (const SchemaFinding& f : validate(*loaded, document))
    paths += (paths.empty() ? "" : ";") + path_text(f.path);
  // Messages are dropped here; FindingsSayWhatIsWrong compares those.
  return paths;
}

// One row of the table below. The fields point at string literals, so a row owns nothing and can
// be copied freely.
struct KeywordCase {
  // JSON text, parsed anew for its row. A bare "true" or "false" is a whole schema too: the first
  // accepts any document, the second none.
  const char* schema;
  // JSON text as well, so a string value needs its own quotes: R"("-1")" is a string, which
  // "minimum" ignores, while "-1" is a number, which it checks.
  const char* document;
  // One entry a finding, in path order, with a path repeated when two findings share it. An empty
  // string means that the document is valid.
  const char* paths;  // of the findings, as finding_paths gives them
};

// Each row: a schema, a document, where the findings are.
TEST(JsonSchema, Keywords) {
  // Some rows fix choices that are easy to lose. Numbers compare by value, so 2.0 is an integer
  // and 1.0 equals the const 1, but false is not 0. A keyword for another type says nothing:
  // "required" passes an array. "required" gives a finding for each missing name, while
  // "additionalProperties": false gives one for all extra names together. 18446744073709551615 is
  // the largest unsigned 64-bit value; cast to a signed one it would be -1 and slip under a
  // maximum of 1. A subschema that failed evaluates nothing, so its properties still count as
  // unevaluated.
  const KeywordCase cases[] = {
      {R"({"type": "string"})", R"("x")", ""},
      {R"({"type": "integer"})", "1.5", "(document)"},
      {R"({"type": "integer"})", "2.0", ""},
      {R"({"type": "integer"})", "-3", ""},
      {R"({"type": "number"})", "true", "(document)"},
      {R"({"type": "boolean"})", "0", "(document)"},
      {R"({"type": ["string", "null"]})", "null", ""},
      {R"({"type": ["string", "null"]})", "3", "(document)"},
      {R"({"type": "object"})", "[]", "(document)"},
      {R"({"const": 1})", "1.0", ""},
      {R"({"const": ["a", "b"]})", R"(["b", "a"])", "(document)"},
      {R"({"const": {"a": [1, 2]}})", R"({"a": [1, 2]})", ""},
      {R"({"enum": ["a", null]})", "null", ""},
      {R"({"enum": ["a", null]})", R"("b")", "(document)"},
      {R"({"enum": [0, 1]})", "false", "(document)"},
      {R"({"required": ["a", "b"]})", R"({"a": 1})", "(document)"},
      {R"({"required": ["a", "b"]})", "{}", "(document);(document)"},
      {R"({"required": ["a"]})", "[]", ""},
      {R"({"properties": {"a": {"type": "string"}}})", R"({"a": 1, "b": 2})", "a"},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"a": 1})", ""},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"a": 1, "b": 2, "c": 3})",
       "(document)"},
      {R"({"additionalProperties": {"type": "integer"}})", R"({"a": 1, "b": "x"})", "b"},
      {R"({"patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false})",
       R"({"x-a": "s"})", ""},
      {R"({"patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false})",
       R"({"x-a": 1})", "x-a"},
      {R"({"patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false})", R"({"y": 1})",
       "(document)"},
      {R"({"dependentRequired": {"a": ["b", "c"]}})", R"({"a": 1, "c": 1})", "(document)"},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"b": 1})", ""},
      {R"({"minItems": 2})", "[1]", "(document)"},
      {R"({"minItems": 2})", R"("x")", ""},
      {R"({"minLength": 2})", "\"\xc3\xa9\"", "(document)"},  // one code point in two bytes
      {R"({"minLength": 2})", "\"\xc3\xa9\xc3\xa9\"", ""},
      {R"({"minimum": 0})", "-1", "(document)"},
      {R"({"minimum": 0})", "-0.5", "(document)"},
      {R"({"minimum": 0})", R"("-1")", ""},
      {R"({"minimum": -1})", "18446744073709551615", ""},
      {R"({"maximum": 100})", "100.0", ""},
      {R"({"maximum": 100})", "100.01", "(document)"},
      {R"({"maximum": 1})", "18446744073709551615", "(document)"},
      {R"({"pattern": "b"})", R"("abc")", ""},
      {R"({"pattern": "^b"})", R"("abc")", "(document)"},
      {R"({"pattern": "^[0-9]+$"})", "12", ""},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", R"([1, "a"])", ""},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", "[1]", ""},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", "[1, 2]", "1"},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})", R"([1, "a", 3])",
       "(document)"},
      {R"({"prefixItems": [{}], "items": {"type": "integer"}})", R"(["x", 1, "y"])", "2"},
      {R"({"items": {"items": {"minimum": 1}}})", "[[1], [1, 0]]", "1/1"},
      {R"({"allOf": [{"minimum": 1}, {"maximum": 2}]})", "3", "(document)"},
      {R"({"allOf": [{"minimum": 4}, {"maximum": 2}]})", "3", "(document);(document)"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1", "(document)"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "null", ""},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1", "(document)"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "-1", ""},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "-1.5", "(document)"},
      {R"({"not": {"required": ["a"]}})", R"({"a": 1})", "(document)"},
      {R"({"not": {"required": ["a"]}})", R"({"b": 1})", ""},
      {R"({"if": {"properties": {"k": {"const": "x"}}}, "then": {"required": ["v"]},
           "else": {"not": {"required": ["v"]}}})",
       R"({"k": "x"})", "(document)"},
      {R"({"if": {"properties": {"k": {"const": "x"}}}, "then": {"required": ["v"]},
           "else": {"not": {"required": ["v"]}}})",
       R"({"k": "y", "v": 1})", "(document)"},
      {R"({"if": {"properties": {"k": {"const": "x"}}}, "then": {"required": ["v"]},
           "else": {"not": {"required": ["v"]}}})",
       R"({"k": "y"})", ""},
      {R"({"then": false, "else": false})", "1", ""},  // without "if" they say nothing
      {R"({"$defs": {"n": {"type": "integer", "minimum": 0}}, "properties": {"a": {"$ref": "#/$defs/n"}}})",
       R"({"a": -1})", "a"},
      {R"({"properties": {"a": false}})", R"({"a": 1})", "a"},
      {"true", "1", ""},
      {"false", "1", "(document)"},
      // unevaluatedProperties: what the schema and its successful subschemas evaluated.
      {R"({"$defs": {"base": {"properties": {"a": {}}}}, "allOf": [{"$ref": "#/$defs/base"}],
           "properties": {"b": {}}, "unevaluatedProperties": false})",
       R"({"a": 1, "b": 2})", ""},
      {R"({"$defs": {"base": {"properties": {"a": {}}}}, "allOf": [{"$ref": "#/$defs/base"}],
           "properties": {"b": {}}, "unevaluatedProperties": false})",
       R"({"a": 1, "c": 3})", "(document)"},
      {R"({"allOf": [{"properties": {"a": {"type": "string"}}}], "unevaluatedProperties": false})",
       R"({"a": 1})", "(document);a"},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]}, {"properties": {"b": {}}}],
           "unevaluatedProperties": false})",
       R"({"a": 1, "b": 2})", "(document)"},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]}, {"properties": {"b": {}}}],
           "unevaluatedProperties": false})",
       R"({"a": "s", "b": 2})", ""},
      {R"({"if": {"properties": {"k": {"const": 1}}}, "then": {"properties": {"v": {}}},
           "else": {"properties": {"w": {}}}, "unevaluatedProperties": false})",
       R"({"k": 1, "v": 2})", ""},
      {R"({"if": {"properties": {"k": {"const": 1}}}, "then": {"properties": {"v": {}}},
           "else": {"properties": {"w": {}}}, "unevaluatedProperties": false})",
       R"({"k": 2, "w": 2})", "(document)"},  // "k" is evaluated by a failed "if" only
      {R"({"patternProperties": {"^x": {}}, "unevaluatedProperties": {"type": "integer"}})",
       R"({"xa": "s", "b": 1, "c": "s"})", "(document)"},
      {R"({"properties": {"o": {"unevaluatedProperties": false}}})", R"({"o": {"a": 1}, "p": 1})", "o"},
      // Findings in the order of their paths.
      {R"({"properties": {"b": {"type": "string"}, "a": {"items": {"type": "string"}}}, "required": ["c"]})",
       R"({"b": 1, "a": ["x", 2, 3]})", "(document);a/1;a/2;b"},
  };
  // To trace one row: with patternProperties "^x" and unevaluatedProperties of type integer, the
  // document {"xa": "s", "b": 1, "c": "s"} has "xa" evaluated by the pattern, "b" accepted as an
  // integer and "c" failing. The finding is expected at "(document)", whereas a failing
  // additionalProperties schema is expected at the property itself, as in the row that gives "b".
  for (const KeywordCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Rows have no names,
    // so the schema and document texts identify the one that failed. Malformed JSON in a row makes
    // json::parse throw, which ends the test as a failure.
    EXPECT_EQ(finding_paths(json::parse(c.schema), json::parse(c.document)), c.paths)
        << "schema " << c.schema << "\ndocument " << c.document;
  }
}

// Compares the full text of the messages, which the path comparisons of the other tests leave out.
// A change of wording in the validator has to be made here too.
TEST(JsonSchema, FindingsSayWhatIsWrong) {
  // "size" has two constraints, so that the documents below can break one of them at a time; it is
  // not required, so a document may also leave it out.
  const auto schema = load_schema(json::parse(R"({
    "type": "object", "required": ["name"], "additionalProperties": false,
    "properties": {"name": {"type": "string"}, "size": {"type": "integer", "minimum": 0}}})"));
  // Has to be an ASSERT: dereferencing a std::expected that holds an error is undefined, so the
  // test must stop here when the schema is refused. The streamed error() is evaluated only when
  // the assertion fails, the one case in which there is an error to read.
  ASSERT_TRUE(schema) << schema.error();
  // Three findings from one document. "x" and "y" share a single line, the missing "name" has its
  // own, and 1.5 breaks the type of "size" but not its minimum, so "size" appears once. The two
  // about the document itself come before "size" because an empty path sorts first; the expected
  // text also fixes the order between those two.
  EXPECT_EQ(findings_text(validate(*schema, json::parse(R"({"size": 1.5, "x": 1, "y": 2})"))),
            "(document): Additional properties are not allowed ('x', 'y' were unexpected)\n"
            "(document): \"name\" is a required property\n"
            "size: 1.5 is not of type 'integer'\n");
  // -1 is an integer, so the type holds and only the minimum is reported. The message carries both
  // the value found and the limit.
  EXPECT_EQ(findings_text(validate(*schema, json::parse(R"({"name": "n", "size": -1})"))),
            "size: -1 is less than the minimum of 0\n");
  // Leaving out the optional "size" is no finding, and no findings give an empty text without even
  // a line break. Callers rely on that to tell a valid document.
  EXPECT_EQ(findings_text(validate(*schema, json::parse(R"({"name": "n"})"))), "");
}

// A keyword the validator does not know would go unchecked: the schema is
// refused, wherever the keyword stands, also in a branch no document reaches.
TEST(JsonSchema, RefusesWhatItCannotCheck) {
  // Pairs of a schema and a fragment its refusal must contain. The first five hide an unknown
  // keyword at the top, under "properties", in a definition nothing refers to, in a oneOf branch
  // and in a "then". The others use known keywords with a value that cannot work: a $ref to a
  // missing definition or to another file, a pattern that is no regular expression, a type that
  // does not exist, a negative count, an empty allOf, or a number where a schema belongs.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"type": "object", "minProperties": 1})", "minProperties"},
      {R"({"properties": {"a": {"format": "date"}}})", "format"},
      {R"({"$defs": {"unused": {"uniqueItems": true}}})", "uniqueItems"},
      {R"({"oneOf": [{"type": "null"}, {"exclusiveMinimum": 0}]})", "exclusiveMinimum"},
      {R"({"if": true, "then": {"contains": {}}})", "contains"},
      {R"({"$ref": "#/$defs/missing"})", "leads nowhere"},
      {R"({"$ref": "other.json#/a"})", "other.json"},
      {R"({"pattern": "("})", "does not compile"},
      {R"({"type": "float"})", "float"},
      {R"({"required": "a"})", "required"},
      {R"({"minItems": -1})", "minItems"},
      {R"({"allOf": []})", "allOf"},
      {R"({"properties": {"a": 1}})", "a schema must be"},
  };
  // The loop stops at the first schema that is wrongly accepted, since the assertion inside it is
  // fatal.
  for (const auto& [schema, why] : refused) {
    // No document is involved: the refusal has to come from loading alone, before validate could
    // reach or miss the keyword.
    const auto loaded = load_schema(json::parse(schema));
    // Guards the error() calls below, which are undefined on a std::expected that holds a value.
    ASSERT_FALSE(loaded) << schema;
    // Looks for the fragment anywhere in the reason, so the wording around it may change as long
    // as the offending keyword or value is still named.
    EXPECT_NE(loaded.error().find(why), std::string::npos) << schema << ": " << loaded.error();
  }
  // The counterpart of the refusals: these annotations constrain nothing and must not get a schema
  // refused. "format" is not among them; the list above expects it to be refused, although draft
  // 2020-12 treats it as an annotation by default.
  const auto annotated = load_schema(json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "x", "title": "t",
    "description": "d", "$comment": "c", "examples": [1], "default": 1, "type": "integer"})"));
  ASSERT_TRUE(annotated) << annotated.error();
  // "type" is the one keyword here that checks anything, and 1 satisfies it, so a finding could
  // only come from an annotation taken for a constraint.
  EXPECT_EQ(findings_text(validate(*annotated, json::parse("1"))), "");
}

// Covers schema_findings, which takes file paths instead of parsed JSON. Trouble with the files or
// the schema has to come back as non-empty text, in the same way as findings do, so a caller that
// only tests for an empty string does not take it for a valid document.
TEST(JsonSchema, SchemaFindingsOfFiles) {
  TempDir dir;
  // "uniqueItems" is a keyword the validator refuses, though the document written next satisfies
  // the rest of this schema.
  write_file(dir / "schema.json", R"({"type": "object", "uniqueItems": true})");
  write_file(dir / "doc.json", "{}");
  // An object that is opened and not closed, so parsing has to fail before any validation.
  write_file(dir / "broken.json", "{");
  // The document is a valid object here, so the text can only be about the schema, and it must
  // name the keyword.
  EXPECT_NE(schema_findings(dir / "schema.json", dir / "doc.json").find("uniqueItems"), std::string::npos);
  // The project's own schema is used from here on, to make the document the only possible cause.
  EXPECT_NE(schema_findings(results_schema(), dir / "broken.json").find("is not JSON"), std::string::npos);
  // No file of this name was written above. A missing file must read differently from one that is
  // not JSON.
  EXPECT_NE(schema_findings(results_schema(), dir / "missing.json").find("does not exist"),
            std::string::npos);
  // An empty object parses but lacks the fields the results schema requires. This shows that the
  // function goes on to validate, and does not return an empty text for anything it can read.
  EXPECT_NE(schema_findings(results_schema(), dir / "doc.json"), "");
  // Loads both project schemas without a document. A keyword added to either one that the
  // validator does not know fails here, also on a machine without python's jsonschema, where the
  // comparison further down is skipped.
  for (const std::string& schema : {results_schema(), probe_schema()}) {
    const auto loaded = load_schema(json::parse(read_file(schema)));
    // The message may call error() because gtest evaluates what is streamed only after the
    // expectation has failed.
    EXPECT_TRUE(loaded) << schema << ": " << loaded.error();
  }
}

// --- The reference: python's jsonschema on the same documents ----------------------------------

// A run that found a fraud, with every part of the document filled in.
const char* const RESULTS = R"({
  "schema_version": 1,
  "tool": {"name": "capsleuth", "version": "1.21"},
  "command_line": ["capsleuth", "/tmp/fake1", "--json", "/tmp/fake1.json"],
  "mode": "full",
  "target": {"file_path": "/tmp/fake1/testfile.dat", "directory": "/tmp/fake1", "mount_point": "/tmp/fake1",
             "file_system": "fuse.fakedrive", "device": "fakedrive", "device_numbers": "0:40", "disk": null,
             "model": "Ultra Fit"},
  "requested_size": null,
  "free_space_at_start": 1073741824,
  "phases": {
    "write": {
      "started": "2026-12-17T14:37:54.793Z", "ended": "2026-12-17T14:38:08.991Z", "bytes": 134217728,
      "seconds": 1.8, "average_mib_per_s": 71.1,
      "profile": {"interval_bytes": 67108864, "fields": ["position", "bytes", "seconds"],
                  "samples": [[0, 67108864, 0.902009], [67108864, 67108864, 0.891796]]},
      "slowest": {"position": 0, "mib_per_s": 70.9}
    },
    "read": {
      "started": "2026-12-17T14:38:10.531Z", "ended": "2026-12-17T14:38:11.200Z", "bytes": 134217728,
      "seconds": 0.13, "average_mib_per_s": 984.6,
      "profile": {"interval_bytes": 67108864,
                  "fields": ["position", "bytes", "seconds", "damaged_blocks", "blank_blocks"],
                  "samples": [[0, 67108864, 0.076887, 0, 0], [67108864, 67108864, 0.051812, 1024, 0]]},
      "slowest": null,
      "damaged_regions": [{"start": 67108864, "end": 134217728, "damaged_blocks": 1024, "blank_blocks": 0}]
    }
  },
  "verdict": {
    "level": "severe_fraud", "type": "custom_loop", "survival_rate": 50.0, "estimated_real_capacity": 67108864,
    "total_blocks": 2048, "unique_blocks": 1024, "duplicate_blocks": 1024, "first_duplicate_at": 67108864,
    "claimed_capacity": 134217728, "damaged_in_place": false, "verifiable": true,
    "integrity": {"intact": 1024, "copies": 1024, "corrupted": 0, "slightly_changed": 0, "blank": 0,
                  "foreign": 0, "unreadable": 0, "refused": 0, "unwritten": 0, "first_damaged_at": 67108864},
    "taken_by_others": null
  },
  "error": {"kind": "InvalidData", "text": "USB fraud detected", "os_code": null},
  "early_loss_at": null,
  "files_left": [],
  "outcome": "fraud",
  "exit_status": 1
})";

// A fix that worked, after a probe that found a wrapping drive.
const char* const PROBE = R"({
  "mode": "fix", "status": "finished",
  "device": {"path": "/dev/loop7", "vendor": null, "model": null, "serial": null, "usb_id": "0781:5583",
             "loop_backing": "/tmp/drive.img", "sector_size": 512},
  "claimed_bytes": 1073741824, "claimed_sectors": 2097152, "real_bytes": 268435456, "real_sectors": 524288,
  "real_capacity_exact": true, "pattern": "wrap", "lost_sectors_read_as": "none", "cache_bytes": null,
  "cache_bound_bytes": 134217728, "boundary_confirmed": true, "second_pass_agrees": true,
  "io_errors": 1, "io_error_runs": [{"first_sector": 600000, "sectors": 8, "write": false}],
  "failing_sectors": 0, "positions_sampled": 40, "bytes_written": 1048576, "bytes_read": 2097152,
  "seconds": 2.5, "verdict": "severe_fraud", "fraud_type": "custom_loop", "real_share_percent": 25.0,
  "journal": {"state": "none", "path": null}, "restored": null, "restore_seconds": null, "exit_status": 1,
  "samples": [{"first_sector": 0, "sectors": 8, "outcome": "good"},
              {"first_sector": 524288, "sectors": 8, "outcome": "aliased", "held_sector": 0}],
  "fix": {"fixed": true, "partition_table": "dos", "first_sector": 2048, "sectors": 522240,
          "partition_bytes": 267386880, "file_system": "vfat", "file_system_label": "CAPSLEUTH",
          "steps": [{"step": "table", "ok": true, "detail": "dos"}],
          "partition": "/dev/loop7p1", "drive_left": "fixed", "error": null}
})";

// The keywords the two schemas use only where no document can show every
// way they fail (a oneOf matched twice, minLength in code points, ...).
const char* const KEYWORDS = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "one": {"oneOf": [{"type": "integer"}, {"minimum": 0}]},
    "any": {"anyOf": [{"type": "string", "minLength": 2}, {"type": "null"}]},
    "none": {"not": {"type": "string"}},
    "tagged": {"type": "object",
               "anyOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]}, {"properties": {"b": {}}}],
               "if": {"properties": {"k": {"const": 1}}, "required": ["k"]},
               "then": {"properties": {"v": {}}},
               "unevaluatedProperties": false},
    "named": {"type": "object", "patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false},
    "row": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false}
  }
})";

// A case is a small change to a complete document, which keeps the one difference that matters in
// sight. document_of applies the change and schema_of picks the schema, both going by the base.
struct ReferenceCase {
  // Becomes the file name of the document and the trace of a failure, so it must be unique: a
  // second case of the same name would overwrite the first one's file before either validator
  // reads it.
  const char* name;
  // Must be one of these constants itself, since the pointers are compared and not the texts.
  const char* base;   // RESULTS, PROBE or KEYWORDS (whose documents start empty)
  // Its operations run in order, and "[]" leaves the base as it is. A path ending in "/-" appends
  // to an array: adding 4 at "/phases/write/profile/samples/0/-" turns the row [0, 67108864,
  // 0.902009] into one of four values.
  const char* patch;  // a JSON Patch (RFC 6902) of the base document
  // Expected of both validators, so an error they had in common would still show.
  bool valid;
};

// Fields that depend on each other must change together in a valid case: "results_genuine" sets
// outcome, exit status, error and verdict, while "results_then_fails" changes the exit status
// alone and is invalid. In the same way "disk" may go along with "mount_point" but not by itself.
// Of the keyword cases, "one" takes exactly one of integer and at least 0: -1 matches the first,
// 1.5 the second, 1 both and -1.5 neither, so only the first two values are valid.
const ReferenceCase REFERENCE_CASES[] = {
    {"results", RESULTS, "[]", true},
    {"results_genuine", RESULTS, R"([{"op": "replace", "path": "/outcome", "value": "genuine"},
        {"op": "replace", "path": "/exit_status", "value": 0}, {"op": "replace", "path": "/error", "value": null},
        {"op": "replace", "path": "/verdict/level", "value": "genuine"},
        {"op": "replace", "path": "/verdict/type", "value": null}])",
     true},
    {"results_written", RESULTS, R"([{"op": "replace", "path": "/outcome", "value": "written"},
        {"op": "replace", "path": "/exit_status", "value": 0}, {"op": "replace", "path": "/error", "value": null},
        {"op": "replace", "path": "/verdict", "value": null},
        {"op": "replace", "path": "/phases/read", "value": null}])",
     true},
    {"results_without_mount", RESULTS, R"([{"op": "remove", "path": "/target/mount_point"},
        {"op": "remove", "path": "/target/disk"}])",
     true},
    {"results_whole_float", RESULTS, R"([{"op": "replace", "path": "/free_space_at_start", "value": 1e9}])",
     true},
    {"results_missing_required", RESULTS, R"([{"op": "remove", "path": "/files_left"}])", false},
    {"results_missing_nested", RESULTS, R"([{"op": "remove", "path": "/tool/version"}])", false},
    {"results_extra_field", RESULTS, R"([{"op": "add", "path": "/extra", "value": 1}])", false},
    {"results_extra_integrity", RESULTS, R"([{"op": "add", "path": "/verdict/integrity/x", "value": 1}])",
     false},
    {"results_extra_phase_field", RESULTS, R"([{"op": "add", "path": "/phases/write/x", "value": 1}])",
     false},
    {"results_extra_read_field", RESULTS, R"([{"op": "add", "path": "/phases/read/x", "value": 1}])", false},
    {"results_phase_without_field", RESULTS, R"([{"op": "remove", "path": "/phases/read/damaged_regions"}])",
     false},
    {"results_wrong_type", RESULTS, R"([{"op": "replace", "path": "/target/file_path", "value": 5}])", false},
    {"results_wrong_type_in_list", RESULTS, R"([{"op": "add", "path": "/files_left/0", "value": 5}])", false},
    {"results_fraction", RESULTS, R"([{"op": "replace", "path": "/free_space_at_start", "value": 1.5}])",
     false},
    {"results_fraction_in_phase", RESULTS,
     R"([{"op": "replace", "path": "/phases/write/bytes", "value": 0.5}])", false},
    {"results_enum_miss", RESULTS, R"([{"op": "replace", "path": "/mode", "value": "partial"}])", false},
    {"results_enum_type", RESULTS, R"([{"op": "replace", "path": "/verdict/type", "value": "loop_8gb"}])",
     false},
    {"results_const_miss", RESULTS, R"([{"op": "replace", "path": "/schema_version", "value": 2}])", false},
    {"results_const_array_miss", RESULTS,
     R"([{"op": "replace", "path": "/phases/write/profile/fields", "value": ["bytes", "position", "seconds"]}])",
     false},
    {"results_pattern_miss", RESULTS, R"([{"op": "replace", "path": "/tool/version", "value": "v1.21"}])",
     false},
    {"results_timestamp_pattern", RESULTS,
     R"([{"op": "replace", "path": "/phases/read/started", "value": "2026-12-17 14:38:10"}])", false},
    {"results_disk_pattern", RESULTS, R"([{"op": "replace", "path": "/target/disk", "value": "sda"}])",
     false},
    {"results_min_length", RESULTS, R"([{"op": "replace", "path": "/error/text", "value": ""}])", false},
    {"results_minimum", RESULTS, R"([{"op": "replace", "path": "/early_loss_at", "value": -5}])", false},
    {"results_minimum_fraction", RESULTS,
     R"([{"op": "replace", "path": "/verdict/survival_rate", "value": -0.1}])", false},
    {"results_maximum", RESULTS, R"([{"op": "replace", "path": "/verdict/survival_rate", "value": 100.5}])",
     false},
    {"results_maximum_exact", RESULTS,
     R"([{"op": "replace", "path": "/verdict/survival_rate", "value": 100}])", true},
    {"results_os_code_minimum", RESULTS, R"([{"op": "replace", "path": "/error/os_code", "value": 0}])",
     false},
    {"results_one_of_none", RESULTS, R"([{"op": "replace", "path": "/phases/write", "value": 5}])", false},
    {"results_then_fails", RESULTS, R"([{"op": "replace", "path": "/exit_status", "value": 3}])", false},
    {"results_else_fails", RESULTS, R"([{"op": "replace", "path": "/error", "value": null}])", false},
    {"results_level_of_outcome", RESULTS,
     R"([{"op": "replace", "path": "/verdict/level", "value": "genuine"}])", false},
    {"results_verdict_of_written", RESULTS, R"([{"op": "replace", "path": "/outcome", "value": "written"},
        {"op": "replace", "path": "/exit_status", "value": 0}, {"op": "replace", "path": "/error", "value": null}])",
     false},
    {"results_dependent_required", RESULTS, R"([{"op": "remove", "path": "/target/disk"}])", false},
    {"results_prefix_items", RESULTS,
     R"([{"op": "replace", "path": "/phases/write/profile/samples/0/1", "value": 0}])", false},
    {"results_prefix_items_type", RESULTS,
     R"([{"op": "replace", "path": "/phases/read/profile/samples/1/3", "value": "x"}])", false},
    {"results_items_false", RESULTS,
     R"([{"op": "add", "path": "/phases/write/profile/samples/0/-", "value": 4}])", false},
    {"results_min_items_row", RESULTS, R"([{"op": "remove", "path": "/phases/write/profile/samples/1/2"}])",
     false},
    {"results_min_items", RESULTS, R"([{"op": "replace", "path": "/command_line", "value": []}])", false},
    {"results_region_minimum", RESULTS,
     R"([{"op": "replace", "path": "/phases/read/damaged_regions/0/damaged_blocks", "value": 0}])", false},

    {"probe", PROBE, "[]", true},
    {"probe_without_fix", PROBE, R"([{"op": "replace", "path": "/mode", "value": "probe"},
        {"op": "remove", "path": "/fix"}])",
     true},
    {"probe_kept_journal", PROBE, R"([{"op": "replace", "path": "/journal",
        "value": {"state": "kept", "path": "/var/lib/x"}}, {"op": "replace", "path": "/restored", "value": false}])",
     true},
    {"probe_cache_bytes", PROBE, R"([{"op": "replace", "path": "/cache_bytes", "value": 8388608}])", true},
    {"probe_fix_in_probe", PROBE, R"([{"op": "replace", "path": "/mode", "value": "probe"}])", false},
    {"probe_fix_missing", PROBE, R"([{"op": "remove", "path": "/fix"}])", false},
    {"probe_missing_required", PROBE, R"([{"op": "remove", "path": "/samples"}])", false},
    {"probe_extra_field", PROBE, R"([{"op": "add", "path": "/fix/steps/0/x", "value": 1}])", false},
    {"probe_aliased_without_held", PROBE, R"([{"op": "remove", "path": "/samples/1/held_sector"}])", false},
    {"probe_good_with_held", PROBE, R"([{"op": "add", "path": "/samples/0/held_sector", "value": 3}])",
     false},
    {"probe_usb_id_pattern", PROBE, R"([{"op": "replace", "path": "/device/usb_id", "value": "0781:55830"}])",
     false},
    {"probe_write_protected_verdict", PROBE,
     R"([{"op": "replace", "path": "/status", "value": "write_protected"},
        {"op": "replace", "path": "/fraud_type", "value": null}])",
     false},
    {"probe_kept_restored", PROBE, R"([{"op": "replace", "path": "/journal",
        "value": {"state": "kept", "path": "/var/lib/x"}}, {"op": "replace", "path": "/restored", "value": true}])",
     false},
    {"probe_kept_without_path", PROBE, R"([{"op": "replace", "path": "/journal/state", "value": "kept"},
        {"op": "replace", "path": "/restored", "value": false}])",
     false},
    {"probe_path_not_kept", PROBE, R"([{"op": "replace", "path": "/journal/path", "value": "/var/lib/x"}])",
     false},
    {"probe_cache_fraction", PROBE, R"([{"op": "replace", "path": "/cache_bytes", "value": 1.5}])", false},
    {"probe_maximum", PROBE, R"([{"op": "replace", "path": "/real_share_percent", "value": 101}])", false},
    {"probe_enum_null", PROBE, R"([{"op": "replace", "path": "/fix/partition_table", "value": "mbr"}])",
     false},
    {"probe_sector_size", PROBE, R"([{"op": "replace", "path": "/device/sector_size", "value": -512}])",
     false},
    {"probe_boolean", PROBE, R"([{"op": "replace", "path": "/boundary_confirmed", "value": 1}])", false},

    {"keywords_one_of_once", KEYWORDS, R"([{"op": "add", "path": "/one", "value": -1}])", true},
    {"keywords_one_of_fraction", KEYWORDS, R"([{"op": "add", "path": "/one", "value": 1.5}])", true},
    {"keywords_one_of_twice", KEYWORDS, R"([{"op": "add", "path": "/one", "value": 1}])", false},
    {"keywords_one_of_none", KEYWORDS, R"([{"op": "add", "path": "/one", "value": -1.5}])", false},
    {"keywords_any_of", KEYWORDS, R"([{"op": "add", "path": "/any", "value": "\u00e9\u00e9"}])", true},
    {"keywords_any_of_none", KEYWORDS, R"([{"op": "add", "path": "/any", "value": "\u00e9"}])", false},
    {"keywords_not", KEYWORDS, R"([{"op": "add", "path": "/none", "value": "x"}])", false},
    {"keywords_unevaluated_both", KEYWORDS,
     R"([{"op": "add", "path": "/tagged", "value": {"a": "s", "b": 1}}])", true},
    {"keywords_unevaluated_failed_branch", KEYWORDS,
     R"([{"op": "add", "path": "/tagged", "value": {"a": 1, "b": 1}}])", false},
    {"keywords_unevaluated_then", KEYWORDS,
     R"([{"op": "add", "path": "/tagged", "value": {"k": 1, "v": 2, "b": 0}}])", true},
    {"keywords_unevaluated_failed_if", KEYWORDS,
     R"([{"op": "add", "path": "/tagged", "value": {"k": 2, "v": 2, "b": 0}}])", false},
    {"keywords_pattern_properties", KEYWORDS, R"([{"op": "add", "path": "/named", "value": {"x-a": "s"}}])",
     true},
    {"keywords_pattern_properties_type", KEYWORDS,
     R"([{"op": "add", "path": "/named", "value": {"x-a": 1}}])", false},
    {"keywords_pattern_properties_extra", KEYWORDS, R"([{"op": "add", "path": "/named", "value": {"y": 1}}])",
     false},
    {"keywords_prefix_items", KEYWORDS, R"([{"op": "add", "path": "/row", "value": [1, "a"]}])", true},
    {"keywords_prefix_items_short", KEYWORDS, R"([{"op": "add", "path": "/row", "value": [1]}])", true},
    {"keywords_prefix_items_extra", KEYWORDS, R"([{"op": "add", "path": "/row", "value": [1, "a", 2]}])",
     false},
};

// The schema file of a base document.
std::string schema_of(const char* base, const TempDir& dir) {
  // Compares addresses, which works because the table stores the constants' own pointers.
  if (base == RESULTS) return results_schema();
  if (base == PROBE) return probe_schema();
  // Reached for KEYWORDS, whose schema is no project file. The test must have written it into this
  // directory before either validator opens the path.
  return dir / "keywords.schema.json";
}

// The document of a case.
json document_of(const ReferenceCase& c) {
  // KEYWORDS is itself a schema and not a document, so its cases build theirs from an empty object
  // with "add" operations.
  const json base = c.base == KEYWORDS ? json::object() : json::parse(c.base);
  // The library throws when a patch removes or replaces something that is not there. A case whose
  // path no longer fits its base therefore fails loudly, where an unchanged document could have
  // passed for a tested one.
  return base.patch(json::parse(c.patch));
}

// Each case through both validators: the same verdict and the same places
// (python reports a failed oneOf, anyOf or not once, where it stands, as this
// validator does). Python runs once for all of them.
TEST(JsonSchema, AgreesWithPythonJsonschema) {
  // Importing the module tests for python and the package at once: the shell returns a non-zero
  // status if either is missing. The output is discarded because a missing package is no error
  // here.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    // Leaves the test at this point and marks it skipped. The keyword table and the other tests
    // above need no python and still run.
    GTEST_SKIP()
        << "python3-jsonschema is not installed (scripts/install-deps test): no reference to compare with";
  }
  TempDir dir;
  // Comes before the loop and the python run, since the manifest entries of the keyword cases
  // refer to this file.
  write_file(dir / "keywords.schema.json", KEYWORDS);
  // One entry a case, in table order. The entries carry no names, so their position is what ties
  // python's answers back to the cases.
  json manifest = json::array();
  for (const ReferenceCase& c : REFERENCE_CASES) {
    const std::string document = dir / (std::string(c.name) + ".json");
    // Both validators read this same file, so they judge identical text. A whole number given as a
    // float stays one: the 1e9 of "results_whole_float" is written with a decimal point and still
    // has to pass as an integer.
    write_file(document, document_of(c).dump(2));
    // Two pairs that start with a string make the library build an object, here with the keys
    // "schema" and "document".
    manifest.push_back({{"schema", schema_of(c.base, dir)}, {"document", document}});
  }
  write_file(dir / "manifest.json", manifest.dump());
  // The single quotes keep a path with spaces in one piece for the shell. The script's output is
  // redirected to a file because std::system returns only a status.
  const std::string command = "python3 '" + std::string(CAPSLEUTH_SOURCE_DIR) +
                              "/tests/support/validate_results.py' --batch '" + (dir / "manifest.json") +
                              "' >'" + (dir / "python.json") + "'";
  // The script has to exit with 0 even though many documents of the batch are invalid; another
  // status means that the run itself failed and there is no answer to compare. The command is
  // printed so that it can be repeated by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json python = json::parse(read_file(dir / "python.json"));
  // One list of errors a case is needed before indexing: operator[] on a constant json array does
  // no bounds check, and a lost entry would shift all later answers to the wrong case.
  ASSERT_EQ(python.size(), std::size(REFERENCE_CASES));

  // Goes by index because the case and python's answer belong together only by position.
  for (std::size_t i = 0; i < std::size(REFERENCE_CASES); ++i) {
    const ReferenceCase& c = REFERENCE_CASES[i];
    // Adds the name of the case to any failure in this round, as the expectations below do not
    // mention it.
    SCOPED_TRACE(c.name);
    // A set, because only the places have to agree. How many errors are reported at one place, and
    // in what order, may differ between the two validators.
    std::set<std::string> python_paths;
    // Collected only for the failure messages; the wording of the two validators is not compared.
    std::string python_text;
    for (const json& error : python[i]) {
      JsonPath path;
      // Python gives a path as a list of property names and array indices, such as ["a", 0, "b"].
      // It is rebuilt as a JsonPath so that path_text writes it just as it writes this validator's
      // own, here "a/0/b", with "(document)" for an empty list.
      for (const json& step : error["path"]) {
        if (step.is_string()) {
          // The explicit type selects the alternative of the variant: std::string for a property
          // name, std::size_t in the other branch for an array index.
          path.emplace_back(step.get<std::string>());
        } else {
          path.emplace_back(step.get<std::size_t>());
        }
      }
      python_paths.insert(path_text(path));
      python_text += path_text(path) + ": " + error["message"].get<std::string>() + "\n";
    }
    // Goes through the files again, with the name put together as it was when the document was
    // written, so that both sides start from the same input.
    const std::string ours = schema_findings(schema_of(c.base, dir), dir / (std::string(c.name) + ".json"));
    std::set<std::string> our_paths;
    // Steps from line to line and relies on each finding ending in a line break. In "a: x\nb/0:
    // y\n" the starts are 0 and 5; the last break is at 11, so the next start is 12, the length of
    // the text, and the loop ends. An empty text gives no round at all and leaves the set empty.
    for (std::size_t at = 0; at < ours.size(); at = ours.find('\n', at) + 1) {
      // A path ends at the first ": " of its line; later ones belong to the message. This holds as
      // long as no property name in the test documents contains a colon followed by a space.
      our_paths.insert(ours.substr(at, ours.find(": ", at) - at));
    }
    // Checks the table against the reference first. If this fails and the next expectation does
    // not, the case or the reference deserves a look before the validator does.
    EXPECT_EQ(python[i].empty(), c.valid) << "python:\n" << python_text;
    EXPECT_EQ(ours.empty(), c.valid) << "ours:\n" << ours;
    // Agreeing that a document is invalid is not enough, since both could object to different
    // things. The places must be the same too, and both texts are printed to show where they part.
    EXPECT_EQ(our_paths, python_paths) << "python:\n" << python_text << "ours:\n" << ours;
  }
}

}  // namespace
}  // namespace capsleuth::testing
