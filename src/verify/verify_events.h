#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/file_in_phase.h"
#include "core/profile.h"
#include "device/cache.h"

namespace capsleuth {

/// What the read-back pass reports as it goes: the cache flush (through the
/// CacheEvents part), the files it finds, each file's progress and damage,
/// the first loop, its end. Paths come as the system spells them.
class VerifyEvents : public CacheEvents {
 public:
  /// `count` test files are to be read back.
  virtual void files_found(std::size_t count) = 0;
  /// File `number` of `count`, at `path`, is taken up.
  virtual void file_started(std::size_t number, std::size_t count, std::string_view path) = 0;
  /// The file cannot be opened or measured: its blocks count as unreadable.
  virtual void file_unreadable(const Error& error) = 0;
  /// The file holds no whole block: nothing to read in it.
  virtual void file_empty() = 0;
  /// The file is shorter than written: `missing` blocks count as unreadable.
  virtual void file_short(std::uint64_t missing) = 0;
  /// Reading the file of `bytes` begins.
  virtual void file_reading(std::uint64_t bytes, const FileInPhase& file) = 0;
  /// `blocks` of the file read; the pass so far holds `unique` distinct
  /// block numbers and `damaged` blocks that are not intact.
  virtual void read_progress(std::uint64_t blocks, std::uint64_t unique, std::uint64_t damaged) = 0;
  /// Every one of the file's `blocks` was read and judged.
  virtual void file_verified(std::uint64_t blocks) = 0;
  /// The file is done with, however it ended (a file whose reading stopped
  /// short gets no file_verified).
  virtual void file_closed() = 0;
  /// The first block number the drive gave back twice: block `number`, read
  /// first `first_at` and again `at` blocks into the pass.
  virtual void loop_found(std::uint64_t number, std::uint64_t first_at, std::uint64_t at) = 0;
  /// The pass stops at the user's request.
  virtual void stopped_by_user() = 0;
  /// The pass ended (also by a failure or a stop); `profile` is its speed.
  virtual void pass_ended(const PhaseProfile& profile) = 0;

 protected:
  ~VerifyEvents() = default;
};

}  // namespace capsleuth
