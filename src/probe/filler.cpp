/*
 * Chooses where filler goes and writes it there to displace cached sectors. push_out_cache()
 * streams through a zone, keeping its place in zone.next between calls, while
 * push_out_cache_around() threads the gaps between sample positions in each whole period of the
 * modulus.
 */
#include "probe/filler.h"

#include <algorithm>

namespace capsleuth {

FillerZone filler_zone(std::uint64_t real_end, std::uint64_t lost_first, std::uint64_t device_sectors,
                       std::uint64_t sectors) {
  if (real_end >= sectors) return {0, real_end, 0};
  if (lost_first < device_sectors && device_sectors - lost_first >= sectors)
    return {lost_first, device_sectors, lost_first};
  return {0, device_sectors, 0};
}

bool push_out_cache(ProbeIo& io, FillerZone& zone, std::uint64_t sectors) {
  // In an empty zone n would stay 0 and the loop would never end.
  if (zone.end <= zone.first) return true;
  while (sectors > 0) {
    if (zone.next < zone.first || zone.next >= zone.end) zone.next = zone.first;
    const std::uint64_t n = std::min(sectors, zone.end - zone.next);
    if (!write_range(io, zone.next, n)) return false;
    zone.next += n;
    sectors -= n;
  }
  return flush_device(io);
}

bool push_out_cache_around(ProbeIo& io, std::uint64_t modulus, std::span<const std::uint64_t> residues,
                           std::uint64_t sectors) {
  for (std::uint64_t base = modulus; sectors > 0 && base + modulus <= io.sectors; base += modulus) {
    std::uint64_t gap = 0;
    // With modulus 10 and residues 3 and 7, the first period writes 10-12, 14-16 and 18-19; the
    // extra pass covers the gap after the last residue.
    for (std::size_t i = 0; i <= residues.size() && sectors > 0; ++i) {
      const std::uint64_t gap_end = i < residues.size() ? residues[i] : modulus;
      const std::uint64_t n = std::min(sectors, gap_end > gap ? gap_end - gap : 0);
      if (n > 0 && !write_range(io, base + gap, n)) return false;
      sectors -= n;
      gap = gap_end + 1;
    }
  }
  return flush_device(io);
}

}  // namespace capsleuth
