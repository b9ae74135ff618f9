#include "verify/checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/block.h"
#include "device/unique_fd.h"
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
  TempDir dir(TempDir::Place::Memory);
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

// A file read through the checker's PositionalRead, scripted block by block.
// Its blocks carry their numbers in their headers. A read stops short before
// a block whose next read is to fail, as a device hands over what it read
// before an error, and fails when it starts in one.
struct ScriptedFile {
  static constexpr int ALWAYS = INT_MAX;

  std::uint64_t size = 0;                // bytes; reads at the end return 0
  std::map<std::uint64_t, int> failing;  // block: how many reads starting in it fail with EIO
  std::uint64_t gone_at = UINT64_MAX;    // every read from this byte on fails with `gone_errno`
  int gone_errno = ENODEV;
  std::size_t most = SIZE_MAX;       // bytes one call returns at most
  int interrupts = 0;                // the first calls fail with EINTR
  std::vector<std::uint64_t> reads;  // the offset of every call
  std::mutex mutex;                  // workers may read at once

  PositionalRead read() {
    return [this](int, std::byte* into, std::size_t want, std::uint64_t offset) -> ssize_t {
      const std::lock_guard lock(mutex);
      reads.push_back(offset);
      int error = 0;
      if (interrupts > 0) {
        --interrupts;
        error = EINTR;
      } else if (offset >= gone_at) {
        error = gone_errno;
      } else if (const auto f = failing.find(offset / BLOCK_SIZE); f != failing.end() && f->second > 0) {
        if (f->second != ALWAYS) --f->second;
        error = EIO;
      }
      if (error != 0) {
        errno = error;
        return -1;
      }
      std::uint64_t end = std::min({offset + std::min(want, most), gone_at, std::max(size, offset)});
      for (const auto& [block, left] : failing)
        if (left > 0 && block * BLOCK_SIZE > offset) end = std::min(end, block * BLOCK_SIZE);
      fill(into, offset, end);
      return static_cast<ssize_t>(end - offset);
    };
  }

  static void fill(std::byte* into, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to;) {
      const std::uint64_t block = at / BLOCK_SIZE;
      const std::uint64_t in = at % BLOCK_SIZE;
      const std::uint64_t n = std::min(to, (block + 1) * BLOCK_SIZE) - at;
      std::memset(into + (at - from), 0x5a, n);
      std::array<std::byte, 8> header{};
      encode_block_header(block, header);
      if (in < header.size())
        std::memcpy(into + (at - from), header.data() + in, std::min<std::uint64_t>(n, header.size() - in));
      at += n;
    }
  }
};

// The error of a read that ended a file: `code` 0 for the file's own end,
// else the errno of a device that is gone.
void expect_read_error(const Error& error, int code) {
  EXPECT_EQ(error.kind, code == 0 ? ErrorKind::UnexpectedEof : ErrorKind::NotConnected);
  EXPECT_EQ(error.os_code, code);
}

// What one chunk should come back as.
struct ChunkWant {
  std::uint64_t count;
  std::uint64_t unreadable = 0;
  std::optional<int> error{};  // the errno that ended the file; 0 for its early end
};

