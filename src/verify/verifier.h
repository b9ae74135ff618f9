#pragma once

#include <string>

#include "core/verify_stats.h"
#include "core/error.h"
#include "ui/progress_bar.h"
#include "device/series.h"
#include "ui/interrupt.h"
#include "device/cache.h"

namespace capsleuth {

/// The read-back pass: drops the page cache, reads every block of every test
/// file of the series (the ones this run wrote, else those on the drive) and
/// classifies the result. Fails with NotFound "No test files found to verify",
/// Interrupted "Verification interrupted", NotConnected when the drive is
/// gone, or "Failed to open/read PATH: ..." with the system's kind
/// (UnexpectedEof "failed to fill whole buffer" at an early end of file).
Result<VerifyStats> run_verification(TestSeries& series, InterruptFlag interrupt, bool styled);

/// What the pass asks of the system besides the test files: the cache flush's
/// calls and the terminal the progress bars are drawn on.
struct VerifySystem {
  CacheSystem cache = real_cache_system();
  ProgressTerminal progress = stderr_terminal();
};

/// The same, with the system given (tests pass silent calls and their own terminal).
Result<VerifyStats> run_verification(TestSeries& series, InterruptFlag interrupt, bool styled,
                                     const VerifySystem& system);

}  // namespace capsleuth
