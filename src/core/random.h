#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace capsleuth {

/// Bytes of keystream a generator hands out before it takes a fresh key.
inline constexpr std::uint64_t REKEY_INTERVAL = std::uint64_t{1} << 30;

/// Fills `out` with cryptographically strong random bytes from the calling
/// thread's own ChaCha20 generator, keyed from getrandom on first use and
/// rekeyed at least every REKEY_INTERVAL bytes. Aborts if the OS has no entropy
/// or the cipher cannot run: test data without randomness must never be written.
void fill_random(std::span<std::byte> out);

/// How often the calling thread's generator has been keyed (1 after first use).
std::uint64_t random_key_count();

}  // namespace capsleuth
