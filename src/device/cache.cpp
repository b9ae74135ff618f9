#include "device/cache.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "device/spawn.h"

namespace capsleuth {

namespace {

// CAPSLEUTH_CACHE_PAUSE=off leaves the pauses out, for the end-to-end tests,
// whose drives live in RAM with nothing to settle; a run never does without
// them otherwise.
bool pauses_turned_off() {
  const char* value = std::getenv("CAPSLEUTH_CACHE_PAUSE");
  return value != nullptr && std::string_view(value) == "off";
}

}  // namespace

CacheSystem real_cache_system() {
  return CacheSystem{
      .is_root = [] { return ::geteuid() == 0; },
      .run_quietly = run_quietly,
      .sleep =
          [](std::chrono::milliseconds pause) {
            if (!pauses_turned_off()) std::this_thread::sleep_for(pause);
          },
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
