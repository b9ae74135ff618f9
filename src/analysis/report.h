#pragma once

#include "analysis/verify_stats.h"
#include "console/style.h"

namespace capsleuth {

/// Prints the fraud analysis report of a completed pass on stdout.
void analyze_and_report(VerifyStats stats, OutputStyle style);

}  // namespace capsleuth
