#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

/// The real bindings: geteuid, run_quietly (device/spawn.h) and a thread sleep
/// (none with CAPSLEUTH_CACHE_PAUSE=off in the environment).
CacheSystem real_cache_system();

/// How much of the page cache a run can drop before the read-back.
enum class CacheClearing {
  WholeCache,  // root: the whole page cache
  PerFile,     // anyone else: each test file's cached pages, as it is read
};

/// What the cache flush reports.
class CacheEvents {
 public:
  /// The flush starts, the way `clearing` says.
  virtual void clearing_cache(CacheClearing clearing) = 0;

 protected:
  ~CacheEvents() = default;
};

/// Asks the kernel to drop its page cache before the read-back: as root runs
/// "sysctl vm.drop_caches=3" and pauses 1.5 s, otherwise pauses 0.5 s (each
/// file's pages are dropped as it is read). Tells `events` which it does
/// first. Cannot fail.
void clear_disk_cache(CacheEvents& events, const CacheSystem& system = real_cache_system());

}  // namespace capsleuth
