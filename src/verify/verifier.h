#pragma once

#include <string>

#include "core/error.h"
#include "core/profile.h"
#include "core/verify_stats.h"
#include "core/write_outcome.h"
#include "device/cache.h"
#include "device/series.h"
#include "ui/interrupt.h"
#include "ui/progress.h"
#include "ui/style.h"

namespace capsleuth {

/// The read-back pass: drops the page cache, reads every block of every test
/// file of the series (the ones this run wrote, else those on the drive) and
/// classifies the result. Fails with NotFound "No test files found to verify",
/// Interrupted "Verification interrupted", NotConnected when the drive is
/// gone, or "Failed to open/read PATH: ..." with the system's kind
/// (UnexpectedEof "failed to fill whole buffer" at an early end of file).
/// How the read-back is to run.
struct VerifyOptions {
  OutputStyle style{};
  InterruptFlag interrupt{};
  /// What this run's write phase did; none for a verify-only run.
  const WriteOutcome* written = nullptr;
};

/// `profile` gets how fast the pass read, stretch by stretch, as far as it got.
Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, PhaseProfile& profile);

/// What the pass asks of the system besides the test files: the cache flush's
/// calls and the terminal the progress bars are drawn on.
struct VerifySystem {
  CacheSystem cache = real_cache_system();
  ProgressTerminal progress = stderr_terminal();
};

/// The same, with the system given (tests pass silent calls and their own terminal).
Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, PhaseProfile& profile,
                                     const VerifySystem& system);

}  // namespace capsleuth
