#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "common/error.h"
#include "format/block.h"

namespace capsleuth {

/// Blocks read together in one request.
inline constexpr std::size_t READ_CHUNK_BLOCKS = 16;

/// Unreadable blocks in a row after which the rest of a file is taken as
/// unreadable without further reads.
inline constexpr std::uint64_t UNREADABLE_RUN_LIMIT = 256;

/// A run of blocks as they came off the drive.
struct Chunk {
  std::span<const std::byte> data;  // `count` blocks
  std::uint64_t first_block = 0;    // in the file
  std::uint64_t count = 0;          // 0: the file is done
  std::uint64_t unreadable = 0;     // bit j set: block j could not be read (its bytes mean nothing)
  std::optional<Error> error;       // the read that ended the file: the pass ends with it
};

/// Reads the blocks of one open test file ahead of the checker, on a thread
/// of its own, into a few reused buffers: while the checker works on one
/// chunk, the next ones are being read. A failed read is tried once more,
/// then the block is skipped and marked unreadable; after
/// UNREADABLE_RUN_LIMIT of them in a row the rest of the file is marked
/// without reading. An early end of file and a device that is gone (ENODEV,
/// ENXIO, ENOTCONN) end the file with an error. Without a thread, chunks are
/// read when asked for.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t blocks);
  /// Stops reading (a read under way is finished first) and joins the thread.
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// The next chunk; valid until the next call.
  Chunk next();

 private:
  static constexpr std::size_t SLOTS = 4;

  Chunk read(std::uint64_t chunk);
  void work();

  const int fd_;
  const std::uint64_t blocks_;
  const std::uint64_t chunk_count_;
  std::unique_ptr<std::byte[]> buffers_[SLOTS];
  Chunk chunks_[SLOTS];
  std::uint64_t unreadable_run_ = 0;  // the reader's own count

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t read_ = 0;      // chunks the thread has read
  std::uint64_t released_ = 0;  // chunks the checker is done with
  bool stopping_ = false;
  std::uint64_t taken_ = 0;  // chunks handed out (the checker's own count)
  std::thread worker_;
};

}  // namespace capsleuth
