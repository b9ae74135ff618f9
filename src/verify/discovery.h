#pragma once

#include <string>
#include <vector>

namespace capsleuth {

/// The test files of `file_path`, in order: the path itself when it is a
/// regular file (links followed), then test files 1, 2, ... up to the first
/// number that is missing or not a regular file. May be empty; never fails.
std::vector<std::string> find_test_files(const std::string& file_path);

}  // namespace capsleuth
