#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/block.h"
#include "core/error.h"
#include "core/stop.h"
#include "core/units.h"
#include "core/write_outcome.h"
#include "device/os.h"
#include "device/series.h"
#include "write/write_events.h"

namespace capsleuth {

/// One write a batch: 16 blocks.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 16 * BLOCK_SIZE;
/// Free space below this at a space check gives the very-low-space warning.
inline constexpr std::uint64_t LOW_SPACE_WARN_BYTES = 100 * BLOCK_SIZE;
/// Least time between two free-space checks while a file is written.
inline constexpr std::chrono::seconds SPACE_CHECK_INTERVAL{10};
/// Least time between two progress lines between files.
inline constexpr std::chrono::seconds PROGRESS_CHECK_INTERVAL{30};
/// A drive that refuses to take data (disk full, or files skipped with
/// --force) short of the plan, or of the free space it reported at the start
/// when the plan was larger, is taken to have lost what it refused when that
/// is more than 32 MiB and more than 1/50 (2 %) of it. A genuine drive filled
/// to the free space it reported stays within both.
inline constexpr std::uint64_t REFUSAL_TOLERANCE_BYTES = 32 * MIB;
inline constexpr std::uint64_t REFUSAL_TOLERANCE_SHARE = 50;
/// When the drive is full, the space its file system uses beyond what it
/// used at the start and the run's own data is what other programs took,
/// once that is more than 4 MiB and more than 1/64 of the run's data: less
/// is the file system's own bookkeeping.
inline constexpr std::uint64_t OTHER_WRITERS_SLACK_BYTES = 4 * MIB;
inline constexpr std::uint64_t OTHER_WRITERS_SLACK_SHARE = 64;

/// How the write phase is to run.
struct WriteOptions {
  std::uint64_t size = 0;  // bytes to write; 0 fills the drive (MAX)
  bool force = false;      // go past the free space, and on past files that fail
  bool quick = false;      // stop at the first loss a sample proves
  double safety_margin = 0;
  StopFlag stop{};  // polled between batches and files
};

/// The write phase: removes the test files an earlier run left in the series,
/// plans the run, makes the directory, writes the numbered test files (noted
/// in `series`), reads back samples of what stands written after every file
/// and every SAMPLE_INTERVAL (reporting the first proven loss once; with
/// `quick` stopping there), and ends on the summary; all of it is reported to
/// `events`. What it did, as far as it got,
/// is in `result` (a full device or Ctrl-C still end in success). Fails when
/// planning fails, when a name holds something that is not a test file, when
/// the drive is gone, or when a file cannot be created or written and `force`
/// is not set.
Result<void> run_write_phase(TestSeries& series, const WriteOptions& options, WriteEvents& events,
                             WriteOutcome& result);

/// The same with the system services and the planned file size given (a
/// multiple of BLOCK_SIZE; FILE_SPLIT_SIZE in a real run), for tests.
Result<void> write_test_files(TestSeries& series, const WriteOptions& options, WriteEvents& events,
                              WriteOutcome& result, const WriteOs& os, std::uint64_t split_size);

}  // namespace capsleuth
