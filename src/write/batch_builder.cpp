#include "write/batch_builder.h"

#include <system_error>

#include "core/block.h"

namespace capsleuth {

BatchBuilder::BatchBuilder(const RunId& run, std::uint64_t first_block, std::uint64_t block_count,
                           std::size_t batch_blocks)
    : run_(run),
      first_block_(first_block),
      block_count_(block_count),
      batch_blocks_(batch_blocks),
      batch_count_((block_count + batch_blocks - 1) / batch_blocks) {
  for (auto& buffer : buffers_) buffer.emplace(batch_blocks * BLOCK_SIZE);
  if (batch_count_ < 2) return;  // nothing to overlap with
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: every batch is built when it is asked for.
  }
}

BatchBuilder::~BatchBuilder() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::span<std::byte> BatchBuilder::build(std::uint64_t batch) {
  const std::uint64_t first = batch * batch_blocks_;
  const std::uint64_t count = std::min<std::uint64_t>(batch_blocks_, block_count_ - first);
  std::byte* const buffer = buffers_[batch % SLOTS]->span().data();
  for (std::uint64_t i = 0; i < count; ++i) {
    make_test_block(run_, first_block_ + first + i,
                    std::span<std::byte, BLOCK_SIZE>(buffer + i * BLOCK_SIZE, BLOCK_SIZE));
  }
  return {buffer, static_cast<std::size_t>(count * BLOCK_SIZE)};
}

void BatchBuilder::work() {
  for (std::uint64_t batch = 0; batch < batch_count_; ++batch) {
    {
      // A slot is free once the writer is done with the batch that last used it.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || batch < released_ + SLOTS; });
      if (stopping_) return;
    }
    const std::span<std::byte> built = build(batch);
    {
      const std::lock_guard lock(mutex_);
      built_batches_[batch % SLOTS] = built;
      built_ = batch + 1;
    }
    changed_.notify_all();
  }
}

std::span<const std::byte> BatchBuilder::next() {
  if (taken_ >= batch_count_) return {};
  const std::uint64_t batch = taken_++;
  if (!worker_.joinable()) return build(batch);
  std::unique_lock lock(mutex_);
  released_ = batch;  // the batch handed out before this one is written
  changed_.notify_all();
  changed_.wait(lock, [&] { return built_ > batch; });
  return built_batches_[batch % SLOTS];
}

}  // namespace capsleuth
