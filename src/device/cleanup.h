#pragma once

#include "core/error.h"
#include "device/series.h"

namespace capsleuth {

/// What the cleanup reports: its start, and what it removed, left alone
/// (entries at test files' names that are not ours) and failed to delete.
class CleanupEvents {
 public:
  virtual void cleanup_started() = 0;
  virtual void cleanup_done(const RemovalReport& removal) = 0;

 protected:
  ~CleanupEvents() = default;
};

/// Deletes the test files of the series that are ours (created by this run,
/// or in the test-file format) and the directories the run made, when empty;
/// leaves each entry of a test file's name that is not ours alone. One
/// failure does not stop the others. Fails with Other "Cleanup failed: N test
/// file(s) could not be deleted and remain on the drive" after reporting
/// each failure.
Result<void> cleanup_test_files(TestSeries& series, CleanupEvents& events);

}  // namespace capsleuth
