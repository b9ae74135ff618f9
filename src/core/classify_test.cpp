/*
 * Builds blocks in memory, changes them in a known way and checks what classify_block and
 * run_of_block make of them. A table row gets its block from build or shifted, or fills one by
 * hand, and classify passes it on with the expected run, total and position. The later tests read
 * blocks without a run id and recover the id from a block alone.
 */
#include "core/classify.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace capsleuth {
namespace {

using Block = std::vector<std::byte>;

// One id for the whole test program, so blocks from build match the expectation in classify by
// default. The rows with another run's blocks count on a further new_run_id() being different.
const RunId RUN = new_run_id();
// Numbers 0 to 99 are in range; build(TOTAL) makes block 100, the first one outside.
constexpr std::uint64_t TOTAL = 100;

Block build(std::uint64_t number, const RunId& run = RUN) {
  Block block(BLOCK_SIZE);
  make_test_block(run, number, std::span<std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
  return block;
}

// The 64 KiB that start `shift` bytes into block `number`, as written.
Block shifted(std::uint64_t number, std::size_t shift, const RunId& run = RUN) {
  const Block first = build(number, run);
  const Block second = build(number + 1, run);
  // The first block gives its last BLOCK_SIZE - shift bytes, so the second block's header lands at
  // that offset: for a shift of 12288 it is 65536 - 12288 = 53248. That is why the shifted rows
  // expect the number of the second block, 42 for shifted(41, 12288).
  Block block(first.begin() + static_cast<std::ptrdiff_t>(shift), first.end());
  block.insert(block.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(shift));
  return block;
}

// Works by XOR, so flipping the same bit twice restores the block; bit must be 0 to 7.
void flip(Block& block, std::size_t byte, int bit = 0) { block[byte] ^= static_cast<std::byte>(1 << bit); }

// The default position 5 is where build(5) belongs, so build(42) stands for an intact block found
// in the wrong place. A run of nullopt asks for the old-format reading.
BlockReading classify(const Block& block, std::optional<RunId> run = RUN, std::uint64_t position = 5) {
  return classify_block(std::span<const std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE),
                        BlockExpectation{run, TOTAL, position});
}

TEST(ClassifyBlock, VerifiableBlocks) {
  struct Case {
    const char* name;
    std::function<Block()> make;
    BlockClass kind;
    std::uint64_t number;  // Intact and Corrupted
    std::uint64_t bits;    // Corrupted
  };
  const Case cases[] = {
      {"intact", [] { return build(5); }, BlockClass::Intact, 5, 0},
      {"intact elsewhere (a wrap)", [] { return build(42); }, BlockClass::Intact, 42, 0},
      {"one bit in the body",
       [] {
         Block b = build(5);
         flip(b, 30000, 3);
         return b;
       },
       BlockClass::Corrupted, 5, 1},
      {"one bit in the header",
       [] {
         Block b = build(5);
         // 5 + 64 = 69 is still below TOTAL, so the range check alone cannot expose the changed
         // header; the row expects 5 all the same.
         flip(b, 0, 6);  // now names block 69
         return b;
       },
       BlockClass::Corrupted, 5, 1},
      {"one bit in the marker",
       [] {
         Block b = build(5);
         flip(b, MARKER_OFFSET + 2);
         return b;
       },
       BlockClass::Corrupted, 5, 1},
      {"one bit in the check",
       [] {
         Block b = build(5);
         flip(b, CHECK_OFFSET + 9);
         return b;
       },
       BlockClass::Corrupted, 5, 1},
      {"a page of zeros",
       [] {
         Block b = build(5);
         // Clears 4096 bytes, or 32768 bits, of which about half were set; the exact count depends
         // on the block's content.
         std::fill(b.begin() + 8192, b.begin() + 12288, std::byte{0});
         return b;
       },
       BlockClass::Corrupted, 5, 0 /* about 16000 */},
      {"another run's block", [] { return build(5, new_run_id()); }, BlockClass::Foreign, 0, 0},
      {"a number never written", [] { return build(TOTAL); }, BlockClass::Foreign, 0, 0},
      {"zeros", [] { return Block(BLOCK_SIZE, std::byte{0}); }, BlockClass::Blank, 0, 0},
      {"0xFF", [] { return Block(BLOCK_SIZE, std::byte{0xFF}); }, BlockClass::Blank, 0, 0},
      {"garbage",
       [] {
         Block b = build(5);
         std::fill(b.begin(), b.begin() + 32, std::byte{0x37});
         return b;
       },
       BlockClass::Foreign, 0, 0},
      // What a flash whose size is no multiple of the block returns: the end
      // of one block, then the start of the next, shifted by whole sectors.
      {"two blocks shifted by 12 KiB", [] { return shifted(41, 12288); }, BlockClass::Shifted, 42, 0},
      {"shifted by the last sector", [] { return shifted(7, BLOCK_SIZE - 512); }, BlockClass::Shifted, 8, 0},
      {"a shifted header with a changed first sector",
       [] {
         Block b = shifted(41, 12288);
         // The changed byte is at 53248 + 300 = 53548, inside the 512-byte sector that starts with
         // the header, so the header's own bytes stay as they were.
         flip(b, BLOCK_SIZE - 12288 + 300);  // in the sector that holds block 42's header
         return b;
       },
       BlockClass::Foreign, 0, 0},
      {"shifted off the sectors", [] { return shifted(41, 12288 + 100); }, BlockClass::Foreign, 0, 0},
      {"another run's blocks, shifted", [] { return shifted(41, 12288, new_run_id()); }, BlockClass::Foreign,
       0, 0},
      {"old-format block",
       [] {
         // With a run id expected, a good number in the header is not enough: the filler behind it
         // makes the block Foreign. OldFormatBlocks reads the same layout as Intact.
         Block b(BLOCK_SIZE, std::byte{0x11});
         encode_block_header(5, std::span<std::byte, 8>(b.data(), 8));
         return b;
       },
       BlockClass::Foreign, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockReading reading = classify(c.make());
    EXPECT_EQ(reading.kind, c.kind);
    // For the other kinds the 0 in the table is only a filler, so the number is not compared.
    if (c.kind == BlockClass::Intact || c.kind == BlockClass::Corrupted || c.kind == BlockClass::Shifted) {
      EXPECT_EQ(reading.number, c.number);
    }
    if (c.kind == BlockClass::Corrupted) {
      // A Corrupted row with 0 bits means that the count is not exact, only above
      // SLIGHT_CHANGE_BITS.
      if (c.bits > 0) {
        EXPECT_EQ(reading.changed_bits, c.bits);
      } else {
        EXPECT_GT(reading.changed_bits, SLIGHT_CHANGE_BITS);
      }
    }
  }
}

// Old-format files are checked by their header only, but blank flash and
// numbers never written do not count as surviving blocks.
TEST(ClassifyBlock, OldFormatBlocks) {
  Block old(BLOCK_SIZE, std::byte{0x11});
  encode_block_header(7, std::span<std::byte, 8>(old.data(), 8));
  EXPECT_EQ(classify(old, std::nullopt).kind, BlockClass::Intact);
  EXPECT_EQ(classify(old, std::nullopt).number, 7u);
  // Only the header is rewritten; 100 is one past the last valid number, which is enough to turn
  // Intact into Foreign.
  encode_block_header(TOTAL, std::span<std::byte, 8>(old.data(), 8));
  EXPECT_EQ(classify(old, std::nullopt).kind, BlockClass::Foreign);
  EXPECT_EQ(classify(Block(BLOCK_SIZE, std::byte{0}), std::nullopt).kind, BlockClass::Blank);
  EXPECT_EQ(classify(build(7), std::nullopt).kind, BlockClass::Intact);  // a new block read the old way
}

TEST(RunOfBlock, OnlyABlockThatPassesItsCheck) {
  Block block = build(3);
  // Captures the block by reference, so each call shows the bytes as they are then, including the
  // flip below.
  const auto span = [&] { return std::span<const std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE); };
  EXPECT_EQ(run_of_block(span()), RUN);
  flip(block, 40000);
  EXPECT_EQ(run_of_block(span()), std::nullopt);
  // The temporary block lives until the end of the whole expression, so the span stays valid
  // during the call.
  EXPECT_EQ(run_of_block(std::span<const std::byte, BLOCK_SIZE>(Block(BLOCK_SIZE).data(), BLOCK_SIZE)),
            std::nullopt);
}

}  // namespace
}  // namespace capsleuth
