#include "probe/search.h"

#include <algorithm>

namespace capsleuth {

std::vector<std::uint64_t> spread_positions(std::uint64_t first, std::uint64_t end, std::uint64_t count,
                                            std::mt19937_64& rng) {
  std::vector<std::uint64_t> positions;
  if (end <= first || count == 0) return positions;
  const std::uint64_t length = end - first;
  if (length <= count) {
    for (std::uint64_t p = first; p < end; ++p) positions.push_back(p);
    return positions;
  }
  positions.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Cell i is [first + length * i / count, first + length * (i + 1) / count).
    const auto edge = [&](std::uint64_t k) {
      return first + (length / count) * k + (length % count) * k / count;
    };
    const std::uint64_t a = edge(i), b = edge(i + 1);
    positions.push_back(a + rng() % (b - a));
  }
  return positions;
}

std::optional<std::uint64_t> proven_lost(std::uint64_t sector, const Reading& reading) {
  if (reading.readable && reading.sector.state == SectorState::Good) return std::nullopt;
  if (reading.readable && reading.sector.state == SectorState::OtherSector)
    return std::max(sector, reading.sector.number);
  return sector;
}

Bounds narrow(Bounds bounds, std::span<const std::pair<std::uint64_t, Reading>> readings) {
  // Another of this run's sectors is proof of a capacity loss wherever it
  // shows: failing flash does not make one up.
  for (const auto& [sector, reading] : readings)
    if (reading.readable && reading.sector.state == SectorState::OtherSector)
      bounds.hi = std::min(bounds.hi, std::max(sector, reading.sector.number));
  // The highest good reading below hi: a loss under it is a sector that
  // failed in place, not the capacity, which ends where every later sample is lost.
  std::optional<std::uint64_t> good;
  for (const auto& [sector, reading] : readings)
    if (!proven_lost(sector, reading) && sector < bounds.hi) good = std::max(good.value_or(0), sector);
  for (const auto& [sector, reading] : readings)
    if (const auto lost = proven_lost(sector, reading); lost && (!good || *lost > *good))
      bounds.hi = std::min(bounds.hi, *lost);
  if (good) bounds.lo = std::max(bounds.lo, *good + 1);
  return bounds;
}

std::vector<std::uint64_t> divisors(std::uint64_t n) {
  std::vector<std::uint64_t> low, high;
  for (std::uint64_t d = 1; d * d <= n; ++d) {
    if (n % d != 0) continue;
    low.push_back(d);
    if (d != n / d) high.push_back(n / d);
  }
  low.insert(low.end(), high.rbegin(), high.rend());
  return low;
}

}  // namespace capsleuth
