// What the simulated drive's write cache costs per request: writes and reads
// of 4 KiB and 1 MiB through caches of both kinds, hits and misses.
//
//   cmake --build build --target bench_fakedrive_cache && build/bench/bench_fakedrive_cache
#include <chrono>
#include <cstdio>
#include <vector>

#include "write_cache.h"

namespace {

using fakedrive::CacheKind;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Nanoseconds per call of `body(i)`, over `calls` calls.
template <typename Body>
double ns_per_call(std::uint64_t calls, Body body) {
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < calls; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

void measure(CacheKind kind, std::uint64_t cache_bytes, std::uint64_t request) {
  fakedrive::WriteCache c = fakedrive::make_write_cache(kind, cache_bytes);
  std::vector<std::byte> data(request, std::byte{1});
  const std::uint64_t calls = std::max<std::uint64_t>(64, 4 * 1024 * MiB / request / 16);
  const std::uint64_t span = 1024 * MiB;  // addresses written: 1 GiB, sequentially
  const double write =
      ns_per_call(calls, [&](std::uint64_t i) { fakedrive::cache_write(c, (i * request) % span, data); });
  const auto flash = [](std::uint64_t, std::span<std::byte>) { return 0; };
  const std::uint64_t last = (calls - 1) * request % span;  // the newest request: a hit in both kinds
  const double hit = ns_per_call(calls, [&](std::uint64_t) { fakedrive::cache_read(c, last, data, flash); });
  const double miss =
      ns_per_call(calls, [&](std::uint64_t i) { fakedrive::cache_read(c, span + i * request, data, flash); });
  const double per_sector = static_cast<double>(request) / 512;
  std::printf(
      "%-4s cache %5llu MiB, requests %5llu KiB: write %9.0f ns (%5.1f ns/sector), read hit %9.0f ns "
      "(%5.1f ns/sector), miss %9.0f ns (%5.1f ns/sector)\n",
      kind == CacheKind::Lru ? "lru" : "seq", static_cast<unsigned long long>(cache_bytes / MiB),
      static_cast<unsigned long long>(request / KiB), write, write / per_sector, hit, hit / per_sector, miss,
      miss / per_sector);
}

}  // namespace

int main() {
  for (const CacheKind kind : {CacheKind::Lru, CacheKind::Seq})
    for (const std::uint64_t cache : {4 * MiB, 64 * MiB})
      for (const std::uint64_t request : {4 * KiB, 1 * MiB}) measure(kind, cache, request);
}
