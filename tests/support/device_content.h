#pragma once
// The user's data on a test device: noise written over all of it, and a hash
// of what it reads back, to tell that a run gave everything back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace capsleuth::testing {

inline constexpr std::size_t DIRECT_CHUNK = std::size_t{1} << 20;

/// One buffer of DIRECT_CHUNK bytes aligned for direct I/O.
struct AlignedChunk {
  void* data = nullptr;
  AlignedChunk() {
    if (::posix_memalign(&data, 4096, DIRECT_CHUNK) != 0) data = nullptr;
  }
  ~AlignedChunk() { std::free(data); }
  AlignedChunk(const AlignedChunk&) = delete;
  AlignedChunk& operator=(const AlignedChunk&) = delete;
};

/// Fills the first `size` bytes of the device with noise from `seed`,
/// through O_DIRECT; sectors that take no writes keep what they held. False
/// when the device cannot be opened or synced.
bool fill_with_noise(const std::string& device, std::uint64_t size, std::uint64_t seed);

/// A hash of everything the first `size` bytes read back, through O_DIRECT
/// (FNV-1a over words; unreadable sectors count as unreadable); 0 when the
/// device cannot be opened.
std::uint64_t content_hash(const std::string& device, std::uint64_t size);

}  // namespace capsleuth::testing
