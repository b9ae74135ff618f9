#pragma once

#include <string>

#include "core/error.h"
#include "core/profile.h"
#include "core/stop.h"
#include "core/verify_stats.h"
#include "core/write_outcome.h"
#include "device/cache.h"
#include "device/series.h"
#include "verify/verify_events.h"

namespace capsleuth {

/// How the read-back is to run.
struct VerifyOptions {
  StopFlag stop{};  // polled between blocks
  /// What this run's write phase did; none for a verify-only run.
  const WriteOutcome* written = nullptr;
};

/// The read-back pass: drops the page cache, reads every block of every test
/// file of the series (the ones this run wrote, else those on the drive) and
/// classifies the result, reporting to `events` as it goes. Fails with
/// NotFound "No test files found to verify", Interrupted "Verification
/// interrupted", NotConnected when the drive is gone, AlreadyExists when a
/// test file was replaced by another file (replaced_file), InvalidData when
/// files the run did not write hold no block of this tool's (a user's file at
/// a test file's name), or "Failed to open/read PATH: ..." with the system's
/// kind (UnexpectedEof "failed to fill whole buffer" at an early end of file).
/// `profile` gets how fast the pass read, stretch by stretch, as far as it got.
Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, VerifyEvents& events,
                                     PhaseProfile& profile);

/// What the pass asks of the system besides the test files: the cache flush's calls.
struct VerifySystem {
  CacheSystem cache = real_cache_system();
};

/// The same, with the system given (tests pass silent calls).
Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, VerifyEvents& events,
                                     PhaseProfile& profile, const VerifySystem& system);

}  // namespace capsleuth
