// Message templates are checked when the program is built. Compiled once per
// CASE: 0 must compile, every other case must be refused by the compiler.
#include "core/text.h"

void message() {
  using capsleuth::fmt;
#if CASE == 0
  (void)fmt("a {:.2f} b {} {{literal}}", 1.0, 2);
#elif CASE == 1
  (void)fmt("one placeholder, two arguments: {}", 1, 2);
#elif CASE == 2
  (void)fmt("two placeholders, one argument: {} {}", 1);
#elif CASE == 3
  (void)fmt("an unterminated brace {", 1);
#elif CASE == 4
  (void)fmt("a format part other than a precision: {:x}", 1);
#elif CASE == 5
  (void)fmt("a lone closing brace }", 1);
#elif CASE == 6
  (void)fmt("a precision without its type: {:.2}", 1.0);
#elif CASE == 7
  (void)fmt("decimals for an integer: {:.2f}", 1);
#elif CASE == 8
  (void)fmt("decimals for text: {:.2f}", "1.00");
#endif
}
