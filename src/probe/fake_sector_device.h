#pragma once
// A device held in memory for the probe's tests, that lies the way fake
// drives do: it wraps or drops past its real capacity, answers from a write
// cache, fails requests, stops answering. Storage is sparse, and a test
// sector of a run it has seen costs a few bytes, so a claimed 2 TiB costs
// what is written.

#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/sector_format.h"
#include "device/sector_device.h"

namespace capsleuth::testing {

enum class FakeLie : std::uint8_t { None, Wrap, Drop };
/// What a sector past the real capacity of a dropping drive reads as.
enum class FakeDropRead : std::uint8_t { Zeros, Garbage, Stale, IoError };

/// Sectors [first, first + count).
struct SectorRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool overlaps(std::uint64_t a, std::uint64_t n) const { return a < first + count && first < a + n; }
};

struct FakeConfig {
  std::uint64_t size = 0;  // claimed bytes
  std::uint32_t sector_size = 512;
  FakeLie lie = FakeLie::None;
  std::uint64_t real_sectors = 0;  // for Wrap and Drop
  FakeDropRead drop_read = FakeDropRead::Zeros;
  bool blank_is_zeros = true;            // otherwise unwritten sectors hold the user's data (a pattern)
  std::uint64_t lru_cache_bytes = 0;     // a write cache by address, least recently used goes
  std::uint64_t stream_cache_bytes = 0;  // the tail of the last sequential stream of writes
  std::vector<SectorRange> read_errors;
  std::vector<SectorRange> flipped;  // the flash returns these with one bit flipped, and no error
  std::vector<SectorRange> write_errors;
  std::uint64_t answer_requests = 0;  // after this many requests every one fails (0: never)
};

class FakeSectorDevice : public SectorDevice {
 public:
  explicit FakeSectorDevice(FakeConfig config) : config_(std::move(config)) {}

