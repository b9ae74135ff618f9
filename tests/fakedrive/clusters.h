#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace fakedrive {

/// A run of consecutive clusters on the drive.
struct Extent {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

/// The free clusters of the drive, handed out lowest address first, so that
/// files written one after another on an empty drive lie one after another,
/// as a FAT file system places them.
struct ClusterPool {
  std::map<std::uint64_t, std::uint64_t> free_runs;  // first cluster -> count
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

/// A pool in which all `clusters` clusters are free.
ClusterPool make_pool(std::uint64_t clusters);

/// Takes up to `wanted` clusters, lowest first; fewer (or none) when the
/// drive is full.
std::vector<Extent> take_clusters(ClusterPool& pool, std::uint64_t wanted);

/// Returns clusters to the pool, merging neighbouring free runs.
void give_back(ClusterPool& pool, std::span<const Extent> extents);

/// The clusters of one file, in file order.
struct ClusterChain {
  struct Run {
    std::uint64_t file_first;    // index of the run's first cluster in the file
    std::uint64_t device_first;  // its cluster on the drive
    std::uint64_t count;
  };
  std::vector<Run> runs;
  std::uint64_t count = 0;
};

/// Appends clusters to the end of the file, joining runs that touch.
void append_clusters(ClusterChain& chain, std::span<const Extent> extents);

/// Keeps the first `keep` clusters of the file and returns the rest.
std::vector<Extent> cut_clusters(ClusterChain& chain, std::uint64_t keep);

/// Where file cluster `index` (< chain.count) lies: its drive cluster, and how
/// many clusters from it on are consecutive on the drive.
Extent locate_cluster(const ClusterChain& chain, std::uint64_t index);

}  // namespace fakedrive
