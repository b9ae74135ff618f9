/*
 * Deletes a series' test files, then the directories created for it, and reports the outcome to
 * `events` before returning. Only files that could not be deleted make it fail.
 */
#include "device/cleanup.h"

#include "core/text.h"

namespace capsleuth {

Result<void> cleanup_test_files(TestSeries& series, CleanupEvents& events) {
  events.cleanup_started();
  const RemovalReport removal = remove_series_files(series);
  remove_created_directories(series);
  events.cleanup_done(removal);
  if (removal.failures.empty()) return {};
  return fail(make_error(ErrorKind::Other,
                         fmt("Cleanup failed: {} test file(s) could not be deleted and remain on the drive",
                             removal.failures.size())));
}

}  // namespace capsleuth
