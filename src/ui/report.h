#pragma once

#include "core/verify_stats.h"
#include "ui/style.h"

namespace capsleuth {

/// Prints the fraud analysis report of a completed pass on stdout.
void print_report(VerifyStats stats, OutputStyle style);

}  // namespace capsleuth