// The reads of a chunk, their retries and the ends of a file, as every way
// of reading meets them. Two chunks of 32 blocks each.
TEST(FileChecker, ScriptedReads) {
  static_assert(CHECK_CHUNK_BLOCKS == 32, "the cases count in chunks of 32 blocks");
  constexpr std::uint64_t BLOCKS = 2 * CHECK_CHUNK_BLOCKS;
  constexpr std::uint64_t SIZE = BLOCKS * BLOCK_SIZE;
  constexpr int ALWAYS = ScriptedFile::ALWAYS;
  struct Case {
    const char* name;
    std::uint64_t size = SIZE;
    std::map<std::uint64_t, int> failing{};
    std::uint64_t gone_at = UINT64_MAX;
    int gone_errno = ENODEV;
    std::size_t most = SIZE_MAX;
    int interrupts = 0;
    std::vector<ChunkWant> want{{32}, {32}};
    std::optional<std::size_t> reads{};  // calls to read, where they are the point
  };
  const Case cases[] = {
      {.name = "one read a chunk", .reads = 2},
      {.name = "short and interrupted reads go on", .most = 40000, .interrupts = 3},
      {.name = "the chunk's read fails once", .failing = {{5, 1}}},
      {.name = "a block's own read fails once", .failing = {{3, 1}, {5, 1}}},
      {.name = "the chunk's read and a block's own fail", .failing = {{3, 2}}},
      // The chunk's read up to block 3, its read of block 3, two more of
      // block 3 and one of each block after it; then the next chunk's.
      {.name = "all three reads of a block fail",
       .failing = {{3, 3}},
       .want = {{32, 1u << 3}, {32}},
       .reads = 1 + 1 + 2 + 28 + 1},
      {.name = "after an unreadable block, one failing once",
       .failing = {{3, ALWAYS}, {5, 1}},
       .want = {{32, 1u << 3}, {32}}},
      {.name = "after an unreadable block, one failing both own reads",
       .failing = {{3, ALWAYS}, {5, 2}},
       .want = {{32, 1u << 3 | 1u << 5}, {32}}},
      {.name = "unreadable at both ends of the second chunk",
       .failing = {{32, ALWAYS}, {63, ALWAYS}},
       .most = 100000,
       .want = {{32}, {32, 1u | 1ull << 31}}},
      {.name = "device gone inside a block",
       .gone_at = 10 * BLOCK_SIZE + 1000,
       .most = 40000,
       .want = {{10, 0, ENODEV}}},
      {.name = "device gone at a block",
       .gone_at = 40 * BLOCK_SIZE,
       .gone_errno = ENXIO,
       .want = {{32}, {8, 0, ENXIO}}},
      {.name = "device gone while blocks are read one by one",
       .failing = {{3, ALWAYS}},
       .gone_at = 6 * BLOCK_SIZE,
       .gone_errno = ENOTCONN,
       .want = {{6, 1u << 3, ENOTCONN}}},
      {.name = "the file ends early", .size = 40 * BLOCK_SIZE + 100, .want = {{32}, {8, 0, 0}}},
      {.name = "the file ends while blocks are read one by one",
       .size = 5 * BLOCK_SIZE + 100,
       .failing = {{3, ALWAYS}},
       .want = {{5, 1u << 3, 0}}},
  };
  struct Mode {
    unsigned workers;
    bool in_turns;
  };
  for (const Case& c : cases) {
    for (const Mode mode : {Mode{0, true}, Mode{2, true}, Mode{2, false}}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", " << mode.workers << " workers, in turns " << mode.in_turns);
      ScriptedFile file;
      file.size = c.size;
      file.failing = c.failing;
      file.gone_at = c.gone_at;
      file.gone_errno = c.gone_errno;
      file.most = c.most;
      file.interrupts = c.interrupts;
      FileChecker checker(-1, 0, BLOCKS, BlockExpectation{.run = std::nullopt, .total_blocks = BLOCKS},
                          mode.workers, mode.in_turns, file.read());
      std::uint64_t first_block = 0;
      for (const ChunkWant& want : c.want) {
        const CheckedChunk chunk = checker.next();
        EXPECT_EQ(chunk.first_block, first_block);
        EXPECT_EQ(chunk.count, want.count);
        EXPECT_EQ(chunk.unreadable, want.unreadable);
        for (std::uint64_t j = 0; j < chunk.count; ++j) {
          if (chunk.unreadable >> j & 1) continue;
          EXPECT_EQ(chunk.readings[j].kind, BlockClass::Intact) << j;
          EXPECT_EQ(chunk.readings[j].number, first_block + j) << j;
        }
        ASSERT_EQ(chunk.error.has_value(), want.error.has_value());
        if (want.error) expect_read_error(*chunk.error, *want.error);
        first_block += chunk.count;
      }
      EXPECT_EQ(checker.next().count, 0u) << "nothing after the last chunk";
      if (c.reads) {
        EXPECT_EQ(file.reads.size(), *c.reads);
      }
    }
  }
}

// The end of a bad range is found exactly, with about 2 log2(n) reads for a
// range of n blocks; a read that ends the file ends the search with its error.
TEST(EndOfUnreadable, FindsTheEndOfABadRange) {
  constexpr std::uint64_t BLOCKS = 1000;
  struct Case {
    std::uint64_t from;  // the bad range: from .. to - 1; `from` is the bad block given
    std::uint64_t to;
    std::uint64_t size = BLOCKS * BLOCK_SIZE;
    std::uint64_t gone_at = UINT64_MAX;
    std::optional<int> error{};  // the errno that ended the search; 0 for the file's end
  };
  const Case cases[] = {
      {10, 11},
      {10, 12},
      {10, 13},
      {10, 74},
      {10, 75},
      {10, 500},
      {0, BLOCKS},
      {500, BLOCKS},
      {998, BLOCKS},
      {999, BLOCKS},
      {10, 500, BLOCKS * BLOCK_SIZE, 200 * BLOCK_SIZE, ENODEV},
      {10, 500, 60 * BLOCK_SIZE, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bad from " << c.from << " to " << c.to);
    ScriptedFile file;
    file.size = c.size;
    file.gone_at = c.gone_at;
    for (std::uint64_t k = c.from; k < c.to; ++k) file.failing[k] = ScriptedFile::ALWAYS;
    const Result<std::uint64_t> end = end_of_unreadable(-1, c.from, BLOCKS, file.read());
    if (c.error) {
      ASSERT_FALSE(end);
      expect_read_error(end.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(*end, c.to);
    EXPECT_LE(file.reads.size(), static_cast<std::size_t>(2 * std::bit_width(c.to - c.from))) << "reads";
    for (const std::uint64_t offset : file.reads) EXPECT_LT(offset, BLOCKS * BLOCK_SIZE);
  }
}

}  // namespace
}  // namespace capsleuth
