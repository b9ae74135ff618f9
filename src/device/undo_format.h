#pragma once
// The byte layout of an undo journal, all integers little-endian:
//
//   header   "CSUNDOJ1" magic, u32 version, u32 header bytes, 16-byte journal
//            id, u64 creation time (Unix seconds), u64 device size, u32
//            logical sector size, u32 zero, then five fields of u16 length +
//            bytes: serial, model, device path, run id (the probe's, to know
//            its test sectors again), and zeros up to a multiple of 8; last a
//            u64 check: XXH3-64 of everything before it.
//   record   u32 "UREC", u32 zero, u64 batch, u64 device offset, u64 length,
//            the saved bytes (length, a multiple of the sector size), u64
//            check: XXH3-64 of the bytes seeded with XXH3-64 of the 32 header
//            bytes seeded with the journal's seed.
//   commit   u32 "UCMT", u32 zero, u64 batch, u64 records in the batch, u64
//            batch hash (XXH3-64 of the batch's record checks, seeded), u64
//            check: XXH3-64 of the 32 bytes before it, seeded.
//
// The journal's seed is the first 8 bytes of its id, so records copied from
// another journal (say, inside the saved bytes) never pass for this one's.
// A batch counts only with its commit; the device is written only after the
// commit is on disk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace capsleuth {

/// What names the device a journal was made for.
struct DeviceIdentity {
  std::uint64_t size = 0;         // bytes the device reports
  std::uint32_t sector_size = 0;  // logical sector size
  std::string serial;             // empty when the device has none
  std::string model;
  std::string path;  // such as /dev/sdb, at the time of the run
};

/// The journal's header, as written.
struct JournalHeader {
  std::array<std::byte, 16> journal_id{};
  std::uint64_t created = 0;  // Unix seconds
  DeviceIdentity device;
  std::vector<std::byte> run_id;
};

inline constexpr std::uint32_t JOURNAL_VERSION = 1;
inline constexpr std::size_t RECORD_HEAD_BYTES = 32;
inline constexpr std::size_t RECORD_CHECK_BYTES = 8;
inline constexpr std::size_t COMMIT_BYTES = 40;
/// The most bytes one record holds; longer ranges are saved as several.
inline constexpr std::uint64_t RECORD_MAX_BYTES = 1 << 20;
inline constexpr std::uint32_t RECORD_MAGIC = 0x43455255;  // "UREC"
inline constexpr std::uint32_t COMMIT_MAGIC = 0x544d4355;  // "UCMT"

/// The header's bytes, check included; fails with InvalidInput when a text
/// field is longer than 65535 bytes.
Result<std::vector<std::byte>> encode_header(const JournalHeader& header);

/// The header at the start of `bytes`, and its length; fails with
/// UnexpectedEof when `bytes` ends before the header does (its first 16
/// bytes tell how long it is), InvalidData for a wrong magic, version or check.
Result<std::pair<JournalHeader, std::size_t>> decode_header(std::span<const std::byte> bytes);

/// The seed of the checks of a journal with this id.
std::uint64_t journal_seed(const std::array<std::byte, 16>& journal_id);

struct RecordHead {
  std::uint64_t batch = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

std::array<std::byte, RECORD_HEAD_BYTES> encode_record_head(const RecordHead& head);
/// nullopt when the bytes do not start with the record magic and zeros.
std::optional<RecordHead> decode_record_head(std::span<const std::byte, RECORD_HEAD_BYTES> bytes);
/// The check that follows a record's bytes.
std::uint64_t record_check(std::uint64_t seed, std::span<const std::byte, RECORD_HEAD_BYTES> head,
                           std::span<const std::byte> data);

struct Commit {
  std::uint64_t batch = 0;
  std::uint64_t records = 0;
  std::uint64_t batch_hash = 0;
};

std::array<std::byte, COMMIT_BYTES> encode_commit(std::uint64_t seed, const Commit& commit);
/// nullopt unless the bytes are a commit whose check holds for this seed.
std::optional<Commit> decode_commit(std::uint64_t seed, std::span<const std::byte, COMMIT_BYTES> bytes);
/// The batch hash after one more record's check.
std::uint64_t next_batch_hash(std::uint64_t seed, std::uint64_t hash, std::uint64_t record_check);

void store_u64(std::span<std::byte, 8> to, std::uint64_t value);
std::uint64_t read_u64(std::span<const std::byte, 8> from);

}  // namespace capsleuth
