/*
 * Builds the names of numbered test files and recognises them again, by text alone and without
 * touching the file system. name_with_number cuts a path into directory, stem and extension and
 * puts it back together around a number or "*". The recogniser takes its head and tail from that
 * same function, so both sides follow one naming rule. The helpers that return views point into
 * the caller's string, which must outlive them.
 */
#include "core/naming.h"

#include <algorithm>

namespace capsleuth {

std::string_view trim_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view final_component(std::string_view path) {
  const std::string_view trimmed = trim_trailing_separators(path);
  const std::size_t slash = trimmed.rfind('/');
  // For "/" the slash is kept by the trimming, so the component after it is empty.
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

NameParts split_name(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {component, std::nullopt};
  return {component.substr(0, dot), component.substr(dot + 1)};
}

namespace {
std::string name_with_number(std::string_view file_path, std::string_view number) {
  const std::string_view trimmed = trim_trailing_separators(file_path);
  const std::string_view component = final_component(trimmed);
  // Keeps its closing slash, so the parts below join without adding one.
  const std::string_view directory = trimmed.substr(0, trimmed.size() - component.size());
  const NameParts parts = split_name(component);

  std::string name(directory);
  name += parts.stem;
  name += '_';
  name += number;
  if (parts.extension && !parts.extension->empty()) {
    name += '.';
    name += *parts.extension;
  }
  return name;
}
}  // namespace

std::string test_file_name(std::string_view file_path, std::uint64_t index) {
  return name_with_number(file_path, std::to_string(index));
}

bool is_test_file_leaf(std::string_view file_path, std::string_view leaf) {
  const std::string pattern(final_component(name_with_number(file_path, "*")));
  const std::size_t star = pattern.find('*');
  const std::string_view head = std::string_view(pattern).substr(0, star);
  const std::string_view tail = std::string_view(pattern).substr(star + 1);
  // With "<=" at least one character is left for the number, which front() below needs, and head
  // and tail can't overlap. For "testfile_12.dat" they take 9 and 4 of 15 characters, leaving
  // "12".
  if (leaf.size() <= head.size() + tail.size() || !leaf.starts_with(head) || !leaf.ends_with(tail))
    return false;
  const std::string_view number = leaf.substr(head.size(), leaf.size() - head.size() - tail.size());
  return number.front() != '0' && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

std::string test_file_pattern(std::string_view file_path) { return name_with_number(file_path, "*"); }

}  // namespace capsleuth
