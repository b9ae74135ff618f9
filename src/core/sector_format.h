#pragma once
// The test sector the device probe writes: one a sector, 512 or 4096 bytes,
// every one naming the run and its own sector number:
//
//   offset  size        field
//   0       8           SECTOR_MAGIC, little-endian
//   8       8           the sector number, little-endian
//   16      16          the run identifier
//   32      size - 32   body: 64-bit words, little-endian, drawn from a
//                       generator seeded with XXH3-64(run id, seed = number)
//
// The body follows from the run and the number, so a sector of another run,
// one left at another position or one torn in half never passes for a good one.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/block.h"

namespace capsleuth {

/// Opens every test sector; no blank or small value.
inline constexpr std::uint64_t SECTOR_MAGIC = 0x9E4F'27C1'5AB3'6D08ULL;

/// Bytes before the body: magic, number, run identifier.
inline constexpr std::size_t SECTOR_HEADER_SIZE = 32;
/// The smallest sector a test sector fits: the header and one body word.
inline constexpr std::size_t MIN_TEST_SECTOR_SIZE = SECTOR_HEADER_SIZE + 8;

/// What a sector read back holds, judged against what was written there.
enum class SectorState : std::uint8_t {
  Good,         // this run's test sector of the expected number
  OtherSector,  // this run's test sector of another number: two addresses share the flash
  Zeros,        // every byte zero
  Foreign,      // anything else: garbage, stale data, another run's sector, the user's data
};

struct SectorClass {
  SectorState state = SectorState::Foreign;
  std::uint64_t number = 0;  // the number it carries, for Good and OtherSector
  friend bool operator==(const SectorClass&, const SectorClass&) = default;
};

/// Builds test sector `number` of run `run` in `out` (any size from
/// MIN_TEST_SECTOR_SIZE, a multiple of 8). The same inputs give the same bytes.
void make_test_sector(const RunId& run, std::uint64_t number, std::span<std::byte> out);

/// Judges the sector `bytes` read back where test sector `expected` of `run` was written.
SectorClass classify_sector(const RunId& run, std::uint64_t expected, std::span<const std::byte> bytes);

/// Whether `bytes` is one of the test sectors of `run` (of any number).
bool is_test_sector(const RunId& run, std::span<const std::byte> bytes);

}  // namespace capsleuth
