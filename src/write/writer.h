#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "console/style.h"
#include "interrupt/interrupt.h"

namespace capsleuth {

/// The write phase: plans the run, writes the numbered test files, prints the
/// summary. Returns the bytes that stand in the test files left behind (a full
/// device or Ctrl-C still end in success); fails when planning fails, or when
/// a file cannot be created or written and `force` is not set.
Result<std::uint64_t> run_write_phase(const std::string& file_path, std::uint64_t size, InterruptFlag interrupt,
                                      bool force, double safety_margin, OutputStyle style);

}  // namespace capsleuth
