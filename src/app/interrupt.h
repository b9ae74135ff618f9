#pragma once

#include <csignal>
#include <string>

#include "core/error.h"
#include "core/stop.h"

namespace capsleuth {

/// The signals that stop a run in order: Ctrl-C, a termination request and a
/// closed terminal.
inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

/// A second stop signal at least this long after the first ends the process at once.
inline constexpr int FORCED_EXIT_AFTER_SECONDS = 3;

/// The exit status of that forced end.
inline constexpr int FORCED_EXIT_STATUS = 130;

/// Routes SIGINT, SIGTERM and SIGHUP (with SA_RESTART) to a thread that sets
/// `flag` and prints "\nInterrupt signal received, stopping...\n" each time;
/// a signal that arrives FORCED_EXIT_AFTER_SECONDS or more after the first
/// (both taken at their arrival) prints the forced-exit note and ends the
/// process with FORCED_EXIT_STATUS. The calling thread, and every thread it
/// starts later, blocks the three signals; the interrupt thread unblocks the
/// routed ones, also when the parent started the process with them blocked.
/// A signal that was ignored when the process started stays ignored (the
/// convention for background jobs). Fails, changing nothing, when one of them
/// already has a handler, or when the actions or the thread cannot be set up.
Result<void> install_interrupt_handler(StopFlag flag);

/// The line printed before a forced exit: which test files may remain.
void set_forced_exit_note(std::string note);

/// From now on a stop signal still sets the flag (and a late second one still
/// ends the process) but prints nothing: the run's last line has come.
void close_interrupt_messages();

}  // namespace capsleuth
