/*
 * Lists a path's test files by probing names with stat, counting up from 1 until one fails the
 * check. Because stat follows links, a link to a regular file counts and a dangling one does not.
 */
#include "verify/discovery.h"

#include <sys/stat.h>

#include "format/naming.h"

namespace capsleuth {

namespace {
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
}  // namespace

std::vector<std::string> find_test_files(const std::string& file_path) {
  std::vector<std::string> files;
  if (is_regular_file(file_path)) files.push_back(file_path);
  for (std::uint64_t index = 1;; ++index) {
    std::string name = test_file_name(file_path, index);
    if (!is_regular_file(name)) break;
    files.push_back(std::move(name));
  }
  return files;
}

}  // namespace capsleuth
