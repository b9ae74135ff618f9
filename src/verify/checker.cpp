#include "verify/checker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace capsleuth {

namespace {

bool device_gone(int code) { return code == ENODEV || code == ENXIO || code == ENOTCONN; }

// Reads `size` bytes at `offset`, continuing short reads and retrying
// interrupted ones. Returns the bytes read; `error` is the errno that stopped
// it (0 at end of file or when all was read).
std::size_t read_at(const PositionalRead& read, int fd, std::byte* into, std::size_t size,
                    std::uint64_t offset, int& error) {
  std::size_t filled = 0;
  error = 0;
  while (filled < size) {
    const ssize_t got = read(fd, into + filled, size - filled, offset + filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  return filled;
}

Error read_error(int error) {
  return error == 0 ? make_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer") : os_error(error);
}

}  // namespace

ssize_t system_pread(int fd, std::byte* into, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset));
}

unsigned checker_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 2u); }

Result<std::uint64_t> end_of_unreadable(int fd, std::uint64_t bad, std::uint64_t blocks,
                                        const PositionalRead& read) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(BLOCK_SIZE);
  const auto readable = [&](std::uint64_t block) -> Result<bool> {
    int error = 0;
    if (read_at(read, fd, buffer.get(), BLOCK_SIZE, block * BLOCK_SIZE, error) == BLOCK_SIZE) return true;
    if (error == 0 || device_gone(error)) return fail(read_error(error));
    return false;
  };
  // Ahead until a read succeeds: `bad` failed, `good` read (or is the end).
  std::uint64_t good = blocks;
  for (std::uint64_t step = 1; bad + step < blocks; step *= 2) {
    Result<bool> ok = readable(bad + step);
    if (!ok) return fail(ok.error());
    if (*ok) {
      good = bad + step;
      break;
    }
    bad += step;
  }
  // Then back to where the good part starts.
  while (good - bad > 1) {
    const std::uint64_t middle = bad + (good - bad) / 2;
    Result<bool> ok = readable(middle);
    if (!ok) return fail(ok.error());
    (*ok ? good : bad) = middle;
  }
  return good;
}

FileChecker::FileChecker(int fd, std::uint64_t start, std::uint64_t blocks, const BlockExpectation& first,
                         unsigned workers, bool in_turns, PositionalRead read)
    : fd_(fd),
      read_(std::move(read)),
      start_(std::min(start, blocks)),
      blocks_(blocks),
      chunk_count_((blocks_ - start_ + CHECK_CHUNK_BLOCKS - 1) / CHECK_CHUNK_BLOCKS),
      first_(first),
      in_turns_(in_turns) {
  const unsigned wanted = static_cast<unsigned>(std::min<std::uint64_t>(workers, chunk_count_));
  try {
    for (unsigned i = 0; i < wanted; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started do the work.
  }
  if (workers_.empty()) {
    inline_buffer_ = std::make_unique_for_overwrite<std::byte[]>(CHECK_CHUNK_BLOCKS * BLOCK_SIZE);
  }
}

FileChecker::~FileChecker() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  turn_changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void FileChecker::read_blocks(CheckedChunk& out, std::byte* buffer) const {
  const std::uint64_t offset = out.first_block * BLOCK_SIZE;
  const std::size_t size = static_cast<std::size_t>(out.count * BLOCK_SIZE);
  int error = 0;
  const std::size_t filled = read_at(read_, fd_, buffer, size, offset, error);
  if (filled == size) return;
  if (error == 0 || device_gone(error)) {
    out.error = read_error(error);
    out.count = filled / BLOCK_SIZE;
    return;
  }
  // Blocks read whole before the failure stand; each one after it gets a
  // read of its own and a second chance.
  for (std::uint64_t j = filled / BLOCK_SIZE; j < out.count; ++j) {
    std::size_t got = 0;
    for (int attempt = 0; attempt < 2 && got < BLOCK_SIZE; ++attempt) {
      got = read_at(read_, fd_, buffer + j * BLOCK_SIZE, BLOCK_SIZE, offset + j * BLOCK_SIZE, error);
      if (got < BLOCK_SIZE && (error == 0 || device_gone(error))) {
        out.error = read_error(error);
        out.count = j;
        return;
      }
    }
    if (got < BLOCK_SIZE) out.unreadable |= std::uint64_t{1} << j;
  }
}

void FileChecker::classify(CheckedChunk& out, const std::byte* buffer) const {
  BlockExpectation expected = first_;
  for (std::uint64_t j = 0; j < out.count; ++j) {
    if (out.unreadable >> j & 1) continue;
    expected.position = first_.position + out.first_block + j;
    out.readings[j] =
        classify_block(std::span<const std::byte, BLOCK_SIZE>(buffer + j * BLOCK_SIZE, BLOCK_SIZE), expected);
  }
}

CheckedChunk FileChecker::check(std::uint64_t chunk, std::byte* buffer) {
  CheckedChunk out;
  out.first_block = start_ + chunk * CHECK_CHUNK_BLOCKS;
  out.count = std::min<std::uint64_t>(CHECK_CHUNK_BLOCKS, blocks_ - out.first_block);
  if (!in_turns_) {
    read_blocks(out, buffer);
    classify(out, buffer);
    return out;
  }
  // Reads go in file order, one at a time: a worker waits for its chunk's turn
  // (there is none to wait for without workers).
  {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return stopping_ || read_turn_ == chunk; });
    if (stopping_) return out;
  }
  read_blocks(out, buffer);
  {
    const std::lock_guard lock(mutex_);
    read_turn_ = chunk + 1;
  }
  turn_changed_.notify_all();
  classify(out, buffer);
  return out;
}

