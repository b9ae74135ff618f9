#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace fakedrive {

/// How the drive's write cache chooses what it keeps.
enum class CacheKind {
  Lru,  // the most recently written sectors, wherever they lie
  Seq,  // the tail of the latest run of back-to-back writes
};

/// The lru cache keeps whole sectors of this many bytes.
constexpr std::uint64_t CACHE_SECTOR = 512;

/// A controller's RAM in front of the flash: it answers reads of the
/// addresses written last with what was written, whatever the flash made of
/// it. Off when `bytes` is 0.
///
/// Lru keeps up to bytes / CACHE_SECTOR sectors by drive address. A write
/// that covers a sector whole puts it in (or refreshes it) as the most
/// recently written; one that covers part of a sector updates it only when
/// it is already in. When full, the sector written longest ago goes.
/// Reads do not change the order.
///
/// Seq keeps one run: a write that starts where the run ends extends it,
/// any other write starts a new one; of the run it keeps the last `bytes`
/// bytes, to the byte.
struct WriteCache {
  CacheKind kind = CacheKind::Lru;
  std::uint64_t bytes = 0;
  // lru: slot s at s * CACHE_SECTOR; seq: address a at a % bytes. Left
  // uninitialised (only what was written is ever read), so that its pages
  // cost nothing until the drive writes there.
  std::unique_ptr<std::byte[]> data;
  // lru
  std::unordered_map<std::uint64_t, std::uint32_t> slot_of;  // sector -> slot
  std::vector<std::uint64_t> sector_of;                      // slot -> sector
  std::vector<std::uint32_t> newer;                          // recency list over the slots,
  std::vector<std::uint32_t> older;                          // with slot `slots` as its head
  std::uint32_t slots = 0;
  std::uint32_t used = 0;
  // seq: the run [run_start, run_end)
  bool has_run = false;
  std::uint64_t run_start = 0;
  std::uint64_t run_end = 0;
};

/// An empty cache of `bytes` bytes; lru rounds them down to whole sectors.
WriteCache make_write_cache(CacheKind kind, std::uint64_t bytes);

/// Whether the cache keeps anything at all.
inline bool cache_on(const WriteCache& c) { return c.bytes > 0 && c.data != nullptr; }

/// Records a write of `data` at drive address `address`.
void cache_write(WriteCache& c, std::uint64_t address, std::span<const std::byte> data);

/// Reads from the flash, as flash_read does: 0 or -errno.
using FlashReader = std::function<int(std::uint64_t address, std::span<std::byte> out)>;

/// Fills `out` with the bytes at `address`: the cached ones from the cache,
/// each stretch of the others with one call of `from_flash`. Returns 0, or
/// the first failure of `from_flash`.
int cache_read(const WriteCache& c, std::uint64_t address, std::span<std::byte> out,
               const FlashReader& from_flash);

}  // namespace fakedrive
