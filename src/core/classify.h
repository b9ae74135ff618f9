#pragma once
// What a block read back from the drive turned out to be. The one place that
// judges a block, for the full read-back and for samples taken while writing.

#include <cstdint>
#include <optional>
#include <span>

#include "core/block.h"

namespace capsleuth {

/// The classes of a block read back, as far as the block alone tells.
/// (Whether an intact block repeats one read before, and whether a read
/// failed, is for the reader to know.)
enum class BlockClass : std::uint8_t {
  Intact,     // every byte as written, of a number the run wrote
  Corrupted,  // the run's block, but some bytes changed
  Blank,      // all zeros or all 0xFF: flash that was never written
  Foreign,    // anything else: another run's block, a number never written, garbage
  // The run's data, but not on a block boundary: a block written elsewhere
  // that came back shifted by whole sectors, as a flash whose size is no
  // multiple of the block size returns what wrapped around it.
  Shifted,
};

/// What a reader expects of a block.
struct BlockExpectation {
  /// The run whose blocks are read; absent for old-format files, whose
  /// blocks can only be checked by their header.
  std::optional<RunId> run;
  /// The run wrote the numbers below this.
  std::uint64_t total_blocks = 0;
  /// The number that belongs at this read position (files are read in order).
  std::uint64_t position = 0;
};

struct BlockReading {
  BlockClass kind = BlockClass::Foreign;
  /// The number in the header (Intact, Shifted: the block whose header lies
  /// inside); for Corrupted, the number the block was most likely written as.
  std::uint64_t number = 0;
  /// Corrupted only: how many bits differ from that block as written.
  std::uint64_t changed_bits = 0;
};

/// Corrupted blocks with fewer changed bits than this are "slightly changed".
inline constexpr std::uint64_t SLIGHT_CHANGE_BITS = 8;

/// Classifies one block read back.
BlockReading classify_block(std::span<const std::byte, BLOCK_SIZE> block, const BlockExpectation& expected);

/// The run of a verifiable block that passes its own check; nullopt for any
/// other block. Tells which run a set of files on the drive belongs to.
std::optional<RunId> run_of_block(std::span<const std::byte, BLOCK_SIZE> block);

/// True for a block of all zero or all 0xFF bytes.
bool is_blank(std::span<const std::byte, BLOCK_SIZE> block);

}  // namespace capsleuth
