#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace fakedrive::testing {

/// The simulator mounted on a fresh directory for one test, unmounted and
/// stopped when dropped. Needs root and /dev/fuse.
class FakeMount {
 public:
  /// Mounts with these -o options (backing=... is added); nullptr, with the
  /// reason in `why`, when it cannot run here.
  static std::unique_ptr<FakeMount> create(const std::string& options, std::string* why);
  ~FakeMount();
  FakeMount(const FakeMount&) = delete;
  FakeMount& operator=(const FakeMount&) = delete;

  const std::string& path() const { return mountpoint_; }
  std::string operator/(std::string_view name) const { return mountpoint_ + "/" + std::string(name); }
  /// The daemon's stderr so far, for failure messages.
  std::string log() const;

 private:
  FakeMount() = default;
  capsleuth::testing::TempDir dir_{capsleuth::testing::TempDir::Place::Memory};
  std::string mountpoint_;
  std::string backing_;  // in /dev/shm when there is one: RAM, like the flash it stands for
  pid_t pid_ = -1;
};

}  // namespace fakedrive::testing

/// Declares `var`, a mounted fake drive with `options`, or skips the test.
#define FAKEDRIVE_MOUNT(var, options)                                                  \
  CAPSLEUTH_REQUIRE_ROOT();                                                            \
  std::string var##_why;                                                               \
  auto var##_mount = ::fakedrive::testing::FakeMount::create((options), &var##_why);   \
  if (!var##_mount) GTEST_SKIP() << "cannot mount the fake drive here: " << var##_why; \
  const auto& var = *var##_mount
