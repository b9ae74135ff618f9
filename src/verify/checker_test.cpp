#include "verify/checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "device/unique_fd.h"
#include "core/block.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::TempDir;

// A sparse file of `blocks` blocks whose headers number them 0, 1, 2, ...
void write_numbered(const std::string& path, std::uint64_t blocks) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(blocks * BLOCK_SIZE)), 0);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    std::array<std::byte, 8> header{};
    encode_block_header(k, header);
    ASSERT_EQ(::pwrite(fd.get(), header.data(), 8, static_cast<off_t>(k * BLOCK_SIZE)), 8);
  }
}

// Every way of reading gives the chunks in file order, each block read into
// its own chunk, and a file that ends early gives its blocks up to the end,
// then the end as an error, then nothing. Many rounds: the workers race.
TEST(FileChecker, ChunksInOrderAndTheEarlyEnd) {
  TempDir dir;
  const std::string path = dir / "t_1.dat";
  constexpr std::uint64_t SIZE = 10 * CHECK_CHUNK_BLOCKS + 5;  // blocks the checker is told of
  struct Case {
    unsigned workers;
    bool in_turns;
    std::uint64_t start;
    std::uint64_t on_disk;  // blocks the file really has
  };
  for (const Case c :
       {Case{0, true, 0, SIZE}, Case{1, true, 3, SIZE}, Case{2, true, 0, SIZE}, Case{2, false, 0, SIZE},
        Case{2, true, 7, 6 * CHECK_CHUNK_BLOCKS + 9}, Case{2, false, 0, 6 * CHECK_CHUNK_BLOCKS + 9},
        Case{2, false, 0, 2 * CHECK_CHUNK_BLOCKS}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, in turns " << c.in_turns << ", from "
                                      << c.start << ", " << c.on_disk << " blocks on disk");
    write_numbered(path, c.on_disk);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    for (int round = 0; round < 30; ++round) {
      FileChecker checker(fd.get(), c.start, SIZE,
                          BlockExpectation{.run = std::nullopt, .total_blocks = SIZE}, c.workers, c.in_turns);
      std::uint64_t next_block = c.start;
      for (;;) {
        const CheckedChunk chunk = checker.next();
        ASSERT_EQ(chunk.first_block, chunk.count == 0 && !chunk.error ? 0 : next_block);
        for (std::uint64_t j = 0; j < chunk.count; ++j) {
          EXPECT_EQ(chunk.readings[j].kind, BlockClass::Intact);
          EXPECT_EQ(chunk.readings[j].number, next_block + j);
        }
        next_block += chunk.count;
        if (chunk.error) {
          EXPECT_EQ(chunk.error->kind, ErrorKind::UnexpectedEof);
          EXPECT_EQ(checker.next().count, 0u) << "nothing after the end";
          break;
        }
        if (chunk.count == 0) break;
      }
      EXPECT_EQ(next_block, c.on_disk) << "round " << round;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace capsleuth
