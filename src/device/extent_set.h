#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "device/sector_device.h"

namespace capsleuth {

/// A set of byte ranges of a device, held as disjoint, non-touching
/// intervals: ranges that meet or overlap are merged, so a run that saves
/// many neighbouring pieces keeps one entry for them (a node of the map,
/// some 64 bytes with the allocator's share, for each separate piece).
class ExtentSet {
 public:
  /// Adds [offset, offset + length); nothing for an empty range.
  void add(Extent extent);
  /// The parts of `extent` that the set does not hold, in order.
  std::vector<Extent> missing(Extent extent) const;
  /// True when some byte of `extent` is in the set.
  bool overlaps(Extent extent) const;
  /// The first byte of `extent` that is in the set, if any (else extent's end).
  std::uint64_t first_overlap(Extent extent) const;
  /// The intervals, in order.
  std::vector<Extent> list() const;
  /// Bytes in the set, and separate intervals.
  std::uint64_t bytes() const { return bytes_; }
  std::size_t intervals() const { return ends_.size(); }

 private:
  std::map<std::uint64_t, std::uint64_t> ends_;  // start -> end (exclusive)
  std::uint64_t bytes_ = 0;
};

}  // namespace capsleuth
