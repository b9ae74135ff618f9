/*
 * Checks JSON documents against a JSON Schema in two phases. load_schema() first walks the schema
 * itself, refuses keywords or values it cannot handle and compiles the regular expressions;
 * validate() then walks schema and document together and collects findings. The second phase
 * relies on the first: it reads keyword values without testing their types again and looks
 * patterns up in the map filled at load. While validating, one path is pushed and popped along the
 * descent, and sets of evaluated property names travel upwards to serve unevaluatedProperties. A
 * check without a findings list is a silent trial that stops at the first failure.
 */
#include "support/json_schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <set>
#include <string_view>
#include <utility>

namespace capsleuth::testing {

namespace {

using nlohmann::json;
using Names = std::set<std::string>;

// Keywords that only describe: the validator reads none of them.
constexpr std::array<std::string_view, 7> ANNOTATIONS = {"$schema",  "$id",      "title",  "description",
                                                         "$comment", "examples", "default"};

// A name added here also needs a branch in has_type(), which treats whatever it does not list as
// "string".
constexpr std::array<std::string_view, 7> TYPE_NAMES = {"null",   "boolean", "object", "array",
                                                        "number", "integer", "string"};

bool one_of(std::string_view word, const auto& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// --- The keyword check of a schema -------------------------------------------------------------

struct SchemaCheck {
  // The whole schema, which each $ref is resolved against, however deep the check is.
  const json& root;
  // Filled during the check, keyed by the pattern's source text; validation looks its patterns up
  // under the same text.
  std::map<std::string, std::regex>& patterns;

  using Result = std::expected<void, std::string>;

  // `where` is the slash-separated place in the schema, empty at the root: "/properties/a" is
  // reported as "#/properties/a: ...".
  static Result refuse(const std::string& where, const std::string& why) {
    return std::unexpected((where.empty() ? "#" : "#" + where) + ": " + why);
  }

  // Compiles a pattern once for each distinct source text. A pattern that std::regex rejects
  // becomes a refusal at load, so validation does not have to deal with it.
  Result pattern(const std::string& where, const json& text) {
    if (!text.is_string()) return refuse(where, "a pattern must be a string");
    const std::string& source = text.get_ref<const std::string&>();
    if (patterns.contains(source)) return {};
    try {
      patterns.emplace(source, std::regex(source, std::regex::ECMAScript));
    } catch (const std::regex_error& e) {
      return refuse(where, "pattern '" + source + "' does not compile: " + e.what());
    }
    return {};
  }

  // Checks each member as a schema of its own and stops at the first refusal. The member name
  // joins the place in the message.
  Result schema_map(const std::string& where, const json& value) {
    if (!value.is_object()) return refuse(where, "must map names to schemas");
    for (const auto& [name, sub] : value.items()) {
      if (Result r = schema(where + "/" + name, sub); !r) return r;
    }
    return {};
  }

  Result schema_list(const std::string& where, const json& value) {
    if (!value.is_array() || value.empty()) return refuse(where, "must be a non-empty array of schemas");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (Result r = schema(where + "/" + std::to_string(i), value[i]); !r) return r;
    }
    return {};
  }

  // An empty list passes: "required" may name nothing.
  static bool names(const json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
  }

  // A json value built from a signed C++ integer is stored as signed even when it is not negative,
  // so both representations are accepted.
  static bool count(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }

  // Accepts only references within this schema. "#" alone leaves an empty pointer, which means the
  // root. The target is not walked from here, so a schema that refers to itself does not send the
  // check round in circles.
  Result reference(const std::string& where, const json& value) {
    if (!value.is_string()) return refuse(where, "$ref must be a string");
    const std::string& ref = value.get_ref<const std::string&>();
    if (!ref.starts_with("#") || ref.find('%') != std::string::npos) {
      return refuse(where, "$ref '" + ref + "' is not a plain reference into this schema (#/...)");
    }
    try {
      // The text after "#" may be no valid JSON pointer; the library throws then, and the handler
      // below turns that into a refusal.
      const json::json_pointer pointer(ref.substr(1));
      if (!root.contains(pointer)) return refuse(where, "$ref '" + ref + "' leads nowhere");
      const json& target = root.at(pointer);
      if (!target.is_object() && !target.is_boolean())
        return refuse(where, "$ref '" + ref + "' is no schema");
    } catch (const json::exception& e) {
      return refuse(where, "$ref '" + ref + "': " + e.what());
    }
    return {};
  }

  Result type(const std::string& where, const json& value) {
    const auto known = [](const json& name) {
      return name.is_string() && one_of(name.get_ref<const std::string&>(), TYPE_NAMES);
    };
    if (known(value)) return {};
    // An empty array is refused, since no value could satisfy it.
    if (value.is_array() && !value.empty() && std::all_of(value.begin(), value.end(), known)) return {};
    return refuse(where, "type must name JSON types: " + value.dump());
  }

  // Checks the shape of one keyword's value and descends into the schemas it holds. A keyword
  // accepted here needs its counterpart in Validation::keyword(), which lets names it does not
  // know pass without a finding.
  Result keyword(const std::string& where, const std::string& key, const json& value) {
    const std::string at = where + "/" + key;
    if (key == "$defs" || key == "properties") return schema_map(at, value);
    if (key == "patternProperties") {
      // The member names are regular expressions and get compiled first. A value that is no object
      // skips this and is refused by schema_map() below.
      if (value.is_object()) {
        for (const auto& [source, sub] : value.items()) {
          if (Result r = pattern(at, source); !r) return r;
        }
      }
      return schema_map(at, value);
    }
    if (key == "additionalProperties" || key == "unevaluatedProperties" || key == "items" || key == "not" ||
        key == "if" || key == "then" || key == "else") {
      return schema(at, value);
    }
    if (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems")
      return schema_list(at, value);
    if (key == "$ref") return reference(at, value);
    // Any JSON value can be a constant, so there is nothing to check.
    if (key == "const") return {};
    if (key == "enum") return value.is_array() ? Result{} : refuse(at, "enum must be an array");
    if (key == "type") return type(at, value);
    if (key == "required") return names(value) ? Result{} : refuse(at, "required must list names");
    if (key == "dependentRequired") {
      if (!value.is_object()) return refuse(at, "dependentRequired must map names to lists of names");
      for (const auto& [name, needed] : value.items()) {
        if (!names(needed)) return refuse(at + "/" + name, "must list names");
      }
      return {};
    }
    if (key == "minItems" || key == "minLength") {
      return count(value) ? Result{} : refuse(at, key + " must be a non-negative integer");
    }
    if (key == "minimum" || key == "maximum") {
      return value.is_number() ? Result{} : refuse(at, key + " must be a number");
    }
    if (key == "pattern") return pattern(at, value);
    // Refusing here keeps a misspelt or unsupported keyword from being silently ignored, which
    // would make documents look valid that were never checked against it.
    return refuse(at, "keyword '" + key + "' is unknown to this validator");
  }

  // The recursive entry for each nested schema. The booleans true and false are complete schemas:
  // they accept everything or nothing.
  Result schema(const std::string& where, const json& value) {
    if (value.is_boolean()) return {};
    if (!value.is_object()) return refuse(where, "a schema must be an object or a boolean");
    for (const auto& [key, sub] : value.items()) {
      if (one_of(key, ANNOTATIONS)) continue;
      if (Result r = keyword(where, key, sub); !r) return r;
    }
    return {};
  }
};

// --- Validation --------------------------------------------------------------------------------

// Numbers compared by value, whatever their representation.
std::partial_ordering compare_numbers(const json& a, const json& b) {
  const auto integral = [](const json& v) { return v.is_number_integer(); };  // signed or unsigned
  // Integers are compared as integers, since a conversion to floating point could round large ones
  // and make different values equal.
  if (integral(a) && integral(b)) {
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() <=> b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() <=> b.get<std::int64_t>();
    // One is negative or small: a signed value below zero is less than any unsigned one.
    if (a.is_number_unsigned()) {
      // The sign decides before any cast: 5 against -1 is greater at once, while casting -1 to
      // unsigned would turn it into the largest value.
      const std::int64_t other = b.get<std::int64_t>();
      return other < 0 ? std::partial_ordering::greater : a.get<std::uint64_t>() <=> std::uint64_t(other);
    }
    const std::int64_t mine = a.get<std::int64_t>();
    return mine < 0 ? std::partial_ordering::less : std::uint64_t(mine) <=> b.get<std::uint64_t>();
  }
  // At least one side is a float here. A NaN compares as unordered, which fails both "minimum" and
  // "maximum".
  return a.get<long double>() <=> b.get<long double>();
}

// Goes by value, not by representation: 3.0 counts as an integer, 3.5 and infinity do not.
bool is_integer(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// The last return stands for "string". That holds because the schema check lets only the names in
// TYPE_NAMES through.
bool has_type(const json& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "number") return v.is_number();
  if (type == "integer") return is_integer(v);
  return v.is_string();
}

// Counts the bytes that do not continue a UTF-8 sequence. A two-byte character such as C3 A9
// counts once: C3 is counted, while A9 masks to 0x80 and is not.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A value in a message: short, as JSON.
std::string shown(const json& v) {
  // With the replace handler, invalid UTF-8 in a document still gives a message; the default
  // handler would throw.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 100) text = text.substr(0, 97) + "...";
  return text;
}

// Ends in the verb, so that callers only append the complaint: a and b give "'a', 'b' were".
// Callers pass at least one name.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text + (names.size() == 1 ? " was" : " were");
}

struct Validation {
  // Must have come from load_schema(): the checks below take keyword types, $ref targets and
  // compiled patterns for granted.
  const JsonSchema& schema;

