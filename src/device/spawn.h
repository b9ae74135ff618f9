#pragma once

#include <optional>
#include <string>
#include <vector>

namespace capsleuth {

// Both run argv[0], found through PATH, without a shell, with stdin and
// stderr on /dev/null, and wait for it. The child starts with no signal
// blocked, whatever the calling thread blocks (the stop signals, for the
// interrupt thread), and with SIGPIPE at its default (this process ignores
// it); a signal ignored since this process started stays ignored, as its
// parent asked. Neither runs anything for an empty argv or an argument
// holding a NUL byte (it would arrive cut short).

/// Returns the program's stdout when it exits with status 0; nullopt when it
/// cannot be started, is killed or exits with another status.
std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv);

/// Discards the program's stdout too. True when it exits with status 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace capsleuth
