/*
 * Asks for a typed confirmation, taking everything except yes or y, in either case, as a no.
 */
#include "ui/confirm.h"

#include <unistd.h>

#include <cstdio>

#include "ui/style.h"

namespace capsleuth {

bool confirm_on_terminal(const std::string& question) {
  // Piped or redirected input cannot confirm; the question is not even printed.
  if (!::isatty(STDIN_FILENO)) return false;
  out(question);
  char line[64] = {};
  if (!std::fgets(line, sizeof line, stdin)) return false;
  std::string answer(line);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
    answer.pop_back();
  for (char& c : answer) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return answer == "yes" || answer == "y";
}

}  // namespace capsleuth
