#pragma once

#include "console/style.h"
#include "verify/verify_stats.h"

namespace capsleuth {

/// Prints the fraud analysis report of a completed pass on stdout.
void analyze_and_report(VerifyStats stats, OutputStyle style);

}  // namespace capsleuth
