/*
 * Builds test sectors and recognises them when read back. Both directions derive the body from the
 * run and the sector number through the same seed and word functions, so a change to either
 * function changes writing and checking together. Reading rebuilds the body from the number the
 * sector itself carries; only then is that number compared with the expected one.
 */
#include "core/sector_format.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace capsleuth {

namespace {

// Little-endian byte by byte, whatever the host's order; `bytes` must reach to offset + 8.
inline void store_u64(std::span<std::byte> bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// The body's words: the finalizer of splitmix64 over a counter, from a
// seed that the run and the number fix. Fast and with no pattern a drive's
// compression or deduplication could exploit.
inline std::uint64_t body_word(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9E37'79B9'7F4A'7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
  return z ^ (z >> 31);
}

inline std::uint64_t body_seed(const RunId& run, std::uint64_t number) {
  return XXH3_64bits_withSeed(run.bytes.data(), run.bytes.size(), number);
}

// True for an empty span as well.
bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The number of a well-formed test sector of `run`; none for anything else.
std::optional<std::uint64_t> test_sector_number(const RunId& run, std::span<const std::byte> bytes) {
  // Must come first: the reads of the header and body below rely on the size.
  if (bytes.size() < MIN_TEST_SECTOR_SIZE || bytes.size() % 8 != 0) return std::nullopt;
  if (load_u64(bytes, 0) != SECTOR_MAGIC) return std::nullopt;
  if (std::memcmp(bytes.data() + 16, run.bytes.data(), run.bytes.size()) != 0) return std::nullopt;
  // The number found, not the expected one, so a sector from another address is still recognised.
  const std::uint64_t number = load_u64(bytes, 8);
  const std::uint64_t seed = body_seed(run, number);
  const std::size_t words = (bytes.size() - SECTOR_HEADER_SIZE) / 8;
  for (std::size_t i = 0; i < words; ++i)
    if (load_u64(bytes, SECTOR_HEADER_SIZE + 8 * i) != body_word(seed, i)) return std::nullopt;
  return number;
}

}  // namespace

void make_test_sector(const RunId& run, std::uint64_t number, std::span<std::byte> out) {
  store_u64(out, 0, SECTOR_MAGIC);
  store_u64(out, 8, number);
  std::memcpy(out.data() + 16, run.bytes.data(), run.bytes.size());
  const std::uint64_t seed = body_seed(run, number);
  // 512 bytes give (512 - 32) / 8 = 60 words. `out` must hold at least the header, or the unsigned
  // subtraction wraps.
  const std::size_t words = (out.size() - SECTOR_HEADER_SIZE) / 8;
  for (std::size_t i = 0; i < words; ++i) store_u64(out, SECTOR_HEADER_SIZE + 8 * i, body_word(seed, i));
}

SectorClass classify_sector(const RunId& run, std::uint64_t expected, std::span<const std::byte> bytes) {
  if (const auto number = test_sector_number(run, bytes))
    return {*number == expected ? SectorState::Good : SectorState::OtherSector, *number};
  // The 0 here is a filler, not a sector number.
  return {all_zero(bytes) ? SectorState::Zeros : SectorState::Foreign, 0};
}

bool is_test_sector(const RunId& run, std::span<const std::byte> bytes) {
  return test_sector_number(run, bytes).has_value();
}

}  // namespace capsleuth
