/*
 * Builds the fixed pieces of a fraud report by filling in the parts of one message each and
 * handing them to say() with the caller's style. The opening and closing rules come from one
 * helper, so they match within a report.
 */
#include "ui/report_parts.h"

namespace capsleuth {

namespace {

constexpr std::size_t SEPARATOR_WIDTH = 70;

// The styled form always draws "─"; the ASCII form follows --ascii-only.
std::string separator_of(const OutputStyle& style) {
  // The copy has styled off, so the rule's colour comes only from the callers' CYAN look.
  return ruler(OutputStyle{.styled = false, .ascii_only = !style.styled && style.ascii_only},
               SEPARATOR_WIDTH);
}

}  // namespace

void report_banner(const OutputStyle& style) {
  const std::string separator = separator_of(style);
  say(style, {.lead = "\n", .label = separator, .look = CYAN}, "\n");
  say(style, {.label = "  FRAUD ANALYSIS REPORT", .look = BOLD | WHITE}, "\n");
  say(style, {.label = separator, .look = CYAN}, "\n");
}

void report_end(const OutputStyle& style) {
  say(style, {.lead = "\n", .label = separator_of(style), .look = CYAN}, "\n");
}

void report_heading(const OutputStyle& style, std::string_view title, Tag icon) {
  say(style, {.lead = "\n", .label = title, .look = BOLD, .after = icon}, "\n");
}

void report_item(const OutputStyle& style, Mark mark, std::string_view rest) {
  // The text goes in as an argument to "{}", so braces inside it are printed, not read as a
  // format.
  say(style, {.lead = "   ", .mark = mark}, "{}", rest);
}

void report_verdict(const OutputStyle& style, Mark mark, std::string_view title, Look title_look) {
  say(style, {.lead = "   ", .mark = mark, .label = title, .look = title_look}, "\n");
}

std::string titled(FraudLevel level, std::string_view meaning) {
  return std::string(level_name(level)) + " - " + std::string(meaning);
}

}  // namespace capsleuth
