#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/classify.h"
#include "core/error.h"

namespace capsleuth {

/// Blocks read and checked together: 2 MiB, which stays in a core's cache
/// between the read and the check.
inline constexpr std::size_t CHECK_CHUNK_BLOCKS = 32;

/// Unreadable blocks in a row after which the reader skips ahead to find
/// where the bad range ends (`end_of_unreadable`) instead of reading on.
inline constexpr std::uint64_t UNREADABLE_RUN_LIMIT = 64;

/// The positional read of a test file, pread(2) unless a test scripts it:
/// the bytes read, 0 at the end of the file, or -1 with errno set. Called
/// once a system call (a whole chunk at a time where the reads go well).
using PositionalRead =
    std::function<ssize_t(int fd, std::byte* into, std::size_t size, std::uint64_t offset)>;

/// pread(2).
ssize_t system_pread(int fd, std::byte* into, std::size_t size, std::uint64_t offset);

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
/// in order. With `in_turns` the workers take turns to read, chunk after
/// chunk: the drive sees one sequential stream (as a USB stick or a FUSE file
/// system serves best), and one worker checks while the other reads; without
/// it (files in memory) they read at once. A failed read is tried once more,
/// then the block is marked unreadable. An early end of file and a device
/// that is gone (ENODEV, ENXIO, ENOTCONN) end the file with an error. Without
/// threads, chunks are read when asked for. Every read goes through `read`.
class FileChecker {
 public:
  /// Reads blocks `start` to `blocks` of the file. `first` is what the file's
  /// block 0 is expected to be (its position moves on block by block).
  FileChecker(int fd, std::uint64_t start, std::uint64_t blocks, const BlockExpectation& first,
              unsigned workers, bool in_turns = true, PositionalRead read = system_pread);
  /// Stops the workers (reads under way are finished first) and joins them.
  ~FileChecker();
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  /// The next chunk, in file order.
  CheckedChunk next();

 private:
  static constexpr std::size_t SLOTS = 8;
  // A waiting caller is woken when this many chunks are ready (or the file
  // ended early): one wake-up for several chunks.
  static constexpr std::uint64_t WAKE_BATCH = 4;
  static_assert(WAKE_BATCH <= SLOTS);

  CheckedChunk check(std::uint64_t chunk, std::byte* buffer);
  // Whether the chunks a waiting caller wants are all in their slots (under the lock).
  bool batch_ready() const;
  // Reads the blocks of `out` into `buffer`; an early end of the file sets
  // `out.error` and shortens `out.count`.
  void read_blocks(CheckedChunk& out, std::byte* buffer) const;
  void classify(CheckedChunk& out, const std::byte* buffer) const;
  void work();

  const int fd_;
  const PositionalRead read_;
  const std::uint64_t start_;
  const std::uint64_t blocks_;
  const std::uint64_t chunk_count_;
  const BlockExpectation first_;
  const bool in_turns_;  // workers read in turns

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::optional<CheckedChunk>, SLOTS> slots_;
  std::uint64_t claimed_ = 0;    // chunks handed to workers
  std::uint64_t taken_ = 0;      // chunks handed to the caller
  std::uint64_t read_turn_ = 0;  // the chunk whose read goes next
  std::condition_variable turn_changed_;
  bool stopping_ = false;
  // A waiting caller's wake-up point: the chunks before it read; 0 when none waits.
  std::uint64_t caller_wants_ = 0;
  std::uint64_t end_ = ~std::uint64_t{0};  // the chunk after one that ended the file early
  unsigned workers_waiting_ = 0;
  std::vector<std::thread> workers_;
  std::unique_ptr<std::byte[]> inline_buffer_;  // without workers
};

/// Where a bad range that holds block `bad` ends: the first block after it
/// that reads whole, or `blocks` when none does. It probes ahead at doubling
/// distances until a read succeeds, then halves the stretch between the last
/// failed probe and that one, so a range of n blocks costs about 2 log2(n)
/// reads; blocks between two failed reads are taken as unreadable without a
/// read of their own. Fails when the file ends early or the device is gone.
Result<std::uint64_t> end_of_unreadable(int fd, std::uint64_t bad, std::uint64_t blocks,
                                        const PositionalRead& read = system_pread);

/// Worker threads for a pass on this machine: one a core, at most two. Two
/// check faster than any drive reads; each holds a chunk buffer of 2 MiB.
unsigned checker_threads();

}  // namespace capsleuth
