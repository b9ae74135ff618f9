#include "driver.h"

namespace capsleuth {

int run(int, const char* const*, const Phases&) { return 1; }

}  // namespace capsleuth
