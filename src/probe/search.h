#pragma once
// The arithmetic of the search: where to sample, what a reading proves
// about the boundary, which moduli a set of collisions allows.

#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "probe/sector_io.h"

namespace capsleuth {

/// Up to `count` distinct positions in [first, end), one drawn at random in
/// each of `count` equal cells (all of them when the range is smaller), ascending.
std::vector<std::uint64_t> spread_positions(std::uint64_t first, std::uint64_t end, std::uint64_t count,
                                            std::mt19937_64& rng);

/// What a reading at `sector` proves lost, if anything: the sector itself,
/// or for a sector of another number the higher of the two (the lower one
/// may be real and merely overwritten through the higher).
std::optional<std::uint64_t> proven_lost(std::uint64_t sector, const Reading& reading);

/// The sectors below `lo` are known to keep their data and sector `hi` is
/// known lost: the real capacity lies in [lo, hi].
struct Bounds {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

/// The bounds after the readings: lo rises past the highest good reading
/// below hi, and hi falls to the lowest position proven lost above it (a
/// loss below a good reading is a failing sector, not the capacity).
Bounds narrow(Bounds bounds, std::span<const std::pair<std::uint64_t, Reading>> readings);

/// Every divisor of n (n > 0), ascending.
std::vector<std::uint64_t> divisors(std::uint64_t n);

}  // namespace capsleuth
