#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace capsleuth {

// Each runs argv[0], found through PATH (or at that path when it holds a
// slash), without a shell, with stdin on /dev/null, and waits for it; stderr
// goes to /dev/null unless collected. The child starts with no signal
// blocked, whatever the calling thread blocks (the stop signals, for the
// interrupt thread), and with SIGPIPE at its default (this process ignores
// it); a signal ignored since this process started stays ignored, as its
// parent asked. None runs anything for an empty argv or an argument holding
// a NUL byte (it would arrive cut short).

/// Returns the program's stdout when it exits with status 0; nullopt when it
/// cannot be started, is killed or exits with another status.
std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv);

/// Discards the program's stdout too. True when it exits with status 0.
bool run_quietly(const std::vector<std::string>& argv);

/// How a program that started ended, and what it wrote to stderr.
struct ProgramExit {
  int status = 0;  // its exit status; -1 when a signal killed it
  int signal = 0;  // the signal that killed it; 0 when it exited
  std::string stderr_text;
  bool succeeded() const { return signal == 0 && status == 0; }
};

/// Runs the program with stdout on /dev/null, its stderr kept in a memory file (a daemon it leaves behind
/// with that stderr open keeps nobody waiting). Fails only when it cannot start: NotFound with the errno when
/// there is no such program, InvalidInput for an empty argv or a NUL byte; any ending is a ProgramExit.
Result<ProgramExit> run_collecting_stderr(const std::vector<std::string>& argv);

/// The last line of a program's output that holds more than blanks, without
/// its surrounding blanks; empty when there is none.
std::string_view last_line(std::string_view output);

}  // namespace capsleuth
