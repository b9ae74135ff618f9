#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capsleuth {

/// The path without its trailing separators ("/" stays "/").
std::string_view trim_trailing_separators(std::string_view path);

/// The final component of a path, separators at the very end ignored.
std::string_view final_component(std::string_view path);

/// A final component split at its last dot. There is no extension when the
/// component has no dot or its only dot is its first character (".probe");
/// "data." has the stem "data" and an empty extension.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
NameParts split_name(std::string_view component);

/// The path of test file number `index` (1 or more): the final component's
/// stem, "_", the number and, unless empty, "." and the extension, all byte
/// for byte: two names that differ in bytes that are not UTF-8 stay apart.
/// testfile.dat → testfile_1.dat, a.tar.gz → a.tar_1.gz, .probe → .probe_1, data. → data_1.
std::string test_file_name(std::string_view file_path, std::uint64_t index);

/// True when `leaf` is the final component of one of `file_path`'s test
/// files: the stem, "_", a number from 1 without leading zeros, the extension.
bool is_test_file_leaf(std::string_view file_path, std::string_view leaf);

/// The same with "*" in the number's place, for messages: testfile_*.dat.
std::string test_file_pattern(std::string_view file_path);

}  // namespace capsleuth
