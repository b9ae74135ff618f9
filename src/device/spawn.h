#pragma once

#include <optional>
#include <string>
#include <vector>

namespace capsleuth {

/// Runs argv[0], found through PATH, without a shell: stdin is /dev/null,
/// stderr is discarded. Returns its stdout when it exits with status 0;
/// nullopt when it cannot be started (also for an argument holding a NUL
/// byte), is killed or exits with another status.
std::optional<std::string> run_collecting_stdout(const std::vector<std::string>& argv);

}  // namespace capsleuth
