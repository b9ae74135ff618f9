/*
 * Implements a write cache with two policies behind one pair of entry points, cache_write() and
 * cache_read(), which pick the lru_ or seq_ functions by the cache's kind. A read is cut into
 * cached stretches, copied from the cache's buffer, and gaps, which go to the caller's flash
 * reader in address order. The lru side ties a sector map and a circular recency list together
 * over the same slot numbers, so each change must keep both in step. The seq side needs only the
 * bounds of the run and a ring buffer indexed by address. make_write_cache() must set up the lists
 * and the buffer before anything else runs.
 */
#include "write_cache.h"

#include <algorithm>
#include <cstring>

namespace fakedrive {

namespace {

// The recency list of the lru cache runs from the newest slot (older[HEAD])
// to the oldest (newer[HEAD]); HEAD is the slot past the last.
void unlink_slot(WriteCache& c, std::uint32_t s) {
  // Only the neighbours are joined; the links of s itself stay stale until make_newest() sets
  // them.
  c.older[c.newer[s]] = c.older[s];
  c.newer[c.older[s]] = c.newer[s];
}

// Expects s to be out of the list. In an empty list older[head] is head itself, so s becomes both
// the newest and the oldest.
void make_newest(WriteCache& c, std::uint32_t s) {
  const std::uint32_t head = c.slots;
  c.older[s] = c.older[head];
  c.newer[s] = head;
  // Must come before older[head] changes, as it still needs the previous newest slot.
  c.newer[c.older[head]] = s;
  c.older[head] = s;
}

// A slot for a sector not in the cache: a free one, or the oldest one, emptied.
std::uint32_t take_slot(WriteCache& c) {
  // Slots are handed out in order and never given back, so once `used` reaches `slots` each new
  // sector evicts one.
  if (c.used < c.slots) return c.used++;
  const std::uint32_t s = c.newer[c.slots];
  unlink_slot(c, s);
  // Uses the old sector number, so it has to run before the caller overwrites sector_of[s].
  c.slot_of.erase(c.sector_of[s]);
  return s;
}

void lru_write(WriteCache& c, std::uint64_t address, std::span<const std::byte> data) {
  const std::uint64_t end = address + data.size();
  for (std::uint64_t sector = address / CACHE_SECTOR; sector * CACHE_SECTOR < end; ++sector) {
    const std::uint64_t start = sector * CACHE_SECTOR;
    // [lo, hi) is the part of the write in this sector: 30 bytes at 500 give [500, 512) in sector
    // 0 and [512, 530) in sector 1.
    const std::uint64_t lo = std::max(address, start);
    const std::uint64_t hi = std::min(end, start + CACHE_SECTOR);
    std::uint32_t slot = 0;
    if (auto it = c.slot_of.find(sector); it != c.slot_of.end()) {
      slot = it->second;
      unlink_slot(c, slot);
    } else if (lo == start && hi == start + CACHE_SECTOR) {
      // The slot comes back outside the list, as after unlink_slot() above, so both branches can
      // end in make_newest().
      slot = take_slot(c);
      c.slot_of.emplace(sector, slot);
      c.sector_of[slot] = sector;
    } else {
      continue;  // a part of a sector it does not hold: the flash alone has it
    }
    std::memcpy(c.data.get() + slot * CACHE_SECTOR + (lo - start), data.data() + (lo - address), hi - lo);
    make_newest(c, slot);
  }
}

void seq_write(WriteCache& c, std::uint64_t address, std::span<const std::byte> data) {
  if (!c.has_run || address != c.run_end) {
    c.has_run = true;
    c.run_start = c.run_end = address;
  }
  // Takes the full size, before the data is trimmed, so that the next write can continue the run.
  c.run_end = address + data.size();
  // Only the last `bytes` bytes can stay.
  const std::size_t skip = data.size() > c.bytes ? static_cast<std::size_t>(data.size() - c.bytes) : 0;
  std::uint64_t at = address + skip;
  data = data.subspan(skip);
  while (!data.empty()) {
    // With 1000 bytes, a write of 2500 at 5000 skips 1500 and starts at 6500: 500 bytes go to
    // position 500, then 500 to position 0.
    const std::uint64_t pos = at % c.bytes;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), c.bytes - pos));
    std::memcpy(c.data.get() + pos, data.data(), piece);
    data = data.subspan(piece);
    at += piece;
  }
}

