#pragma once

#include <atomic>
#include <memory>

namespace capsleuth {

/// Set once when the run is to stop, never reset: by the first stop signal
/// (Ctrl-C, SIGTERM, SIGHUP), or by the console once standard output was
/// closed under the program (nobody reads the rest of the run). Read by the
/// phases as they go. Shared by reference counting.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// A new flag, not set.
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

/// True once `flag` is set; never for no flag.
inline bool stop_requested(const StopFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

}  // namespace capsleuth
