#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "analysis/verify_stats.h"
#include "common/error.h"
#include "console/style.h"
#include "format/series.h"
#include "interrupt/interrupt.h"

namespace capsleuth {

/// The phases the driver runs, as callables so that tests can hand it doubles.
struct Phases {
  /// Finds the test files' directory for FILE_PATH and locks it for the run.
  std::function<Result<TestSeries>(const std::string& file_path)> open_series;
  std::function<Result<std::uint64_t>(TestSeries& series, std::uint64_t size, InterruptFlag interrupt,
                                      bool force, double safety_margin, OutputStyle style)>
      write;
  std::function<Result<VerifyStats>(const TestSeries& series, InterruptFlag interrupt, bool styled)> verify;
  std::function<void(VerifyStats stats, OutputStyle style)> report;
  std::function<Result<void>(TestSeries& series, bool styled)> cleanup;
  /// Installs the Ctrl-C handler.
  std::function<Result<void>(InterruptFlag flag)> install_interrupt;
};

/// The whole run, from the command line to the exit status (0, 1, 2 or 101).
int run(int argc, const char* const* argv, const Phases& phases);

}  // namespace capsleuth
