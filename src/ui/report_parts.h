#pragma once
// The pieces every fraud report is made of: the banner and its closing rule,
// section headings, body lines and the verdict line.

#include <string>
#include <string_view>

#include "core/fraud_types.h"
#include "ui/message.h"
#include "ui/style.h"
#include "ui/tags.h"

namespace capsleuth {

/// The rule, "  FRAUD ANALYSIS REPORT" and the rule again.
void report_banner(const OutputStyle& style);

/// The rule that ends a report, after a blank line.
void report_end(const OutputStyle& style);

/// A section heading: the title alone, or the bold title and its tag's icon.
void report_heading(const OutputStyle& style, std::string_view title, Tag icon);

/// A body line: three blanks, then the mark, then the rest of the line.
void report_item(const OutputStyle& style, Mark mark, std::string_view rest);

/// The first line of the level or type section: the mark and the title in its look.
void report_verdict(const OutputStyle& style, Mark mark, std::string_view title, Look title_look);

/// "LEVEL - what it means", the level named as everywhere else.
std::string titled(FraudLevel level, std::string_view meaning);

}  // namespace capsleuth
