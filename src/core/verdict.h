#pragma once
// The verdict on a finished read-back, from what it counted and what the
// write phase did.

#include <cstdint>
#include <optional>

#include "core/fraud.h"
#include "core/verify_stats.h"
#include "core/write_outcome.h"

namespace capsleuth {

/// Fills in the summary and the verdict of `stats`, whose counts the pass
/// made: `numbers` are the numbers it read back, `written` what this run's
/// write phase did (`this_run_wrote` false, and `written` empty, for a run
/// that verifies files found on the drive), `claimed` the drive's size.
void judge_read_back(VerifyStats& stats, const WrittenNumbers& numbers, const WriteOutcome& written,
                     bool this_run_wrote, std::optional<std::uint64_t> claimed);

}  // namespace capsleuth
