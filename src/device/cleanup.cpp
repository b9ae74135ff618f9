#include "device/cleanup.h"

#include "core/text.h"
#include "ui/style.h"

namespace capsleuth {

Result<void> cleanup_test_files(TestSeries& series, const OutputStyle& style) {
  say(style, "\nCleaning up test files...\n", "\n" + paint("Cleaning up test files...", DIMMED) + "\n");

  const RemovalReport removal = remove_series_files(series);
  remove_created_directories(series);
  if (removal.removed > 0) {
    say_tagged(style, "", "[OK]", "✓", GREEN, " {} file(s) deleted\n", removal.removed);
  } else if (removal.failures.empty()) {
    say(style, "No test files found to delete\n", paint("No test files found to delete", DIMMED) + "\n");
  }
  for (const std::string& path : removal.left_alone) {
    const std::string shown = lossy_utf8(path);
    say_tagged(style, "", "[!]", "⚠️", YELLOW, " Left alone (not a test file): {}\n", shown);
  }
  if (removal.failures.empty()) return {};
  for (const std::string& failure : removal.failures) err(failure + "\n");
  return fail(make_error(ErrorKind::Other,
                         fmt("Cleanup failed: {} test file(s) could not be deleted and remain on the drive",
                             removal.failures.size())));
}

}  // namespace capsleuth
