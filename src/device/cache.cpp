#include "device/cache.h"

#include <unistd.h>

#include <thread>

#include "device/spawn.h"

namespace capsleuth {

CacheSystem real_cache_system() {
  return CacheSystem{
      .is_root = [] { return ::geteuid() == 0; },
      .run_quietly = run_quietly,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

void clear_disk_cache(CacheEvents& events, const CacheSystem& system) {
  const bool root = system.is_root();
  events.clearing_cache(root ? CacheClearing::WholeCache : CacheClearing::PerFile);
  if (root) {
    // Drops the page cache with the dentry and inode caches; the outcome does
    // not matter (no sysctl, a container that refuses the write).
    system.run_quietly({"sysctl", "vm.drop_caches=3"});
    system.sleep(std::chrono::milliseconds(1000));
  }
  system.sleep(std::chrono::milliseconds(500));
}

}  // namespace capsleuth
