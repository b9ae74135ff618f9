/*
 * Deletes the files that find_test_files lists for a path, prints the count and then each failure
 * on stderr. The list is complete before the first unlink, so a deleted file cannot open a gap
 * that cuts the search short.
 */
#include "verify/cleanup.h"

#include <unistd.h>

#include <vector>

#include "common/text.h"
#include "console/style.h"
#include "verify/discovery.h"

namespace capsleuth {

Result<void> cleanup_test_files(const std::string& file_path, bool styled) {
  say(styled, "\nCleaning up test files...\n", "\n" + paint("Cleaning up test files...", DIMMED) + "\n");

  std::uint64_t deleted = 0;
  std::vector<std::string> failures;
  for (const std::string& path : find_test_files(file_path)) {
    // unlink removes a symbolic link itself, never its target.
    if (::unlink(path.c_str()) == 0) {
      ++deleted;
    } else {
      const Error error = last_os_error();  // before anything else can touch errno
      failures.push_back(fmt("Failed to delete {}: {}", lossy_utf8(path), error.text));
    }
  }

  // Looks at the successes alone: when every unlink failed, the line about no files found is
  // printed and the failures follow it.
  if (deleted > 0) {
    say(styled, fmt("[OK] {} file(s) deleted\n", deleted),
        fmt("{} {} file(s) deleted\n", paint("✓", GREEN), deleted));
  } else {
    say(styled, "No test files found to delete\n", paint("No test files found to delete", DIMMED) + "\n");
  }
  if (failures.empty()) return {};
  for (const std::string& failure : failures) err(failure + "\n");
  return fail(make_error(ErrorKind::Other, "Failed to delete some files"));
}

}  // namespace capsleuth