  // Checks `instance` (at `path`) against `s`. Findings go to `out` when it is
  // given; without it the check stops at the first one. When the instance is
  // valid, `evaluated` receives the names of its properties that `s` or its
  // successful subschemas evaluated.
  bool check(const json& s, const json& instance, JsonPath& path, std::vector<SchemaFinding>* out,
             Names* evaluated) const {
    if (s.is_boolean()) {
      // A true schema evaluates no property names, so an enclosing unevaluatedProperties still
      // sees them all.
      return s.get<bool>() || fail(out, path, "False schema does not allow " + shown(instance));
    }
    bool valid = true;
    Names local;  // what this schema object evaluated so far
    for (const auto& [key, value] : s.items()) {
      if (key == "unevaluatedProperties") continue;  // last: it needs what the others evaluated
      // With a findings list the loop goes on after a failure, so that one run reports the
      // problems of all keywords; a silent trial needs only the verdict.
      if (!keyword(s, key, value, instance, path, out, local)) {
        valid = false;
        if (!out) return false;
      }
    }
    if (const auto it = s.find("unevaluatedProperties"); it != s.end() && instance.is_object()) {
      std::vector<std::string> refused;
      for (const auto& [name, value] : instance.items()) {
        if (local.contains(name)) continue;
        path.emplace_back(name);
        // Checked silently: the refused names are gathered into one finding on the object instead
        // of one from inside each member.
        const bool ok = check(*it, value, path, nullptr, nullptr);
        path.pop_back();
        if (ok) {
          // An accepted property counts as evaluated from now on, also for an
          // unevaluatedProperties further out.
          local.insert(name);
        } else {
          refused.push_back(name);
        }
      }
      if (!refused.empty()) {
        valid = false;
        fail(out, path,
             it->is_boolean()
                 ? "Unevaluated properties are not allowed (" + quoted_names(refused) + " unexpected)"
                 : "Unevaluated properties are not valid under the given schema (" + quoted_names(refused) +
                       " unevaluated and invalid)");
      }
    }
    // Names leave only a schema that holds. A failed branch must not mark properties as evaluated
    // for the schemas around it.
    if (valid && evaluated) evaluated->insert(local.begin(), local.end());
    return valid;
  }

