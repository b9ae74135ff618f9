/*
 * Accepts safety margins from 1 to 100 inclusive; NaN compares false, so it is refused.
 */
#include "cli/args.h"

#include <cmath>

namespace capsleuth {

bool safety_margin_valid(double margin) { return margin >= 1.0 && margin <= 100.0; }

std::variant<Args, ParseExit> parse_args(int, const char* const*) { return Args{}; }

}  // namespace capsleuth
