#include "device/undo_format.h"

#include <xxhash.h>

#include <cstring>

namespace capsleuth {
namespace {

constexpr std::array<char, 8> HEADER_MAGIC = {'C', 'S', 'U', 'N', 'D', 'O', 'J', '1'};
constexpr std::size_t HEADER_FIXED_BYTES = 56;  // magic up to the zero after the sector size
constexpr std::size_t MAX_FIELD_BYTES = 0xffff;

template <class T>
void put(std::vector<std::byte>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

template <class T>
T get(std::span<const std::byte> from, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(from[at + i]) << (8 * i));
  return value;
}

std::uint64_t hash(std::span<const std::byte> bytes, std::uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

void put_field(std::vector<std::byte>& out, std::span<const std::byte> field) {
  put<std::uint16_t>(out, static_cast<std::uint16_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

Error damaged(std::string what) { return make_error(ErrorKind::InvalidData, "Not an undo journal: " + what); }

}  // namespace

void store_u64(std::span<std::byte, 8> to, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) to[i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint64_t read_u64(std::span<const std::byte, 8> from) { return get<std::uint64_t>(from, 0); }

Result<std::vector<std::byte>> encode_header(const JournalHeader& header) {
  const DeviceIdentity& device = header.device;
  for (const std::size_t size :
       {device.serial.size(), device.model.size(), device.path.size(), header.run_id.size()})
    if (size > MAX_FIELD_BYTES)
      return fail(make_error(ErrorKind::InvalidInput, "A field of the undo journal's header is too long"));
  std::vector<std::byte> out;
  for (const char c : HEADER_MAGIC) out.push_back(static_cast<std::byte>(c));
  put<std::uint32_t>(out, JOURNAL_VERSION);
  put<std::uint32_t>(out, 0);  // header bytes, set below
  out.insert(out.end(), header.journal_id.begin(), header.journal_id.end());
  put<std::uint64_t>(out, header.created);
  put<std::uint64_t>(out, device.size);
  put<std::uint32_t>(out, device.sector_size);
  put<std::uint32_t>(out, 0);
  put_field(out, bytes_of(device.serial));
  put_field(out, bytes_of(device.model));
  put_field(out, bytes_of(device.path));
  put_field(out, header.run_id);
  while ((out.size() + 8) % 8 != 0) out.push_back(std::byte{0});
  const std::uint32_t total = static_cast<std::uint32_t>(out.size() + 8);
  for (std::size_t i = 0; i < 4; ++i) out[12 + i] = static_cast<std::byte>(total >> (8 * i));
  put<std::uint64_t>(out, hash(out, 0));
  return out;
}

Result<std::pair<JournalHeader, std::size_t>> decode_header(std::span<const std::byte> bytes) {
  if (bytes.size() < 16)
    return fail(make_error(ErrorKind::UnexpectedEof, "The undo journal ends inside its header"));
  if (std::memcmp(bytes.data(), HEADER_MAGIC.data(), HEADER_MAGIC.size()) != 0)
    return fail(damaged("wrong magic"));
  if (get<std::uint32_t>(bytes, 8) != JOURNAL_VERSION)
    return fail(damaged("version " + std::to_string(get<std::uint32_t>(bytes, 8)) + ", not " +
                        std::to_string(JOURNAL_VERSION)));
  const std::size_t total = get<std::uint32_t>(bytes, 12);
  if (total < HEADER_FIXED_BYTES + 4 * 2 + 8 || total % 8 != 0) return fail(damaged("bad header length"));
  if (bytes.size() < total)
    return fail(make_error(ErrorKind::UnexpectedEof, "The undo journal ends inside its header"));
  if (hash(bytes.first(total - 8), 0) != get<std::uint64_t>(bytes, total - 8))
    return fail(damaged("the header's check fails"));

  JournalHeader header;
  std::memcpy(header.journal_id.data(), bytes.data() + 16, header.journal_id.size());
  header.created = get<std::uint64_t>(bytes, 32);
  header.device.size = get<std::uint64_t>(bytes, 40);
  header.device.sector_size = get<std::uint32_t>(bytes, 48);
  std::size_t at = HEADER_FIXED_BYTES;
  auto field = [&](std::span<const std::byte>& out) {
    if (at + 2 > total - 8) return false;
    const std::size_t size = get<std::uint16_t>(bytes, at);
    if (at + 2 + size > total - 8) return false;
    out = bytes.subspan(at + 2, size);
    at += 2 + size;
    return true;
  };
  std::span<const std::byte> serial, model, path, run_id;
  if (!field(serial) || !field(model) || !field(path) || !field(run_id))
    return fail(damaged("a header field overruns the header"));
  auto text = [](std::span<const std::byte> field) {
    return std::string(reinterpret_cast<const char*>(field.data()), field.size());
  };
  header.device.serial = text(serial);
  header.device.model = text(model);
  header.device.path = text(path);
  header.run_id.assign(run_id.begin(), run_id.end());
  return std::pair{std::move(header), total};
}

std::uint64_t journal_seed(const std::array<std::byte, 16>& journal_id) {
  return get<std::uint64_t>(journal_id, 0);
}

std::array<std::byte, RECORD_HEAD_BYTES> encode_record_head(const RecordHead& head) {
  std::vector<std::byte> out;
  put<std::uint32_t>(out, RECORD_MAGIC);
  put<std::uint32_t>(out, 0);
  put<std::uint64_t>(out, head.batch);
  put<std::uint64_t>(out, head.offset);
  put<std::uint64_t>(out, head.length);
  std::array<std::byte, RECORD_HEAD_BYTES> bytes;
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

std::optional<RecordHead> decode_record_head(std::span<const std::byte, RECORD_HEAD_BYTES> bytes) {
  if (get<std::uint32_t>(bytes, 0) != RECORD_MAGIC || get<std::uint32_t>(bytes, 4) != 0) return std::nullopt;
  return RecordHead{get<std::uint64_t>(bytes, 8), get<std::uint64_t>(bytes, 16),
                    get<std::uint64_t>(bytes, 24)};
}

std::uint64_t record_check(std::uint64_t seed, std::span<const std::byte, RECORD_HEAD_BYTES> head,
                           std::span<const std::byte> data) {
  return hash(data, hash(head, seed));
}

std::array<std::byte, COMMIT_BYTES> encode_commit(std::uint64_t seed, const Commit& commit) {
  std::vector<std::byte> out;
  put<std::uint32_t>(out, COMMIT_MAGIC);
  put<std::uint32_t>(out, 0);
  put<std::uint64_t>(out, commit.batch);
  put<std::uint64_t>(out, commit.records);
  put<std::uint64_t>(out, commit.batch_hash);
  put<std::uint64_t>(out, hash(out, seed));
  std::array<std::byte, COMMIT_BYTES> bytes;
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

std::optional<Commit> decode_commit(std::uint64_t seed, std::span<const std::byte, COMMIT_BYTES> bytes) {
  if (get<std::uint32_t>(bytes, 0) != COMMIT_MAGIC || get<std::uint32_t>(bytes, 4) != 0) return std::nullopt;
  if (hash(bytes.first(32), seed) != get<std::uint64_t>(bytes, 32)) return std::nullopt;
  return Commit{get<std::uint64_t>(bytes, 8), get<std::uint64_t>(bytes, 16), get<std::uint64_t>(bytes, 24)};
}

std::uint64_t next_batch_hash(std::uint64_t seed, std::uint64_t hash_so_far, std::uint64_t check) {
  std::array<std::byte, 8> bytes;
  store_u64(bytes, check);
  return hash(bytes, hash_so_far ^ seed);
}

}  // namespace capsleuth
