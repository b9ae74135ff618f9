/*
 * Keeps track of which clusters are free and which belong to a file. Clusters travel as extents,
 * from take_clusters into append_clusters and from cut_clusters into give_back; a caller that
 * drops such a result loses those clusters to both sides. Nothing here locks.
 */
#include "clusters.h"

#include <algorithm>
#include <iterator>

namespace fakedrive {

ClusterPool make_pool(std::uint64_t clusters) {
  ClusterPool pool;
  pool.total = clusters;
  pool.free = clusters;
  if (clusters > 0) pool.free_runs.emplace(0, clusters);
  return pool;
}

std::vector<Extent> take_clusters(ClusterPool& pool, std::uint64_t wanted) {
  std::vector<Extent> taken;
  while (wanted > 0 && !pool.free_runs.empty()) {
    auto it = pool.free_runs.begin();
    const std::uint64_t first = it->first;
    const std::uint64_t count = std::min(wanted, it->second);
    const std::uint64_t left = it->second - count;
    // The map is keyed by first cluster, so a run shortened from its front is erased and entered
    // anew: taking 4 from {0, 10} leaves {4, 6}.
    pool.free_runs.erase(it);
    if (left > 0) pool.free_runs.emplace(first + count, left);
    taken.push_back({first, count});
    pool.free -= count;
    wanted -= count;
  }
  return taken;
}

void give_back(ClusterPool& pool, std::span<const Extent> extents) {
  for (Extent e : extents) {
    if (e.count == 0) continue;
    pool.free += e.count;
    auto next = pool.free_runs.lower_bound(e.first);
    if (next != pool.free_runs.begin()) {
      // Erasing prev leaves next valid, so e can join the runs on both sides.
      auto prev = std::prev(next);
      if (prev->first + prev->second == e.first) {
        e.first = prev->first;
        e.count += prev->second;
        pool.free_runs.erase(prev);
      }
    }
    if (next != pool.free_runs.end() && e.first + e.count == next->first) {
      e.count += next->second;
      pool.free_runs.erase(next);
    }
    pool.free_runs.emplace(e.first, e.count);
  }
}

void append_clusters(ClusterChain& chain, std::span<const Extent> extents) {
  for (const Extent& e : extents) {
    if (e.count == 0) continue;
    if (!chain.runs.empty()) {
      auto& last = chain.runs.back();
      if (last.device_first + last.count == e.first) {
        last.count += e.count;
        chain.count += e.count;
        continue;
      }
    }
    // The chain length so far is the new run's file_first, which keeps runs sorted and gapless for
    // the search in locate_cluster.
    chain.runs.push_back({chain.count, e.first, e.count});
    chain.count += e.count;
  }
}

std::vector<Extent> cut_clusters(ClusterChain& chain, std::uint64_t keep) {
  std::vector<Extent> cut;
  while (!chain.runs.empty() && chain.count > keep) {
    auto& last = chain.runs.back();
    const std::uint64_t drop = std::min(last.count, chain.count - keep);
    // Cuts from the tail, so the extents come out last part of the file first.
    cut.push_back({last.device_first + last.count - drop, drop});
    last.count -= drop;
    chain.count -= drop;
    if (last.count == 0) chain.runs.pop_back();
  }
  return cut;
}

Extent locate_cluster(const ClusterChain& chain, std::uint64_t index) {
  // Finds the first run that starts beyond index; the one before it holds index. The first run
  // starts at 0, so an index below chain.count has one.
  auto it = std::upper_bound(chain.runs.begin(), chain.runs.end(), index,
                             [](std::uint64_t i, const ClusterChain::Run& r) { return i < r.file_first; });
  const auto& run = *std::prev(it);
  const std::uint64_t into = index - run.file_first;
  return {run.device_first + into, run.count - into};
}

}  // namespace fakedrive
