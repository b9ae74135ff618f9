/*
 * An empty definition: it takes both arguments and prints nothing.
 */
#include "analysis/report.h"

namespace capsleuth {

void analyze_and_report(VerifyStats, OutputStyle) {}

}  // namespace capsleuth
