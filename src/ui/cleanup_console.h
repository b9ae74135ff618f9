#pragma once

#include "device/cleanup.h"
#include "device/series.h"
#include "ui/style.h"

namespace capsleuth {

/// The cleanup on the console, in the run's style.
class ConsoleCleanupEvents final : public CleanupEvents {
 public:
  explicit ConsoleCleanupEvents(OutputStyle style) : style_(style) {}
  const OutputStyle& style() const { return style_; }

  void cleanup_started() override;
  void cleanup_done(const RemovalReport& removal) override;

 private:
  OutputStyle style_;
};

/// What a removal could not take away: a line for each entry left alone on
/// stdout, each failure on stderr.
void say_removal_remains(const OutputStyle& style, const RemovalReport& removal);

}  // namespace capsleuth