// Reads the stretch [from, to) of `out` (which starts at `address`) from the flash.
int read_gap(const FlashReader& from_flash, std::uint64_t address, std::span<std::byte> out,
             std::uint64_t from, std::uint64_t to) {
  // Neighbouring cached sectors leave an empty gap, which must not cost a flash call.
  if (to <= from) return 0;
  return from_flash(from, out.subspan(from - address, to - from));
}

int lru_read(const WriteCache& c, std::uint64_t address, std::span<std::byte> out,
             const FlashReader& from_flash) {
  const std::uint64_t end = address + out.size();
  std::uint64_t gap = address;  // start of the stretch not served yet
  for (std::uint64_t sector = address / CACHE_SECTOR; sector * CACHE_SECTOR < end; ++sector) {
    auto it = c.slot_of.find(sector);
    if (it == c.slot_of.end()) continue;
    const std::uint64_t start = sector * CACHE_SECTOR;
    const std::uint64_t lo = std::max(address, start);
    const std::uint64_t hi = std::min(end, start + CACHE_SECTOR);
    // The gap is only read once a cached sector ends it, so a run of missing sectors becomes a
    // single call.
    if (const int rc = read_gap(from_flash, address, out, gap, lo); rc != 0) return rc;
    std::memcpy(out.data() + (lo - address), c.data.get() + it->second * CACHE_SECTOR + (lo - start),
                hi - lo);
    gap = hi;
  }
  return read_gap(from_flash, address, out, gap, end);
}

int seq_read(const WriteCache& c, std::uint64_t address, std::span<std::byte> out,
             const FlashReader& from_flash) {
  const std::uint64_t end = address + out.size();
  // The run start is not moved when old bytes are overwritten, so the kept part is worked out
  // here: run [100, 1300) with 1000 bytes keeps [300, 1300). The test before the subtraction
  // avoids unsigned wraparound.
  const std::uint64_t kept_from =
      c.run_end >= c.bytes ? std::max(c.run_start, c.run_end - c.bytes) : c.run_start;
  const std::uint64_t lo = std::max(address, kept_from);
  const std::uint64_t hi = std::min(end, c.run_end);
  if (!c.has_run || lo >= hi) return from_flash(address, out);
  if (const int rc = read_gap(from_flash, address, out, address, lo); rc != 0) return rc;
  for (std::uint64_t at = lo; at < hi;) {
    const std::uint64_t pos = at % c.bytes;
    const std::uint64_t piece = std::min(hi - at, c.bytes - pos);
    std::memcpy(out.data() + (at - address), c.data.get() + pos, piece);
    at += piece;
  }
  return read_gap(from_flash, address, out, hi, end);
}

}  // namespace

WriteCache make_write_cache(CacheKind kind, std::uint64_t bytes) {
  WriteCache c;
  c.kind = kind;
  if (kind == CacheKind::Lru) {
    // The limit leaves room for the list head at index `slots` and keeps slots + 1 from
    // overflowing 32 bits.
    c.slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / CACHE_SECTOR, UINT32_MAX - 1));
    c.bytes = std::uint64_t{c.slots} * CACHE_SECTOR;
    c.sector_of.resize(c.slots);
    // Every link points at the head, which is how an empty circular list looks.
    c.newer.assign(c.slots + 1, c.slots);
    c.older.assign(c.slots + 1, c.slots);
    c.slot_of.reserve(c.slots);
  } else {
    c.bytes = bytes;
  }
  // With no room for anything the buffer stays null and cache_on() reports the cache as off.
  if (c.bytes > 0) c.data = std::make_unique_for_overwrite<std::byte[]>(c.bytes);
  return c;
}

void cache_write(WriteCache& c, std::uint64_t address, std::span<const std::byte> data) {
  // An empty write must not reach seq_write(), where it could end the current run and start a new
  // one.
  if (!cache_on(c) || data.empty()) return;
  if (c.kind == CacheKind::Lru)
    lru_write(c, address, data);
  else
    seq_write(c, address, data);
}

int cache_read(const WriteCache& c, std::uint64_t address, std::span<std::byte> out,
               const FlashReader& from_flash) {
  if (out.empty()) return 0;
  if (!cache_on(c)) return from_flash(address, out);
  return c.kind == CacheKind::Lru ? lru_read(c, address, out, from_flash)
                                  : seq_read(c, address, out, from_flash);
}

}  // namespace fakedrive
