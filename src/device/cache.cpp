#include "device/cache.h"

#include <unistd.h>

#include <thread>

#include "device/spawn.h"
#include "ui/style.h"

namespace capsleuth {

CacheSystem real_cache_system() {
  return CacheSystem{
      .is_root = [] { return ::geteuid() == 0; },
      .run_quietly = run_quietly,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

void clear_disk_cache(const OutputStyle& style, const CacheSystem& system) {
  say(style, "Clearing disk cache for accurate verification...\n",
      paint("Clearing disk cache for accurate verification...", DIMMED) + "\n");
  if (system.is_root()) {
    say(style, "Clearing disk cache (requires root)...\n",
        paint("Clearing disk cache (requires root)...", DIMMED) + "\n");
    // Drops the page cache with the dentry and inode caches; the outcome does
    // not matter (no sysctl, a container that refuses the write).
    system.run_quietly({"sysctl", "vm.drop_caches=3"});
    system.sleep(std::chrono::milliseconds(1000));
  } else {
    const std::string_view note =
        "Note: Running as non-root: the cached pages of each test file are dropped before it is read; only "
        "root "
        "can drop the whole page cache, which some file systems need";
    say(style, std::string(note) + "\n", paint(note, YELLOW) + "\n");
  }
  system.sleep(std::chrono::milliseconds(500));
}

}  // namespace capsleuth
