#pragma once
// The on-disk test block. Every block names itself in its first 8 bytes; a
// verifiable block (the only kind written) also carries a format marker, the
// run's identifier, a payload a reader can recompute from the identifier and
// the number, and a check value over everything before it:
//
//   offset  size   field
//   0       8      header: number XOR HEADER_MASK, little-endian
//   8       8      format marker, little-endian: FORMAT_MARKER for a ChaCha20
//                  payload, FORMAT_MARKER_AES for an AES-128-CTR one
//   16      16     run identifier, drawn at random for each write run
//   32      65488  payload: ChaCha20 keystream, key SHA-256(run id), nonce = number;
//                  or AES-128-CTR keystream, key the first 16 bytes of
//                  SHA-256(run id), counter block = number (little-endian), 0
//   65520   16     check: XXH3-128 of bytes 0..65519, seeded with the run id's first 8 bytes
//
// Blocks without the marker are old-format blocks (a header and random bytes):
// only their header can be checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/units.h"

namespace capsleuth {

/// Every test block is 64 KiB; every test file a whole number of blocks.
inline constexpr std::size_t BLOCK_SIZE = 64 * KIB;

/// Mixed into every header by exclusive-or, so that blank flash (all zeros or
/// all ones) does not decode to a small block number.
inline constexpr std::uint64_t HEADER_MASK = 0x5A3C'96E1'D2B4'7F08ULL;

/// Marks a verifiable block with a ChaCha20 payload; no header of a small
/// number can equal it.
inline constexpr std::uint64_t FORMAT_MARKER = 0xC3A5'0B7E'61D9'2F84ULL;
/// Marks one with an AES-128-CTR payload: every bit differs from FORMAT_MARKER.
inline constexpr std::uint64_t FORMAT_MARKER_AES = ~FORMAT_MARKER;

/// The keystream a run's payloads are made of. The writer picks the fastest
/// the processor runs; the marker of every block names it, so any build
/// verifies any run's files.
enum class PayloadCipher : std::uint8_t { ChaCha20, Aes128Ctr };

inline constexpr std::uint64_t format_marker(PayloadCipher cipher) {
  return cipher == PayloadCipher::Aes128Ctr ? FORMAT_MARKER_AES : FORMAT_MARKER;
}

/// The cipher a marker names; none for any other value.
inline std::optional<PayloadCipher> cipher_of_marker(std::uint64_t marker) {
  if (marker == FORMAT_MARKER) return PayloadCipher::ChaCha20;
  if (marker == FORMAT_MARKER_AES) return PayloadCipher::Aes128Ctr;
  return std::nullopt;
}

inline constexpr std::size_t MARKER_OFFSET = 8;
inline constexpr std::size_t RUN_ID_OFFSET = 16;
inline constexpr std::size_t PAYLOAD_OFFSET = 32;
inline constexpr std::size_t CHECK_OFFSET = BLOCK_SIZE - 16;

/// The planned size of every test file but the last: 16384 blocks.
inline constexpr std::uint64_t FILE_SPLIT_SIZE = GIB;

/// Identifies one write run: drawn at random, it keys the payload and the
/// check; the cipher of its payloads goes with it.
struct RunId {
  std::array<std::byte, 16> bytes{};
  PayloadCipher cipher = PayloadCipher::ChaCha20;
  friend bool operator==(const RunId&, const RunId&) = default;
};

/// The fastest strong cipher of this processor: AES-128-CTR where it has
/// AES instructions, ChaCha20 elsewhere. CAPSLEUTH_PAYLOAD=chacha20 or
/// =aes128ctr in the environment overrides it (for measurements).
PayloadCipher fastest_cipher();

/// A fresh identifier for `cipher` from OpenSSL's generator, seeded from the
/// operating system; aborts when it has no random bytes to give.
RunId new_run_id(PayloadCipher cipher = fastest_cipher());

/// The bytes of the header: `number` xor HEADER_MASK, little-endian.
inline void encode_block_header(std::uint64_t number, std::span<std::byte, 8> header) {
  const std::uint64_t value = number ^ HEADER_MASK;
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::byte>(value >> (8 * i));
}

/// The block number of any 8 header bytes (a foreign block decodes too).
inline std::uint64_t decode_block_number(std::span<const std::byte, 8> header) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  return value ^ HEADER_MASK;
}

/// A little-endian 64-bit value at `offset` of a block.
inline std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

/// Builds verifiable test block `number` of run `run` in place. The same
/// inputs always give the same bytes.
void make_test_block(const RunId& run, std::uint64_t number, std::span<std::byte, BLOCK_SIZE> block);

/// The check value of a block: XXH3-128 of its first CHECK_OFFSET bytes.
std::array<std::byte, 16> block_check(const RunId& run, std::span<const std::byte, BLOCK_SIZE> block);

}  // namespace capsleuth