  std::uint64_t size() const override { return config_.size; }
  std::uint32_t sector_size() const override { return config_.sector_size; }

  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    ++reads;
    if (auto bad = check(offset, out.size())) return fail(*bad);
    const std::uint64_t first = offset / ss(), count = out.size() / ss();
    for (const auto& r : config_.read_errors)
      if (r.overlaps(first, count)) return fail(os_error(EIO));
    if (config_.lie == FakeLie::Drop && config_.drop_read == FakeDropRead::IoError &&
        first + count > config_.real_sectors) {
      // The cache still answers for what it holds; the flash does not.
      for (std::uint64_t i = 0; i < count; ++i)
        if (first + i >= config_.real_sectors && !cached(first + i)) return fail(os_error(EIO));
    }
    for (std::uint64_t i = 0; i < count; ++i) read_sector(first + i, out.subspan(i * ss(), ss()));
    bytes_read += out.size();
    return {};
  }

  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override {
    ++writes;
    if (auto bad = check(offset, data.size())) {
      if (offset + data.size() > config_.size) ++writes_outside;
      return fail(*bad);
    }
    const std::uint64_t first = offset / ss(), count = data.size() / ss();
    bool announced_write = false;
    for (const auto& e : announced_)
      if (offset >= e.offset && offset + data.size() <= e.offset + e.length) announced_write = true;
    if (!announced_write) ++unannounced_writes;
    for (const auto& r : config_.write_errors)
      if (r.overlaps(first, count)) return fail(os_error(EIO));
    if (first != stream_end_) stream_.clear();
    for (std::uint64_t i = 0; i < count; ++i) write_sector(first + i, data.subspan(i * ss(), ss()));
    stream_end_ = first + count;
    bytes_written += data.size();
    return {};
  }

  Result<void> flush() override {
    ++flushes;
    return {};
  }

  Result<void> will_write(std::span<const Extent> extents) override {
    ++announcements;
    announced_.assign(extents.begin(), extents.end());
    return {};
  }

  std::uint64_t reads = 0, writes = 0, flushes = 0, announcements = 0;
  std::uint64_t bytes_read = 0, bytes_written = 0;
  std::uint64_t writes_outside = 0, unannounced_writes = 0;
  /// Sectors read back that were written with a test sector's header over a
  /// body of other bytes (see Content): none unless the writer tears them.
  std::uint64_t malformed_test_sectors = 0;

 private:
  // What a sector holds: a test sector of a known run by its number, or raw
  // bytes. A sector that opens with a test sector's header is kept as its
  // run and number and a digest of all its bytes: its body is checked only
  // when it is read back, by the digest of the test sector it names, which
  // costs the writes (most of the probe's traffic) a hash instead of
  // building the body again. One whose body is not that sector's reads back
  // as that sector with every body byte flipped: like what was written, a
  // well-formed header over a body that is none of the run's (Foreign to
  // classify_sector); and it is counted.
  struct Content {
    std::uint32_t run = 0;  // index in runs_ + 1; 0 for raw
    std::uint64_t number = 0;
    std::uint64_t digest = 0;  // XXH3-64 of the sector as written, for a test sector
    std::shared_ptr<const std::vector<std::byte>> raw;
  };

  std::uint64_t ss() const { return config_.sector_size; }

  std::optional<Error> check(std::uint64_t offset, std::size_t length) {
    if (config_.answer_requests != 0 && reads + writes > config_.answer_requests) return os_error(EIO);
    if (offset % ss() != 0 || length % ss() != 0 || length == 0 || offset + length > config_.size)
      return os_error(EINVAL);
    return std::nullopt;
  }

  static std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

  static std::uint64_t digest_of(std::span<const std::byte> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
  }

  Content encode(std::span<const std::byte> bytes) {
    if (bytes.size() >= MIN_TEST_SECTOR_SIZE && bytes.size() % 8 == 0 && load_u64(bytes, 0) == SECTOR_MAGIC) {
      RunId run;
      std::memcpy(run.bytes.data(), bytes.data() + 16, run.bytes.size());
      std::uint32_t index = 0;
      while (index < runs_.size() && runs_[index] != run) ++index;
      if (index == runs_.size()) runs_.push_back(run);
      return {index + 1, load_u64(bytes, 8), digest_of(bytes), nullptr};
    }
    return {0, 0, 0, std::make_shared<const std::vector<std::byte>>(bytes.begin(), bytes.end())};
  }

  void decode(const Content& content, std::span<std::byte> out) {
    if (content.run == 0) {
      std::memcpy(out.data(), content.raw->data(), out.size());
      return;
    }
    make_test_sector(runs_[content.run - 1], content.number, out);
    if (digest_of(out) == content.digest) return;
    ++malformed_test_sectors;
    for (std::size_t i = SECTOR_HEADER_SIZE; i < out.size(); ++i) out[i] = ~out[i];
  }

  // What the sector held before anything was written: zeros or the user's data.
  void blank(std::uint64_t sector, std::span<std::byte> out) const {
    if (config_.blank_is_zeros) {
      std::memset(out.data(), 0, out.size());
      return;
    }
    std::mt19937_64 pattern(sector * 0x9E37'79B9'7F4A'7C15ULL + 1);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = pattern();
      std::memcpy(out.data() + i, &word, 8);
    }
  }

  bool cached(std::uint64_t sector) const { return in_stream(sector) || lru_index_.contains(sector); }

  bool in_stream(std::uint64_t sector) const {
    return sector < stream_end_ && sector + stream_.size() >= stream_end_;
  }

  void read_sector(std::uint64_t sector, std::span<std::byte> out) {
    if (in_stream(sector)) return decode(stream_[stream_.size() - (stream_end_ - sector)], out);
    if (auto it = lru_index_.find(sector); it != lru_index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return decode(it->second->second, out);
    }
    if (config_.lie == FakeLie::Drop && sector >= config_.real_sectors) {
      switch (config_.drop_read) {
        case FakeDropRead::Zeros: std::memset(out.data(), 0, out.size()); return;
        case FakeDropRead::Stale: return blank(sector, out);
        case FakeDropRead::Garbage:
        case FakeDropRead::IoError:
          for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
            const std::uint64_t word = garbage_();
            std::memcpy(out.data() + i, &word, 8);
          }
          return;
      }
    }
    const std::uint64_t cell = physical(sector);
    if (auto it = flash_.find(cell); it != flash_.end())
      decode(it->second, out);
    else
      blank(cell, out);
    for (const auto& r : config_.flipped)
      if (r.overlaps(cell, 1)) out[out.size() / 2] ^= std::byte{1};
  }

  void write_sector(std::uint64_t sector, std::span<const std::byte> bytes) {
    const Content content = encode(bytes);
    if (config_.stream_cache_bytes != 0) {
      stream_.push_back(content);
      if (stream_.size() > config_.stream_cache_bytes / ss()) stream_.pop_front();
    }
    if (config_.lru_cache_bytes != 0) {
      if (auto it = lru_index_.find(sector); it != lru_index_.end()) {
        it->second->second = content;
        lru_.splice(lru_.begin(), lru_, it->second);
      } else {
        lru_.emplace_front(sector, content);
        lru_index_[sector] = lru_.begin();
        if (lru_.size() > config_.lru_cache_bytes / ss()) {
          lru_index_.erase(lru_.back().first);
          lru_.pop_back();
        }
      }
    }
    if (config_.lie == FakeLie::Drop && sector >= config_.real_sectors) return;
    flash_[physical(sector)] = content;
  }

  std::uint64_t physical(std::uint64_t sector) const {
    return config_.lie == FakeLie::Wrap ? sector % config_.real_sectors : sector;
  }

  FakeConfig config_;
  std::vector<RunId> runs_;
  std::unordered_map<std::uint64_t, Content> flash_;
  std::list<std::pair<std::uint64_t, Content>> lru_;
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, Content>>::iterator> lru_index_;
  std::deque<Content> stream_;
  std::uint64_t stream_end_ = 0;
  std::vector<Extent> announced_;
  std::mt19937_64 garbage_{12345};
};

}  // namespace capsleuth::testing
