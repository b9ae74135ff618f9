#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "format/classify.h"

namespace capsleuth {

/// Blocks read and checked together: 2 MiB, which stays in a core's cache
/// between the read and the check.
inline constexpr std::size_t CHECK_CHUNK_BLOCKS = 32;

/// Unreadable blocks in a row after which the rest of a file counts as
/// unreadable without further reads.
inline constexpr std::uint64_t UNREADABLE_RUN_LIMIT = 256;

/// A run of blocks of one file as they came off the drive, each classified.
struct CheckedChunk {
  std::uint64_t first_block = 0;  // in the file
  std::uint64_t count = 0;        // 0: the file is done
  std::array<BlockReading, CHECK_CHUNK_BLOCKS> readings{};
  std::uint64_t unreadable = 0;  // bit j set: block j could not be read (its reading means nothing)
  std::optional<Error> error;    // the read that ended the file: the pass ends with it
};

/// Reads and classifies the blocks of one open test file on worker threads,
/// each into a buffer of its own (so the data is checked while it is still in
/// that core's cache), a few chunks ahead of the caller, who takes the chunks
/// in order. A failed read is tried once more, then the block is marked
/// unreadable; once UNREADABLE_RUN_LIMIT of them came in a row, the workers
/// read no further (the caller counts the rest itself). An early end of file
/// and a device that is gone (ENODEV, ENXIO, ENOTCONN) end the file with an
/// error. Without threads, chunks are read when asked for.
class FileChecker {
 public:
  /// `first` is what the file's block 0 is expected to be (its position moves on block by block).
  FileChecker(int fd, std::uint64_t blocks, const BlockExpectation& first, unsigned workers);
  /// Stops the workers (reads under way are finished first) and joins them.
  ~FileChecker();
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  /// The next chunk, in file order.
  CheckedChunk next();

  /// The caller saw UNREADABLE_RUN_LIMIT unreadable blocks in a row: read no more.
  void give_up() { given_up_.store(true); }

 private:
  static constexpr std::size_t SLOTS = 8;

  CheckedChunk check(std::uint64_t chunk, std::byte* buffer);
  void work();

  const int fd_;
  const std::uint64_t blocks_;
  const std::uint64_t chunk_count_;
  const BlockExpectation first_;
  std::atomic<bool> given_up_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::optional<CheckedChunk>, SLOTS> slots_;
  std::uint64_t claimed_ = 0;  // chunks handed to workers
  std::uint64_t taken_ = 0;    // chunks handed to the caller
  bool stopping_ = false;
  bool caller_waiting_ = false;
  unsigned workers_waiting_ = 0;
  std::vector<std::thread> workers_;
  std::unique_ptr<std::byte[]> inline_buffer_;  // without workers
};

/// Worker threads for a pass on this machine: one a core, at most two. Two
/// check faster than any drive reads; each holds a chunk buffer of 2 MiB.
unsigned checker_threads();

}  // namespace capsleuth