  // Always returns false, so that callers can write `condition || fail(...)`. Without a list the
  // finding is dropped.
  static bool fail(std::vector<SchemaFinding>* out, const JsonPath& path, std::string message) {
    if (out) out->push_back({path, std::move(message)});
    return false;
  }

  // Whether `instance` is valid under `s`, with what it evaluated then.
  bool passes(const json& s, const json& instance, JsonPath& path, Names& evaluated) const {
    // Collected apart and merged only on success, so that a failed trial leaves the caller's set
    // as it was.
    Names names;
    if (!check(s, instance, path, nullptr, &names)) return false;
    evaluated.insert(names.begin(), names.end());
    return true;
  }

  // Applies one keyword of `s` and returns whether the instance satisfies it. A keyword about
  // another type of value passes: "minLength" says nothing about a number. `s` is needed for
  // keywords that depend on their siblings, such as "if", "items" and "additionalProperties".
  bool keyword(const json& s, const std::string& key, const json& value, const json& instance, JsonPath& path,
               std::vector<SchemaFinding>* out, Names& evaluated) const {
    if (key == "type") {
      const bool ok = value.is_string() ? has_type(instance, value.get_ref<const std::string&>())
                                        : std::any_of(value.begin(), value.end(), [&](const json& t) {
                                            return has_type(instance, t.get_ref<const std::string&>());
                                          });
      if (ok) return true;
      std::string names;
      // A single type name is wrapped in an array, so that both forms share the loop that builds
      // the message.
      for (const json& t : value.is_array() ? value : json::array({value})) {
        names += (names.empty() ? "'" : ", '") + t.get<std::string>() + "'";
      }
      return fail(out, path, shown(instance) + " is not of type " + names);
    }
    // The library compares numbers across representations, so a constant 1 also accepts 1.0.
    if (key == "const") return instance == value || fail(out, path, shown(value) + " was expected");
    if (key == "enum") {
      return std::find(value.begin(), value.end(), instance) != value.end() ||
             fail(out, path, shown(instance) + " is not one of " + shown(value));
    }
    if (key == "$ref") {
      // The same substr(1) as in the schema check, which has already resolved this pointer once.
      const json& target = schema.root.at(json::json_pointer(value.get<std::string>().substr(1)));
      // The target sees the same instance, path and set of names, as if it stood here in place of
      // the reference.
      return check(target, instance, path, out, &evaluated);
    }
    if (key == "allOf") {
      bool ok = true;
      for (const json& sub : value) {
        // The check stands before `&& ok`, so that it still runs after an earlier failure and its
        // findings are reported too.
        ok = check(sub, instance, path, out, &evaluated) && ok;
        if (!ok && !out) return false;
      }
      return ok;
    }
    if (key == "anyOf" || key == "oneOf") {
      std::size_t matched = 0;
      // Tries every subschema even after a match: "oneOf" needs the full count, and each match
      // adds the names it evaluated. The trials are silent, since a branch that fails is no error
      // while another one holds.
      for (const json& sub : value) matched += passes(sub, instance, path, evaluated) ? 1 : 0;
      if (matched == 0)
        return fail(out, path, shown(instance) + " is not valid under any of the given schemas");
      if (key == "oneOf" && matched > 1) {
        return fail(out, path,
                    shown(instance) + " is valid under each of " + std::to_string(matched) + " schemas");
      }
      return true;
    }
    if (key == "not") {
      // Names seen inside a negated schema do not count as evaluated.
      Names ignored;
      return !passes(value, instance, path, ignored) ||
             fail(out, path, shown(instance) + " should not be valid under " + shown(value));
    }
    if (key == "if") {
      // A condition that fails is no finding; it only selects "else". What it evaluated counts
      // only when it holds.
      if (passes(value, instance, path, evaluated)) {
        const auto then = s.find("then");
        // A missing branch accepts everything.
        return then == s.end() || check(*then, instance, path, out, &evaluated);
      }
      const auto otherwise = s.find("else");
      return otherwise == s.end() || check(*otherwise, instance, path, out, &evaluated);
    }
    if (key == "then" || key == "else") return true;  // with "if"
    if (key == "pattern") {
      if (!instance.is_string()) return true;
      const std::string& text = instance.get_ref<const std::string&>();
      // A search, not a full match: "b" accepts "abc", and only ^ and $ in the pattern tie it to
      // the ends.
      return std::regex_search(text, schema.patterns.at(value.get<std::string>())) ||
             fail(out, path, shown(instance) + " does not match " + shown(value));
    }
    if (key == "minLength") {
      // Measured in code points, not bytes, so that accented letters do not count twice.
      return !instance.is_string() ||
             code_points(instance.get_ref<const std::string&>()) >= value.get<std::size_t>() ||
             fail(out, path, shown(instance) + " is too short");
    }
    if (key == "minimum") {
      return !instance.is_number() || compare_numbers(instance, value) >= 0 ||
             fail(out, path, shown(instance) + " is less than the minimum of " + shown(value));
    }
    if (key == "maximum") {
      return !instance.is_number() || compare_numbers(instance, value) <= 0 ||
             fail(out, path, shown(instance) + " is greater than the maximum of " + shown(value));
    }
    if (key == "minItems") {
      return !instance.is_array() || instance.size() >= value.get<std::size_t>() ||
             fail(out, path, shown(instance) + " is too short");
    }
    if (key == "prefixItems") {
      if (!instance.is_array()) return true;
      bool ok = true;
      // Stops at the shorter of the two: missing items are no failure here, and items past the
      // prefix belong to "items".
      for (std::size_t i = 0; i < std::min(value.size(), instance.size()); ++i) {
        path.emplace_back(i);
        // The names evaluated inside an item belong to that item, not to the instance at hand, so
        // no set is passed on.
        ok = check(value[i], instance[i], path, out, nullptr) && ok;
        path.pop_back();
        if (!ok && !out) return false;
      }
      return ok;
    }
    if (key == "items") {
      if (!instance.is_array()) return true;
      // The items that "prefixItems" covers are left out, whether they passed there or not.
      const std::size_t prefix = s.contains("prefixItems") ? s["prefixItems"].size() : 0;
      if (instance.size() <= prefix) return true;
      // A false schema gives one finding for the whole array instead of one for each item: 5 items
      // after a prefix of 2 read "Expected at most 2 items but found 3 extra".
      if (value.is_boolean() && !value.get<bool>()) {
        return fail(out, path,
                    "Expected at most " + std::to_string(prefix) + " items but found " +
                        std::to_string(instance.size() - prefix) + " extra");
      }
      bool ok = true;
      for (std::size_t i = prefix; i < instance.size(); ++i) {
        path.emplace_back(i);
        ok = check(value, instance[i], path, out, nullptr) && ok;
        path.pop_back();
        if (!ok && !out) return false;
      }
      return ok;
    }
    if (!instance.is_object()) return true;  // the rest are about objects
    if (key == "required") {
      bool ok = true;
      for (const json& name : value) {
        if (!instance.contains(name.get_ref<const std::string&>())) {
          // Goes on to the next name when findings are collected, so that each missing property is
          // reported.
          ok = fail(out, path, shown(name) + " is a required property");
          if (!out) return false;
        }
      }
      return ok;
    }
    if (key == "dependentRequired") {
      bool ok = true;
      for (const auto& [name, needed] : value.items()) {
        // The names are needed only when the property that asks for them is present.
        if (!instance.contains(name)) continue;
        for (const json& other : needed) {
          if (instance.contains(other.get_ref<const std::string&>())) continue;
          ok = fail(out, path, shown(other) + " is a dependency of '" + name + "'");
          if (!out) return false;
        }
      }
      return ok;
    }
    if (key == "properties") {
      bool ok = true;
      for (const auto& [name, sub] : value.items()) {
        const auto it = instance.find(name);
        // An absent property passes; demanding it is the business of "required".
        if (it == instance.end()) continue;
        // Marked before the check, so that a property with a bad value is not reported a second
        // time by unevaluatedProperties in the same schema.
        evaluated.insert(name);
        path.emplace_back(name);
        ok = check(sub, *it, path, out, nullptr) && ok;
        path.pop_back();
        if (!ok && !out) return false;
      }
      return ok;
    }
    if (key == "patternProperties") {
      bool ok = true;
      for (const auto& [source, sub] : value.items()) {
        const std::regex& pattern = schema.patterns.at(source);
        // A property is checked against each pattern that it matches, also when "properties" names
        // it as well.
        for (const auto& [name, member] : instance.items()) {
          if (!std::regex_search(name, pattern)) continue;
          evaluated.insert(name);
          path.emplace_back(name);
          ok = check(sub, member, path, out, nullptr) && ok;
          path.pop_back();
          if (!ok && !out) return false;
        }
      }
      return ok;
    }
    if (key == "additionalProperties") {
      std::vector<std::string> extras;
      // Has to outlive the two references below, which may bind to it. The siblings are tested
      // with contains() first, because operator[] on a const object requires the key to exist.
      const json no_properties = json::object();
      const json& properties = s.contains("properties") ? s["properties"] : no_properties;
      const json& patterns = s.contains("patternProperties") ? s["patternProperties"] : no_properties;
      for (const auto& [name, _] : instance.items()) {
        // Looks only at "properties" and "patternProperties" of this same schema object. Names
        // covered inside "allOf" or behind a "$ref" still count as extras here, unlike with
        // unevaluatedProperties.
        if (properties.contains(name)) continue;
        const bool matched = std::any_of(
            patterns.items().begin(), patterns.items().end(),
            [&](const auto& entry) { return std::regex_search(name, schema.patterns.at(entry.key())); });
        if (!matched) extras.push_back(name);
      }
      if (value.is_boolean() && !value.get<bool>()) {
        // The extras share one finding on the object: x and y give "('x', 'y' were unexpected)".
        return extras.empty() ||
               fail(out, path,
                    "Additional properties are not allowed (" + quoted_names(extras) + " unexpected)");
      }
      bool ok = true;
      for (const std::string& name : extras) {
        // Only a value other than false gets here, and it covers every extra, so none is left for
        // unevaluatedProperties.
        evaluated.insert(name);
        path.emplace_back(name);
        ok = check(value, instance[name], path, out, nullptr) && ok;
        path.pop_back();
        if (!ok && !out) return false;
      }
      return ok;
    }
    return true;  // $defs and the annotations
  }
};

}  // namespace

std::expected<JsonSchema, std::string> load_schema(const nlohmann::json& schema) {
  JsonSchema loaded{schema, {}};
  // The check works on the members of `loaded` itself, so the patterns it compiles are the ones
  // validate() finds later.
  SchemaCheck check{loaded.root, loaded.patterns};
  // Only the first refusal is returned, and no schema with it.
  if (auto r = check.schema("", loaded.root); !r) return std::unexpected(r.error());
  return loaded;
}

std::vector<SchemaFinding> validate(const JsonSchema& schema, const nlohmann::json& document) {
  std::vector<SchemaFinding> findings;
  JsonPath path;
  // Starts with an empty path, the document itself, and with a findings list, so that the check
  // does not stop at the first failure.
  Validation{schema}.check(schema.root, document, path, &findings, nullptr);
  // Findings arrive in the order in which the keywords were visited. Sorting groups them by place
  // in the document, and the stable sort keeps that order among findings at the same place.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const SchemaFinding& a, const SchemaFinding& b) { return a.path < b.path; });
  return findings;
}

// Joins names and array indexes with slashes: "a", 0, "b" becomes "a/0/b". The empty path gets a
// word of its own, so that a message about the whole document does not start with nothing.
std::string path_text(const JsonPath& path) {
  if (path.empty()) return "(document)";
  std::string text;
  for (const auto& step : path) {
    if (!text.empty()) text += "/";
    text += std::holds_alternative<std::size_t>(step) ? std::to_string(std::get<std::size_t>(step))
                                                      : std::get<std::string>(step);
  }
  return text;
}

// One line for each finding, in the order given; no findings give an empty text.
std::string findings_text(const std::vector<SchemaFinding>& findings) {
  std::string text;
  for (const SchemaFinding& finding : findings)
    text += path_text(finding.path) + ": " + finding.message + "\n";
  return text;
}

}  // namespace capsleuth::testing
