#include "verify/reader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace capsleuth {

namespace {

bool device_gone(int code) { return code == ENODEV || code == ENXIO || code == ENOTCONN; }

// Reads `size` bytes at `offset`, continuing short reads and retrying
// interrupted ones. Returns the bytes read; `error` is the errno that stopped
// it (0 at end of file or when all was read).
std::size_t read_at(int fd, std::byte* into, std::size_t size, std::uint64_t offset, int& error) {
  std::size_t filled = 0;
  error = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, into + filled, size - filled, static_cast<off_t>(offset + filled));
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

}  // namespace

FileReader::FileReader(int fd, std::uint64_t blocks)
    : fd_(fd), blocks_(blocks), chunk_count_((blocks + READ_CHUNK_BLOCKS - 1) / READ_CHUNK_BLOCKS) {
  for (auto& buffer : buffers_)
    buffer = std::make_unique_for_overwrite<std::byte[]>(READ_CHUNK_BLOCKS * BLOCK_SIZE);
  if (chunk_count_ < 2) return;  // nothing to overlap with
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: every chunk is read when it is asked for.
  }
}

FileReader::~FileReader() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

Chunk FileReader::read(std::uint64_t chunk) {
  Chunk out;
  out.first_block = chunk * READ_CHUNK_BLOCKS;
  out.count = std::min<std::uint64_t>(READ_CHUNK_BLOCKS, blocks_ - out.first_block);
  std::byte* const buffer = buffers_[chunk % SLOTS].get();
  out.data = {buffer, static_cast<std::size_t>(out.count * BLOCK_SIZE)};
  const std::uint64_t offset = out.first_block * BLOCK_SIZE;

  // A long run of failures: the rest of the file is not worth the wait.
  if (unreadable_run_ >= UNREADABLE_RUN_LIMIT) {
    out.unreadable = (std::uint64_t{1} << out.count) - 1;
    unreadable_run_ += out.count;
    return out;
  }
  int error = 0;
  const std::size_t filled = read_at(fd_, buffer, out.data.size(), offset, error);
  if (filled == out.data.size()) {
    unreadable_run_ = 0;
    return out;
  }
  if (error == 0 || device_gone(error)) {
    out.error =
        error == 0 ? make_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer") : os_error(error);
    return out;
  }
  // Blocks read whole before the failure stand; each one after it gets a
  // read of its own and a second chance.
  for (std::uint64_t j = filled / BLOCK_SIZE; j < out.count; ++j) {
    std::byte* const block = buffer + j * BLOCK_SIZE;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      const std::size_t got = read_at(fd_, block, BLOCK_SIZE, offset + j * BLOCK_SIZE, error);
      if (got == BLOCK_SIZE) ok = true;
      if (got < BLOCK_SIZE && (error == 0 || device_gone(error))) {
        out.error = error == 0 ? make_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer")
                               : os_error(error);
        out.count = j;
        out.data = out.data.first(static_cast<std::size_t>(j * BLOCK_SIZE));
        return out;
      }
    }
    if (ok) {
      unreadable_run_ = 0;
    } else {
      out.unreadable |= std::uint64_t{1} << j;
      ++unreadable_run_;
    }
  }
  return out;
}

void FileReader::work() {
  for (std::uint64_t chunk = 0; chunk < chunk_count_; ++chunk) {
    {
      // A slot is free once the checker is done with the chunk that last used it.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || chunk < released_ + SLOTS; });
      if (stopping_) return;
    }
    Chunk done = read(chunk);
    const bool last = done.error.has_value();
    {
      const std::lock_guard lock(mutex_);
      chunks_[chunk % SLOTS] = std::move(done);
      read_ = chunk + 1;
    }
    changed_.notify_all();
    if (last) return;
  }
}

Chunk FileReader::next() {
  if (taken_ >= chunk_count_) return {};
  const std::uint64_t chunk = taken_++;
  if (!worker_.joinable()) {
    Chunk done = read(chunk);
    if (done.error) taken_ = chunk_count_;
    return done;
  }
  std::unique_lock lock(mutex_);
  released_ = chunk;  // the chunk handed out before this one is checked
  changed_.notify_all();
  changed_.wait(lock, [&] { return read_ > chunk; });
  Chunk done = chunks_[chunk % SLOTS];
  if (done.error) taken_ = chunk_count_;
  return done;
}

}  // namespace capsleuth
