#pragma once
// Samples of the data already written, read back while the write phase goes
// on: a fake drive loses data as soon as more than its real capacity has been
// written, long before the whole claimed capacity is filled.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/units.h"
#include "device/series.h"

namespace capsleuth {

/// A round of samples at least every this many bytes of a file in progress.
inline constexpr std::uint64_t SAMPLE_INTERVAL = 256 * MIB;

/// Blocks spread over everything written, in each round.
inline constexpr std::uint64_t SAMPLE_SPREAD = 32;

/// A round reads at most this share of the data written since the last one.
inline constexpr std::uint64_t SAMPLE_COST_SHARE = 100;

/// The written part of one test file: its number, its first block number and
/// the blocks of it that stand on the device.
struct WrittenFile {
  std::uint64_t index = 0;
  std::uint64_t first_number = 0;
  std::uint64_t blocks = 0;
};

/// One block to read back: which file, which block of it, the number it must carry.
struct SampleBlock {
  std::uint64_t file = 0;  // index into the WrittenFile list
  std::uint64_t block = 0;
  std::uint64_t number = 0;
  friend bool operator==(const SampleBlock&, const SampleBlock&) = default;
};

/// The blocks of round `round`, at most `budget` of them (at least two), in
/// this order: the run's first block, the newest block, the first block of
/// each earlier file (taken in turn from round to round when they do not all
/// fit), then SAMPLE_SPREAD blocks evenly spread over all written blocks,
/// shifted by `shift` (a random value) each round. No block twice.
std::vector<SampleBlock> sample_blocks(const std::vector<WrittenFile>& files, std::uint64_t budget,
                                       std::uint64_t round, std::uint64_t shift);

/// The budget of a round after `bytes` were written since the last one.
inline std::uint64_t sample_budget(std::uint64_t bytes) { return bytes / SAMPLE_COST_SHARE / BLOCK_SIZE; }

/// Reads the blocks back past the page cache and classifies them: the file
/// system is synced first (each file was), and the reads use O_DIRECT, or,
/// where the file system does not take it, a plain read after the whole
/// file's cached pages were dropped.
/// Returns the first block that is not the intact block written there, or
/// nullopt when all are. A block that cannot be read at all is not proof:
/// the full verification judges it.
std::optional<SampleBlock> first_loss(const TestSeries& series, const std::vector<WrittenFile>& files,
                                      const std::vector<SampleBlock>& blocks, std::uint64_t total_blocks);

/// Reads one sample block into `out` (4 KiB aligned); false when it cannot be read.
using SampleRead = std::function<bool(const SampleBlock& sample, std::span<std::byte, BLOCK_SIZE> out)>;

/// The judgement of first_loss on blocks of `run` that `read` gives: the
/// samples are read file by file (files 0 to `file_count` - 1, each file's
/// in the order of `blocks`), and the first that is not the intact block
/// written there is returned; an unreadable one is passed over.
std::optional<SampleBlock> first_loss(const RunId& run, std::uint64_t file_count,
                                      const std::vector<SampleBlock>& blocks, std::uint64_t total_blocks,
                                      const SampleRead& read);

}  // namespace capsleuth
