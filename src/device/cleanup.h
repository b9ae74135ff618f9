#pragma once

#include "core/error.h"
#include "device/series.h"
#include "ui/style.h"

namespace capsleuth {

/// Deletes the test files of the series that are ours (created by this run,
/// or in the test-file format) and the directories the run made, when empty;
/// names each entry of a test file's name that is not ours and leaves it
/// alone. One failure does not stop the others. Fails with Other "Cleanup
/// failed: N test file(s) could not be deleted and remain on the drive"
/// after printing each failure on stderr.
Result<void> cleanup_test_files(TestSeries& series, const OutputStyle& style);

}  // namespace capsleuth
