#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/block.h"
#include "device/aligned_buffer.h"

namespace capsleuth {

/// Builds the batches of one test file ahead of the writer, on a thread of its
/// own: while batch k goes to the device, batch k + 1 is being built, so that
/// generating test data overlaps the writes instead of adding to them. Each
/// thread uses its own keystream; the blocks are the same as built inline. When no thread can be started,
/// batches are built inline.
class BatchBuilder {
 public:
  /// `block_count` blocks of `run` numbered from `first_block`, in batches of up to `batch_blocks`.
  BatchBuilder(const RunId& run, std::uint64_t first_block, std::uint64_t block_count,
               std::size_t batch_blocks);
  /// Stops building (a batch under way is finished first) and joins the thread.
  ~BatchBuilder();
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  /// The next batch, built; empty after the last one. Valid until the next call.
  std::span<const std::byte> next();

 private:
  static constexpr std::size_t SLOTS = 2;

  std::span<std::byte> build(std::uint64_t batch);
  void work();

  const RunId run_;
  const std::uint64_t first_block_;
  const std::uint64_t block_count_;
  const std::size_t batch_blocks_;
  const std::uint64_t batch_count_;
  // Aligned for O_DIRECT writes, which take them without a copy.
  std::optional<AlignedBuffer> buffers_[SLOTS];
  std::span<std::byte> built_batches_[SLOTS];

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t built_ = 0;     // batches the thread has built
  std::uint64_t released_ = 0;  // batches the writer is done with
  bool stopping_ = false;
  std::uint64_t taken_ = 0;  // batches handed out (the writer's own count)
  std::thread worker_;
};

}  // namespace capsleuth
