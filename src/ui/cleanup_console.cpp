/*
 * Reports a cleanup on the console: a heading at the start, then a summary and whatever could not
 * be removed.
 */
#include "ui/cleanup_console.h"

#include <string>

#include "core/text.h"
#include "ui/message.h"

namespace capsleuth {

void ConsoleCleanupEvents::cleanup_started() {
  say(style_, {.lead = "\n", .label = "Cleaning up test files...", .look = DIMMED}, "\n");
}

// With nothing removed but failures present, neither summary line is printed: saying that no files
// were found could be wrong, and the failures follow anyway.
void ConsoleCleanupEvents::cleanup_done(const RemovalReport& removal) {
  if (removal.removed > 0) {
    say(style_, {.mark = Tag::Ok}, " {} file(s) deleted\n", removal.removed);
  } else if (removal.failures.empty()) {
    say(style_, {.label = "No test files found to delete", .look = DIMMED}, "\n");
  }
  say_removal_remains(style_, removal);
}

void say_removal_remains(const OutputStyle& style, const RemovalReport& removal) {
  for (const std::string& path : removal.left_alone)
    say(style, {.mark = Tag::Warn}, " Left alone (not a test file): {}\n", printable(path));
  for (const std::string& failure : removal.failures) err(failure + "\n");
}

}  // namespace capsleuth
