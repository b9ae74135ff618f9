#pragma once

#include <string>

#include "common/error.h"
#include "interrupt/interrupt.h"
#include "verify/cache.h"
#include "verify/verify_stats.h"

namespace capsleuth {

/// The read-back pass: drops the page cache, reads every block of every test
/// file of `file_path` and classifies the result. Fails with NotFound "No test
/// files found to verify", Interrupted "Verification interrupted", UnexpectedEof
/// "failed to fill whole buffer", or the system's error.
Result<VerifyStats> run_verification(const std::string& file_path, InterruptFlag interrupt, bool styled);

/// The same, with the cache flush's system calls given (tests pass silent ones).
Result<VerifyStats> run_verification(const std::string& file_path, InterruptFlag interrupt, bool styled,
                                     const CacheSystem& cache);

}  // namespace capsleuth
