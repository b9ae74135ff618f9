#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ui/style.h"

namespace capsleuth {

/// What the cache flush asks of the operating system; tests hand in their own.
struct CacheSystem {
  /// True when the effective user id is 0.
  std::function<bool()> is_root;
  /// Starts a program found through PATH with its standard streams on
  /// /dev/null and waits for it; any failure is ignored.
  std::function<void(const std::vector<std::string>& argv)> run_quietly;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The real bindings: geteuid, run_quietly (device/spawn.h) and a thread sleep.
CacheSystem real_cache_system();

/// Asks the kernel to drop its page cache before the read-back: as root runs
/// "sysctl vm.drop_caches=3" and pauses 1.5 s, otherwise prints a note and
/// pauses 0.5 s. Cannot fail.
void clear_disk_cache(const OutputStyle& style, const CacheSystem& system = real_cache_system());

}  // namespace capsleuth