void FileChecker::work() {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(CHECK_CHUNK_BLOCKS * BLOCK_SIZE);
  for (;;) {
    std::uint64_t chunk = 0;
    {
      // A chunk is claimed once its slot is free: at most SLOTS chunks ahead of the caller.
      std::unique_lock lock(mutex_);
      ++workers_waiting_;
      changed_.wait(lock, [&] { return stopping_ || claimed_ >= chunk_count_ || claimed_ < taken_ + SLOTS; });
      --workers_waiting_;
      if (stopping_ || claimed_ >= chunk_count_) return;
      chunk = claimed_++;
    }
    CheckedChunk done = check(chunk, buffer.get());
    const bool last = done.error.has_value();
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      slots_[chunk % SLOTS] = std::move(done);
      // A file that ended early has no chunks after this one.
      if (last) {
        claimed_ = std::max(claimed_, chunk_count_);
        end_ = std::min(end_, chunk + 1);
      }
      wake = last || batch_ready();
    }
    // Wake-ups cost system calls: only for someone who waits.
    if (wake) changed_.notify_all();
  }
}

bool FileChecker::batch_ready() const {
  if (caller_wants_ == 0) return false;
  for (std::uint64_t chunk = taken_; chunk < std::min(caller_wants_, end_); ++chunk)
    if (!slots_[chunk % SLOTS]) return false;
  return true;
}

CheckedChunk FileChecker::next() {
  if (taken_ >= chunk_count_) return {};
  const std::uint64_t chunk = taken_;
  if (workers_.empty()) {
    ++taken_;
    CheckedChunk done = check(chunk, inline_buffer_.get());
    if (done.error) taken_ = chunk_count_;
    return done;
  }
  std::unique_lock lock(mutex_);
  if (!slots_[chunk % SLOTS]) {
    caller_wants_ = std::min(chunk + WAKE_BATCH, chunk_count_);
    changed_.wait(lock, [&] { return slots_[chunk % SLOTS].has_value(); });
    caller_wants_ = 0;
  }
  CheckedChunk done = std::move(*slots_[chunk % SLOTS]);
  slots_[chunk % SLOTS].reset();
  taken_ = done.error ? chunk_count_ : chunk + 1;
  const bool wake = workers_waiting_ > 0;
  lock.unlock();
  if (wake) changed_.notify_all();
  return done;
}

}  // namespace capsleuth
