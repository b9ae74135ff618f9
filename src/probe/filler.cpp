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

}  // namespace capsleuth
