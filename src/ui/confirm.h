#pragma once

#include <string>

namespace capsleuth {

/// Asks `question` on standard output and reads one line from the terminal:
/// "yes" or "y", in any case, confirms. False off a terminal or at its end.
bool confirm_on_terminal(const std::string& question);

}  // namespace capsleuth
