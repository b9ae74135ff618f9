#pragma once
// A small disk for tests that make and mount file systems: a loop device over
// a file of zeros on a tmpfs of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace capsleuth::testing {

class ScratchDisk {
 public:
  /// A disk of `bytes` (a multiple of 512) reading all zeros; nullptr, with
  /// the reason in `why`, when none can be made here (it needs root and
  /// /dev/loop-control).
  static std::unique_ptr<ScratchDisk> create(std::uint64_t bytes, std::string* why);

  /// Detaches the device and unmounts the tmpfs.
  ~ScratchDisk();
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;

  /// "/dev/loopN".
  const std::string& device() const { return device_; }

 private:
  explicit ScratchDisk(TmpfsMount tmpfs) : tmpfs_(std::move(tmpfs)) {}
  TmpfsMount tmpfs_;
  std::string device_;
  int fd_ = -1;  // held open: with autoclear, the device detaches itself once it is closed
};

}  // namespace capsleuth::testing

/// Declares `var`, a ScratchDisk of `bytes`, or skips the test.
#define CAPSLEUTH_SCRATCH_DISK(var, bytes)                                                \
  CAPSLEUTH_REQUIRE_ROOT();                                                               \
  std::string var##_why;                                                                  \
  const auto var##_disk = ::capsleuth::testing::ScratchDisk::create((bytes), &var##_why); \
  if (!var##_disk) GTEST_SKIP() << "cannot make a loop device here: " << var##_why;       \
  const std::string& var = var##_disk->device()
