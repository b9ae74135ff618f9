#include "device/cache.h"

#include <unistd.h>

#include "device/spawn.h"

namespace capsleuth {

CacheSystem real_cache_system() {
  return CacheSystem{
      .is_root = [] { return ::geteuid() == 0; },
      .run_quietly = run_quietly,
  };
}

void clear_disk_cache(CacheEvents& events, const CacheSystem& system, bool in_memory) {
  const bool root = system.is_root();
  events.clearing_cache(root ? CacheClearing::WholeCache : CacheClearing::PerFile);
  if (root && !in_memory) {
    // Drops the page cache with the dentry and inode caches; the outcome does
    // not matter (no sysctl, a container that refuses the write).
    system.run_quietly({"sysctl", "vm.drop_caches=3"});
  }
}

}  // namespace capsleuth
