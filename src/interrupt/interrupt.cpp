#include "interrupt/interrupt.h"

namespace capsleuth {

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

Result<void> install_interrupt_handler(InterruptFlag) {
  return fail(make_error(ErrorKind::Unsupported, "not built yet"));
}

}  // namespace capsleuth
