#include "support/device_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace capsleuth::testing {

// Fills the device with noise (the user's data), through O_DIRECT.
bool fill_with_noise(const std::string& device, std::uint64_t size, std::uint64_t seed) {
  const int fd = ::open(device.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return false;
  AlignedChunk chunk;
  // splitmix64: noise enough for the user's data, at a fraction of a Mersenne twister's cost.
  std::uint64_t state = seed;
  auto noise = [&state] {
    std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return z ^ (z >> 31);
  };
  auto* words = static_cast<std::uint64_t*>(chunk.data);
  for (std::uint64_t at = 0; at < size; at += DIRECT_CHUNK) {
    for (std::size_t i = 0; i < DIRECT_CHUNK / 8; ++i) words[i] = noise();
    if (::pwrite(fd, chunk.data, DIRECT_CHUNK, static_cast<off_t>(at)) == static_cast<ssize_t>(DIRECT_CHUNK))
      continue;
    // Sectors that take no writes keep what they held; the others get their noise.
    for (std::size_t sector = 0; sector < DIRECT_CHUNK; sector += 512)
      (void)::pwrite(fd, static_cast<const unsigned char*>(chunk.data) + sector, 512,
                     static_cast<off_t>(at + sector));
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// A hash of everything the device reads back, through O_DIRECT (FNV-1a over words).
std::uint64_t content_hash(const std::string& device, std::uint64_t size) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return 0;
  AlignedChunk chunk;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto* words = static_cast<const std::uint64_t*>(chunk.data);
  for (std::uint64_t at = 0; at < size; at += DIRECT_CHUNK) {
    if (::pread(fd, chunk.data, DIRECT_CHUNK, static_cast<off_t>(at)) != static_cast<ssize_t>(DIRECT_CHUNK)) {
      // Unreadable sectors count as what they are: unreadable, the same each time.
      for (std::size_t sector = 0; sector < DIRECT_CHUNK; sector += 512) {
        auto* bytes = static_cast<unsigned char*>(chunk.data) + sector;
        if (::pread(fd, bytes, 512, static_cast<off_t>(at + sector)) != 512) std::memset(bytes, 0xEE, 512);
      }
    }
    for (std::size_t i = 0; i < DIRECT_CHUNK / 8; ++i) hash = (hash ^ words[i]) * 0x100000001b3ULL;
  }
  ::close(fd);
  return hash;
}

}  // namespace capsleuth::testing
