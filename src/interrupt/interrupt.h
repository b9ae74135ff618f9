#pragma once

#include <atomic>
#include <memory>

#include "common/error.h"

namespace capsleuth {

/// Set once by the interrupt thread at the first Ctrl-C, never reset; read by
/// the write phase and the verifier. Shared by reference counting.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

/// A new flag, false.
InterruptFlag make_interrupt_flag();

/// True once Ctrl-C was pressed.
inline bool interrupted(const InterruptFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

/// Routes SIGINT (with SA_RESTART) to a thread that sets `flag` and prints
/// "\nInterrupt signal received, stopping...\n" each time. Fails, putting the
/// previous action back, when SIGINT's action was not the default one (an
/// ignored signal included), or when the action or thread cannot be set up.
Result<void> install_interrupt_handler(InterruptFlag flag);

}  // namespace capsleuth
