#pragma once
// Pushing the drive's own write cache out between writing samples and
// reading them back: filler test sectors, written in one stream to a zone
// the samples are not in. Every filler sector is a test sector of its own
// number, so where the zone is real it rewrites what any sample there holds
// with the same bytes, and where it is not real it can only add proof of loss.

#include <cstdint>
#include <span>

#include "probe/sector_io.h"

namespace capsleuth {

/// The survey's first step of filler.
inline constexpr std::uint64_t FIRST_FILLER_BYTES = 1 * MIB;

/// Where filler goes: [first, end), from `next` on, starting over at `first` at the end.
struct FillerZone {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t next = 0;
};

/// A zone for `sectors` of filler: [0, real_end) when that holds them (known
/// real), else [lost_first, end_of_device), else the whole device.
FillerZone filler_zone(std::uint64_t real_end, std::uint64_t lost_first, std::uint64_t device_sectors,
                       std::uint64_t sectors);

/// Writes `sectors` of filler at the zone's next position. False when the run is halted.
bool push_out_cache(ProbeIo& io, FillerZone& zone, std::uint64_t sectors);

/// For a drive that wraps at `modulus` sectors: writes `sectors` of filler
/// at positions at or past the modulus that land on none of `residues`
/// (ascending, below the modulus), so it leaves the samples' flash alone
/// however small the modulus. False when the run is halted.
bool push_out_cache_around(ProbeIo& io, std::uint64_t modulus, std::span<const std::uint64_t> residues,
                           std::uint64_t sectors);

}  // namespace capsleuth
