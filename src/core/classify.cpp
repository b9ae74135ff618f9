#include "core/classify.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace capsleuth {

namespace {

// A marker or run identifier this close to the expected one was damaged on
// the way, not written by someone else.
constexpr int NEAR_BITS = 8;

int bit_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

int bit_distance(std::span<const std::byte> a, std::span<const std::byte> b) {
  int bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i) bits += std::popcount(std::to_integer<unsigned>(a[i] ^ b[i]));
  return bits;
}

// Bits that differ between `block` and block `number` as the run wrote it.
std::uint64_t changed_bits(std::span<const std::byte, BLOCK_SIZE> block, const RunId& run,
                           std::uint64_t number) {
  const auto written = std::make_unique_for_overwrite<std::byte[]>(BLOCK_SIZE);
  const std::span<std::byte, BLOCK_SIZE> original(written.get(), BLOCK_SIZE);
  make_test_block(run, number, original);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < BLOCK_SIZE; i += 8)
    bits += static_cast<std::uint64_t>(std::popcount(load_u64(block, i) ^ load_u64(original, i)));
  return bits;
}

// Sectors: the smallest unit a drive shifts data by.
constexpr std::size_t SECTOR = 512;

// The number of the run's block whose header lies at a sector boundary inside
// `block`, when the sector there is that block's first sector as written.
// (What follows may come from yet another place: a drive that wraps
// around a size that is no multiple of the block joins two loops somewhere.)
std::optional<std::uint64_t> shifted_block(std::span<const std::byte, BLOCK_SIZE> block, const RunId& run,
                                           std::uint64_t total_blocks) {
  for (std::size_t at = SECTOR; at < BLOCK_SIZE; at += SECTOR) {
    if (load_u64(block, at + MARKER_OFFSET) != format_marker(run.cipher) ||
        !std::equal(run.bytes.begin(), run.bytes.end(), block.begin() + at + RUN_ID_OFFSET))
      continue;
    const std::uint64_t number = decode_block_number(block.subspan(at).first<8>());
    if (number >= total_blocks) continue;
    const auto written = std::make_unique_for_overwrite<std::byte[]>(BLOCK_SIZE);
    const std::span<std::byte, BLOCK_SIZE> original(written.get(), BLOCK_SIZE);
    make_test_block(run, number, original);
    if (std::equal(block.begin() + at, block.begin() + at + SECTOR, original.begin())) return number;
  }
  return std::nullopt;
}

BlockReading old_format(std::span<const std::byte, BLOCK_SIZE> block, const BlockExpectation& expected) {
  if (is_blank(block)) return {BlockClass::Blank};
  const std::uint64_t number = decode_block_number(block.first<8>());
  if (number >= expected.total_blocks) return {BlockClass::Foreign};
  return {BlockClass::Intact, number};
}

}  // namespace

bool is_blank(std::span<const std::byte, BLOCK_SIZE> block) {
  const std::uint64_t first = load_u64(block, 0);
  if (first != 0 && first != ~std::uint64_t{0}) return false;
  for (std::size_t i = 8; i < BLOCK_SIZE; i += 8)
    if (load_u64(block, i) != first) return false;
  return true;
}

std::optional<RunId> run_of_block(std::span<const std::byte, BLOCK_SIZE> block) {
  const std::optional<PayloadCipher> cipher = cipher_of_marker(load_u64(block, MARKER_OFFSET));
  if (!cipher) return std::nullopt;
  RunId run;
  run.cipher = *cipher;
  std::memcpy(run.bytes.data(), block.data() + RUN_ID_OFFSET, run.bytes.size());
  const std::array<std::byte, 16> check = block_check(run, block);
  if (std::memcmp(check.data(), block.data() + CHECK_OFFSET, check.size()) != 0) return std::nullopt;
  return run;
}

BlockReading classify_block(std::span<const std::byte, BLOCK_SIZE> block, const BlockExpectation& expected) {
  if (!expected.run) return old_format(block, expected);
  const RunId& run = *expected.run;
  const std::uint64_t marker = format_marker(run.cipher);
  const bool marker_near = bit_distance(load_u64(block, MARKER_OFFSET), marker) <= NEAR_BITS;
  const bool run_near = bit_distance(block.subspan(RUN_ID_OFFSET, run.bytes.size()), run.bytes) <= NEAR_BITS;
  if (!marker_near || !run_near) {
    if (is_blank(block)) return {BlockClass::Blank};
    if (const std::optional<std::uint64_t> number = shifted_block(block, run, expected.total_blocks))
      return {BlockClass::Shifted, *number};
    return {BlockClass::Foreign};
  }

  const std::uint64_t number = decode_block_number(block.first<8>());
  const std::array<std::byte, 16> check = block_check(run, block);
  if (std::memcmp(check.data(), block.data() + CHECK_OFFSET, check.size()) == 0 &&
      load_u64(block, MARKER_OFFSET) == marker &&
      std::equal(run.bytes.begin(), run.bytes.end(), block.begin() + RUN_ID_OFFSET)) {
    if (number >= expected.total_blocks) return {BlockClass::Foreign};
    return {BlockClass::Intact, number};
  }

  // The run's block with changes: measured against the block its header
  // names and against the one that belongs here (a changed header names
  // another number), whichever is closer.
  BlockReading reading{BlockClass::Corrupted, expected.position, 0};
  reading.changed_bits = changed_bits(block, run, expected.position);
  if (number < expected.total_blocks && number != expected.position) {
    const std::uint64_t bits = changed_bits(block, run, number);
    if (bits < reading.changed_bits) reading = {BlockClass::Corrupted, number, bits};
  }
  return reading;
}

}  // namespace capsleuth
