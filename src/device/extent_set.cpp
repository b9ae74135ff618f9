/*
 * Keeps byte ranges in a map from start to exclusive end, whose entries neither overlap nor touch.
 * Adding a range absorbs the entries it meets. Lookups rely on that: only the entry just before an
 * offset can reach over it, so they take one step back from upper_bound. The end of a range,
 * offset plus length, must fit in 64 bits.
 */
#include "device/extent_set.h"

#include <algorithm>

namespace capsleuth {

void ExtentSet::add(Extent extent) {
  if (extent.length == 0) return;
  std::uint64_t start = extent.offset;
  std::uint64_t end = extent.offset + extent.length;
  // The first interval that could meet [start, end): the last one starting at
  // or before `start`, when it reaches it.
  auto it = ends_.upper_bound(start);
  if (it != ends_.begin() && std::prev(it)->second >= start) --it;
  while (it != ends_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    // Absorbed entries leave the count before the merged one is added. With [0, 10) and [20, 30)
    // held, adding [5, 20) gives [0, 30) and 20 - 10 - 10 + 30 = 30 bytes.
    bytes_ -= it->second - it->first;
    it = ends_.erase(it);
  }
  ends_.emplace_hint(it, start, end);
  bytes_ += end - start;
}

std::vector<Extent> ExtentSet::missing(Extent extent) const {
  std::vector<Extent> gaps;
  std::uint64_t at = extent.offset;
  const std::uint64_t end = extent.offset + extent.length;
  auto it = ends_.upper_bound(at);
  // An entry that ends exactly at the offset holds no byte of the range, hence ">" here where
  // add() uses ">=" to merge neighbours.
  if (it != ends_.begin() && std::prev(it)->second > at) --it;
  for (; it != ends_.end() && it->first < end && at < end; ++it) {
    // With [0, 10) and [20, 30) held, asking for [5, 25) moves on to 10, reports 10 bytes from 10,
    // then passes the end.
    if (it->first > at) gaps.push_back({at, it->first - at});
    at = std::max(at, it->second);
  }
  if (at < end) gaps.push_back({at, end - at});
  return gaps;
}

std::uint64_t ExtentSet::first_overlap(Extent extent) const {
  const std::uint64_t end = extent.offset + extent.length;
  auto it = ends_.upper_bound(extent.offset);
  if (it != ends_.begin() && std::prev(it)->second > extent.offset) return extent.offset;
  if (it != ends_.end() && it->first < end) return it->first;
  return end;
}

bool ExtentSet::overlaps(Extent extent) const {
  return extent.length > 0 && first_overlap(extent) < extent.offset + extent.length;
}

std::vector<Extent> ExtentSet::list() const {
  std::vector<Extent> out;
  out.reserve(ends_.size());
  for (const auto& [start, end] : ends_) out.push_back({start, end - start});
  return out;
}

}  // namespace capsleuth
