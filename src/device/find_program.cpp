/*
 * Looks a program up by bare name, first in the absolute directories of PATH and then in the
 * caller's extra ones. The search reads the environment anew on each call and gives the first
 * match; require_program turns an empty result into an error that names the package.
 */
#include "device/find_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace capsleuth {

namespace {

// stat follows symbolic links, so a link to a program counts. The regular-file check is needed
// because directories usually carry the execute bit too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& more_dirs) {
  // A name with a slash would lead out of the directories searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  // For "/usr/bin::bin:/sbin" this keeps "/usr/bin" and "/sbin".
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // A relative entry (an empty one is the current directory) is never
    // where a program run as root is taken from.
    if (dir.starts_with('/')) dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // Appended last, so a program on PATH wins over one of the same name here.
  dirs.insert(dirs.end(), more_dirs.begin(), more_dirs.end());
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Error missing_program(std::string_view name, std::string_view package) {
  return make_error(ErrorKind::NotFound,
                    std::string(name) + " is not installed (package " + std::string(package) + ")");
}

Result<std::string> require_program(std::string_view name, std::string_view package,
                                    const std::vector<std::string>& more_dirs) {
  std::optional<std::string> found = find_program(name, more_dirs);
  if (!found) return fail(missing_program(name, package));
  return *found;
}

}  // namespace capsleuth
