#pragma once

#include "common/error.h"
#include "format/series.h"

namespace capsleuth {

/// Deletes the test files of the series that are ours (created by this run,
/// or in the test-file format); names each entry of a test file's name that
/// is not ours and leaves it alone. One failure does not stop the others.
/// Fails with Other "Failed to delete some files" after printing each
/// failure on stderr.
Result<void> cleanup_test_files(TestSeries& series, bool styled);

}  // namespace capsleuth
