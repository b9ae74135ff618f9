#pragma once

#include <chrono>
#include <cstdint>

namespace capsleuth {

/// One test file as a phase takes it up, for a progress display: the file's
/// number and blocks, and where the whole phase stands.
struct FileInPhase {
  std::uint64_t number = 0;  // from 1
  std::uint64_t files = 0;   // of the phase, as far as it knows
  std::uint64_t blocks = 0;  // of this file
  std::uint64_t phase_bytes = 0;
  std::uint64_t bytes_before = 0;  // in the phase's files before this one
  std::chrono::steady_clock::time_point phase_start;
};

}  // namespace capsleuth
