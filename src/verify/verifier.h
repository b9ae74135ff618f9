#pragma once

#include <string>

#include "common/error.h"
#include "console/progress_bar.h"
#include "interrupt/interrupt.h"
#include "verify/cache.h"
#include "verify/verify_stats.h"

namespace capsleuth {

/// The read-back pass: drops the page cache, reads every block of every test
/// file of `file_path` and classifies the result. Fails with NotFound "No test
/// files found to verify", Interrupted "Verification interrupted", UnexpectedEof
/// "failed to fill whole buffer", or the system's error.
Result<VerifyStats> run_verification(const std::string& file_path, InterruptFlag interrupt, bool styled);

/// What the pass asks of the system besides the test files: the cache flush's
/// calls and the terminal the progress bars are drawn on.
struct VerifySystem {
  CacheSystem cache = real_cache_system();
  ProgressTerminal progress = stderr_terminal();
};

/// The same, with the system given (tests pass silent calls and their own terminal).
Result<VerifyStats> run_verification(const std::string& file_path, InterruptFlag interrupt, bool styled,
                                     const VerifySystem& system);

}  // namespace capsleuth
