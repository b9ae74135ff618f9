#include "core/block.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <xxhash.h>
#if defined(__x86_64__)
// The library picks the widest vector unit of the machine it runs on (AVX2,
// AVX-512) at run time: the check costs a fraction of the read.
#include <xxh_x86dispatch.h>
#define CHECK_HASH XXH3_128bits_withSeed_dispatch
#else
#define CHECK_HASH XXH3_128bits_withSeed
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace capsleuth {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "capsleuth: test data: %s\n", what);
  std::abort();
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The payload keystream of one run: its cipher keyed once per run and
// thread, restarted at the block's own nonce for every block.
struct PayloadStream {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx{EVP_CIPHER_CTX_new()};
  std::optional<RunId> keyed_for;

  void start(const RunId& run, std::uint64_t number) {
    if (!ctx) die("cannot start the payload cipher");
    const bool aes = run.cipher == PayloadCipher::Aes128Ctr;
    if (keyed_for != run) {
      unsigned char key[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(run.bytes.data()), run.bytes.size(), key);
      if (EVP_EncryptInit_ex(ctx.get(), aes ? EVP_aes_128_ctr() : EVP_chacha20(), nullptr, key, nullptr) != 1)
        die("cannot key the payload cipher");
      keyed_for = run;
    }
    // ChaCha20's 16-byte IV in OpenSSL: a 32-bit block counter from 0, then
    // the 96-bit nonce, here the block number and four zero bytes. AES-CTR's:
    // the 128-bit big-endian counter block, here the block number
    // (little-endian) and a 64-bit count from 0, which 65488 bytes never carry over.
    unsigned char iv[16] = {};
    for (std::size_t i = 0; i < 8; ++i) iv[(aes ? 0 : 4) + i] = static_cast<unsigned char>(number >> (8 * i));
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1)
      die("cannot set the payload nonce");
  }

  void fill(std::span<std::byte> out) {
    // The keystream is the cipher's encryption of zeros, read from one
    // block of them that is never written.
    static const std::array<unsigned char, BLOCK_SIZE> zeros{};
    if (out.size() > zeros.size()) die("payload larger than a block");
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, zeros.data(),
                          static_cast<int>(out.size())) != 1 ||
        static_cast<std::size_t>(written) != out.size())
      die("the payload cipher failed");
  }
};

PayloadStream& payload_stream() {
  thread_local PayloadStream stream;
  return stream;
}

void store_u64(std::span<std::byte> bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace

PayloadCipher fastest_cipher() {
  static const PayloadCipher cipher = [] {
    if (const char* forced = std::getenv("CAPSLEUTH_PAYLOAD")) {
      if (std::strcmp(forced, "chacha20") == 0) return PayloadCipher::ChaCha20;
      if (std::strcmp(forced, "aes128ctr") == 0) return PayloadCipher::Aes128Ctr;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") ? PayloadCipher::Aes128Ctr : PayloadCipher::ChaCha20;
#elif defined(__aarch64__)
    return (::getauxval(AT_HWCAP) & HWCAP_AES) != 0 ? PayloadCipher::Aes128Ctr : PayloadCipher::ChaCha20;
#else
    return PayloadCipher::ChaCha20;
#endif
  }();
  return cipher;
}

RunId new_run_id(PayloadCipher cipher) {
  // OpenSSL's generator, which the library seeds from the operating system:
  // this code makes no system call itself. No run starts without a random id.
  RunId run;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(run.bytes.data()), static_cast<int>(run.bytes.size())) != 1)
    die("no random bytes for the run id");
  run.cipher = cipher;
  return run;
}

std::array<std::byte, 16> block_check(const RunId& run, std::span<const std::byte, BLOCK_SIZE> block) {
  const XXH128_hash_t hash = CHECK_HASH(block.data(), CHECK_OFFSET, load_u64(run.bytes, 0));
  std::array<std::byte, 16> check{};
  store_u64(check, 0, hash.low64);
  store_u64(check, 8, hash.high64);
  return check;
}

void make_test_block(const RunId& run, std::uint64_t number, std::span<std::byte, BLOCK_SIZE> block) {
  encode_block_header(number, block.first<8>());
  store_u64(block, MARKER_OFFSET, format_marker(run.cipher));
  std::memcpy(block.data() + RUN_ID_OFFSET, run.bytes.data(), run.bytes.size());
  PayloadStream& stream = payload_stream();
  stream.start(run, number);
  stream.fill(block.subspan(PAYLOAD_OFFSET, CHECK_OFFSET - PAYLOAD_OFFSET));
  const std::array<std::byte, 16> check = block_check(run, block);
  std::memcpy(block.data() + CHECK_OFFSET, check.data(), check.size());
}

}  // namespace capsleuth
