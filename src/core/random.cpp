#include "core/random.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace capsleuth {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "capsleuth: random generator: %s\n", what);
  std::abort();
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The keystream of ChaCha20 under a fresh 256-bit key and 128-bit counter+nonce,
// obtained by encrypting zeros. One instance a thread, never shared.
struct ChaChaGenerator {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx{EVP_CIPHER_CTX_new()};
  std::uint64_t since_key = 0;
  std::uint64_t keys = 0;
  bool keyed = false;

  void rekey() {
    // A 32-byte key, then OpenSSL's 16-byte IV: a 32-bit block counter
    // (started at 0, so 1 GiB never wraps it) and a 96-bit nonce.
    std::array<unsigned char, 48> seed{};
    std::size_t got = 0;
    while (got < seed.size()) {
      const ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        die(std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    std::memset(seed.data() + 32, 0, 4);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, seed.data(), seed.data() + 32) != 1)
      die("cannot start ChaCha20");
    OPENSSL_cleanse(seed.data(), seed.size());
    since_key = 0;
    ++keys;
    keyed = true;
  }

  void fill(std::span<std::byte> out) {
    // The keystream is ChaCha20's encryption of zeros.
    static constexpr std::array<unsigned char, 65536> ZEROS{};
    while (!out.empty()) {
      if (!keyed || since_key >= REKEY_INTERVAL) rekey();
      const std::uint64_t room = REKEY_INTERVAL - since_key;
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), room, ZEROS.size()}));
      int written = 0;
      if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, ZEROS.data(),
                            static_cast<int>(chunk)) != 1 ||
          static_cast<std::size_t>(written) != chunk)
        die("ChaCha20 failed");
      since_key += chunk;
      out = out.subspan(chunk);
    }
  }
};

ChaChaGenerator& generator() {
  thread_local ChaChaGenerator gen;
  return gen;
}

}  // namespace

void fill_random(std::span<std::byte> out) { generator().fill(out); }

std::uint64_t random_key_count() { return generator().keys; }

}  // namespace capsleuth
