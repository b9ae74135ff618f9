// classify_block on arbitrary blocks: never crashes, and every class it
// gives holds for the block. The input's first bytes choose the
// expectation (run, cipher, total, position) and whether the block is raw
// input or one of the run's blocks, with bytes changed or seen through a
// window shifted by whole sectors; for an unchanged block the class is known.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/block.h"
#include "core/classify.h"

namespace {

using capsleuth::BLOCK_SIZE;
using capsleuth::BlockClass;

enum Flags : std::uint8_t { WITH_RUN = 1, AES = 2, BUILT = 4, SHIFTED = 8 };

// flags, run id, total blocks, block number, position, shift in sectors
constexpr std::size_t HEADER = 1 + 16 + 8 + 8 + 8 + 1;
constexpr std::size_t SECTOR = 512;

std::uint64_t u64_at(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  return value;
}

std::uint64_t bits_between(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    bits += static_cast<std::uint64_t>(std::popcount(std::to_integer<unsigned>(a[i] ^ b[i])));
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER) return 0;
  const std::uint8_t flags = data[0];
  capsleuth::RunId run;
  std::memcpy(run.bytes.data(), data + 1, run.bytes.size());
  run.cipher = flags & AES ? capsleuth::PayloadCipher::Aes128Ctr : capsleuth::PayloadCipher::ChaCha20;
  const std::uint64_t total = u64_at(data + 17);
  const std::uint64_t number = u64_at(data + 25);
  const std::uint64_t position = u64_at(data + 33);
  const std::size_t shift = (flags & SHIFTED) ? data[41] % (BLOCK_SIZE / SECTOR) * SECTOR : 0;
  const std::uint8_t* rest = data + HEADER;
  const std::size_t rest_size = size - HEADER;

  const auto memory = std::make_unique_for_overwrite<std::byte[]>(3 * BLOCK_SIZE);
  const std::span<std::byte, BLOCK_SIZE> block(memory.get(), BLOCK_SIZE);
  const std::span<std::byte, BLOCK_SIZE> scratch(memory.get() + BLOCK_SIZE, BLOCK_SIZE);
  bool unchanged = false;
  if (flags & BUILT) {
    // Block `number` and the next one side by side, seen from `shift` on.
    const std::span<std::byte, BLOCK_SIZE> second(memory.get() + 2 * BLOCK_SIZE, BLOCK_SIZE);
    capsleuth::make_test_block(run, number, scratch);
    capsleuth::make_test_block(run, number + 1, second);
    const std::byte* window = scratch.data() + shift;  // runs on into `second`
    std::memcpy(block.data(), window, BLOCK_SIZE);
    // The rest of the input: changes of (offset low, offset high, xor) each.
    for (std::size_t i = 0; i + 3 <= rest_size; i += 3)
      block[(rest[i] | rest[i + 1] << 8) % BLOCK_SIZE] ^= std::byte{rest[i + 2]};
    unchanged = std::memcmp(block.data(), window, BLOCK_SIZE) == 0;
  } else if (rest_size == 0) {
    std::memset(block.data(), 0, BLOCK_SIZE);
  } else {
    // The rest of the input over and over.
    std::size_t filled = std::min(rest_size, BLOCK_SIZE);
    std::memcpy(block.data(), rest, filled);
    for (; filled < BLOCK_SIZE; filled *= 2)
      std::memcpy(block.data() + filled, block.data(), std::min(filled, BLOCK_SIZE - filled));
  }

  const capsleuth::BlockExpectation expected{(flags & WITH_RUN) ? std::optional(run) : std::nullopt, total,
                                             position};
  const capsleuth::BlockReading reading = capsleuth::classify_block(block, expected);
  switch (reading.kind) {
    case BlockClass::Blank:
      if (!capsleuth::is_blank(block)) __builtin_trap();
      break;
    case BlockClass::Intact:
      if (reading.number >= total) __builtin_trap();
      if (expected.run) {
        capsleuth::make_test_block(run, reading.number, scratch);
        if (!std::equal(block.begin(), block.end(), scratch.begin())) __builtin_trap();
      } else if (capsleuth::decode_block_number(block.first<8>()) != reading.number) {
        __builtin_trap();
      }
      break;
    case BlockClass::Corrupted:
      // Measured against the block it names: the one that belongs here or a run's block.
      if (!expected.run || (reading.number != position && reading.number >= total)) __builtin_trap();
      capsleuth::make_test_block(run, reading.number, scratch);
      if (reading.changed_bits == 0 || reading.changed_bits != bits_between(block, scratch)) __builtin_trap();
      break;
    case BlockClass::Shifted:
      if (!expected.run || reading.number >= total) __builtin_trap();
      break;
    case BlockClass::Foreign: break;
  }

  if (unchanged && expected.run) {
    // The run's own block: intact when it was written; seen shifted, the
    // next one's header lies inside.
    const std::uint64_t inside = shift == 0 ? number : number + 1;
    const BlockClass kind = inside >= total ? BlockClass::Foreign
                            : shift == 0    ? BlockClass::Intact
                                            : BlockClass::Shifted;
    if (reading.kind != kind || (kind != BlockClass::Foreign && reading.number != inside)) __builtin_trap();
    if (shift == 0 && capsleuth::run_of_block(block) != run) __builtin_trap();
  }
  return 0;
}
