/*
 * Builds blocks in memory with make_test_block and checks them against the layout, the header
 * decoder and block_check. Cases that don't choose a run share one drawn at random at program
 * start, so they compare blocks with each other or with computed values. Literal payload bytes are
 * expected only where the run identifier is fixed too.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace capsleuth {
namespace {

using Block = std::vector<std::byte>;

// Takes the default cipher, so the payloads built from it depend on the processor and on
// CAPSLEUTH_PAYLOAD.
const RunId RUN = new_run_id();

Block build(std::uint64_t number, const RunId& run = RUN) {
  Block block(BLOCK_SIZE);
  // A vector does not convert implicitly to a fixed-extent span, so the size is restated; it must
  // match the vector's length.
  make_test_block(run, number, std::span<std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
  return block;
}

std::uint64_t decode(const Block& block) {
  return decode_block_number(std::span<const std::byte, 8>(block.data(), 8));
}

TEST(Block, MaskIsNeitherBlankNorSmall) {
  EXPECT_NE(HEADER_MASK, 0u);
  EXPECT_NE(HEADER_MASK, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(FILE_SPLIT_SIZE / BLOCK_SIZE, 16384u);
}

TEST(Block, HeaderIsNumberXorMaskLittleEndian) {
  // Covers both ends of the 64-bit range and the two numbers on either side of the boundary
  // between the first two full-size files.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{16383},
                                std::uint64_t{16384}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(n);
    const Block block = build(n);
    const std::uint64_t expected = n ^ HEADER_MASK;
    for (std::size_t i = 0; i < 8; ++i)
      EXPECT_EQ(std::to_integer<std::uint64_t>(block[i]), (expected >> (8 * i)) & 0xFF) << "byte " << i;
    EXPECT_EQ(decode(block), n);
  }
}

TEST(Block, BlankHeadersDecodeFarFromSmallNumbers) {
  const std::array<std::byte, 8> zeros{};
  EXPECT_EQ(decode_block_number(zeros), HEADER_MASK);
  std::array<std::byte, 8> ones;
  ones.fill(std::byte{0xFF});
  EXPECT_EQ(decode_block_number(ones), ~HEADER_MASK);
}

TEST(Block, LayoutOfAVerifiableBlock) {
  for (const PayloadCipher cipher : {PayloadCipher::ChaCha20, PayloadCipher::Aes128Ctr}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    const RunId run = new_run_id(cipher);
    const Block block = build(42, run);
    const std::span<const std::byte> bytes(block);
    EXPECT_EQ(load_u64(bytes, MARKER_OFFSET), format_marker(cipher));
    EXPECT_EQ(cipher_of_marker(load_u64(bytes, MARKER_OFFSET)), cipher);
    EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), block.begin() + RUN_ID_OFFSET));
    // The check covers only the bytes before CHECK_OFFSET, so it can be recomputed from the
    // finished block without clearing the stored value.
    const auto check = block_check(run, std::span<const std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
    EXPECT_TRUE(std::equal(check.begin(), check.end(), block.begin() + CHECK_OFFSET));
  }
  // Block 0 has HEADER_MASK itself as its header, so a marker equal to the mask would match that
  // header.
  EXPECT_NE(FORMAT_MARKER, HEADER_MASK);
  EXPECT_NE(FORMAT_MARKER_AES, HEADER_MASK);
  EXPECT_EQ(cipher_of_marker(HEADER_MASK), std::nullopt);
}

// Files outlive the build that wrote them: the payload of each cipher is
// fixed by the format (keystreams of key SHA-256 of 16 zero bytes, block 5).
TEST(Block, PayloadOfEachCipherIsTheFormats) {
  const struct {
    PayloadCipher cipher;
    std::array<unsigned, 8> first;
  } cases[] = {
      {PayloadCipher::ChaCha20, {0x6b, 0x53, 0xcd, 0xde, 0x89, 0xd0, 0x2b, 0x66}},
      {PayloadCipher::Aes128Ctr, {0x6a, 0xa2, 0xd1, 0x06, 0xea, 0x2c, 0x74, 0xcc}},
  };
  for (const auto& c : cases) {
    RunId run;  // all zeros
    run.cipher = c.cipher;
    const Block block = build(5, run);
    for (std::size_t i = 0; i < c.first.size(); ++i)
      EXPECT_EQ(std::to_integer<unsigned>(block[PAYLOAD_OFFSET + i]), c.first[i]) << i;
  }
}

// The same identifier with the other cipher is another run: its blocks differ.
TEST(Block, CipherIsPartOfTheRun) {
  RunId chacha = new_run_id(PayloadCipher::ChaCha20);
  // Copying keeps the identifier bytes equal, which leaves the cipher as the only difference.
  RunId aes = chacha;
  aes.cipher = PayloadCipher::Aes128Ctr;
  EXPECT_NE(chacha, aes);
  EXPECT_NE(build(3, chacha), build(3, aes));
}

// A reader recomputes every byte from the run and the number alone.
TEST(Block, SameRunAndNumberGiveTheSameBytes) {
  EXPECT_EQ(build(7), build(7));
  const Block other_number = build(8);
  const Block other_run = build(7, new_run_id());
  const Block block = build(7);
  // The comparison starts at the payload because the header always differs between numbers, and
  // the stored identifier between runs, which would hide a repeated keystream.
  EXPECT_FALSE(
      std::equal(block.begin() + PAYLOAD_OFFSET, block.end(), other_number.begin() + PAYLOAD_OFFSET));
  EXPECT_FALSE(std::equal(block.begin() + PAYLOAD_OFFSET, block.end(), other_run.begin() + PAYLOAD_OFFSET));
}

TEST(Block, PayloadLooksRandom) {
  const Block a = build(7);
  // 65488 random bytes hold every byte value about 256 times.
  std::array<int, 256> counts{};
  for (std::size_t i = PAYLOAD_OFFSET; i < CHECK_OFFSET; ++i) ++counts[std::to_integer<unsigned>(a[i])];
  // The expected count is 65488 / 256, about 255.8, with a standard deviation near 16. Both bounds
  // lie more than six deviations away, so a random run practically never fails by chance.
  EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 150);
  EXPECT_LT(*std::max_element(counts.begin(), counts.end()), 380);
}

// Both calls use the same cipher, so the inequality has to come from the 16 random bytes.
TEST(Block, RunIdsDiffer) { EXPECT_NE(new_run_id(), new_run_id()); }

}  // namespace
}  // namespace capsleuth
