#include "device/undo_restore.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "device/aligned_buffer.h"

namespace capsleuth {
namespace {

bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Compares a range read back (`now`) with what was saved, sector by sector.
void compare_range(const JournalRecord& record, std::span<const std::byte> saved,
                   std::span<const std::byte> now, std::uint32_t sector, const IsTestSector& ours,
                   RestoreOutcome& outcome) {
  bool held_ours = false;
  for (std::uint64_t at = 0; at < record.length; at += sector) {
    const auto was = saved.subspan(at, sector);
    const auto is = now.subspan(at, sector);
    const bool was_ours = ours && ours(was);
    held_ours = held_ours || was_ours;
    const bool fine = was_ours ? !ours(is) : same_bytes(was, is);
    if (!fine) {
      outcome.problems.push_back({{record.offset, record.length},
                                  was_ours ? RangeCheck::StillOurs : RangeCheck::Different,
                                  record.offset + at,
                                  {}});
      return;
    }
  }
  held_ours ? ++outcome.no_longer_ours : ++outcome.equal;
}

// After a failed write of a whole record: writes back one sector at a time
// only the sectors that no longer hold what was saved. A sector the probe
// never managed to write (a bad one) needs nothing; a failure names the
// first sector that could not be written back, in `failed_at`.
Result<void> write_what_differs(SectorDevice& device, const JournalRecord& record,
                                std::span<const std::byte> saved, std::span<std::byte> now,
                                std::uint64_t& failed_at) {
  const std::uint32_t sector = device.sector_size();
  std::optional<Error> first_error;
  for (std::uint64_t at = 0; at < record.length; at += sector) {
    const auto was = saved.subspan(at, sector);
    const auto is = now.subspan(at, sector);
    if (device.read(record.offset + at, is) && same_bytes(was, is)) continue;
    if (Result<void> put = device.write(record.offset + at, was); !put && !first_error) {
      first_error = put.error();
      failed_at = record.offset + at;
    }
  }
  if (first_error) return fail(*first_error);
  return {};
}

}  // namespace

Result<RestoreOutcome> restore_journal(const JournalContents& journal, SectorDevice& device,
                                       const RestoreTarget& target) {
  const DeviceIdentity& identity = journal.header.device;
  if (target.identity.size != device.size() || target.identity.sector_size != device.sector_size() ||
      match_journal(identity, target.identity, target.by_path) != JournalMatch::Same)
    return fail(make_error(ErrorKind::InvalidInput,
                           "The undo journal " + journal.path + " was made for another device (" +
                               std::to_string(identity.size) + " bytes in sectors of " +
                               std::to_string(identity.sector_size) + ", serial \"" + identity.serial +
                               "\", " + identity.path + "): it is not applied"));
  RestoreOutcome outcome;
  AlignedBuffer saved(RECORD_MAX_BYTES);
  AlignedBuffer now(RECORD_MAX_BYTES);
  std::vector<bool> written(journal.records.size(), true);

  for (std::size_t i = journal.records.size(); i-- > 0;) {
    const JournalRecord& record = journal.records[i];
    const auto data = saved.span().first(record.length);
    Result<void> done = read_record(journal, record, data);
    std::uint64_t failed_at = record.offset;
    if (done && !device.write(record.offset, data))
      done = write_what_differs(device, record, data, now.span().first(record.length), failed_at);
    if (!done) {
      written[i] = false;
      outcome.problems.push_back(
          {{record.offset, record.length}, RangeCheck::WriteFailed, failed_at, done.error()});
    }
  }
  if (auto flushed = device.flush(); !flushed) return fail(flushed.error());

  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    const JournalRecord& record = journal.records[i];
    outcome.ranges += 1;
    outcome.bytes += record.length;
    if (!written[i]) continue;
    const auto data = saved.span().first(record.length);
    const auto back = now.span().first(record.length);
    if (auto read = read_record(journal, record, data); !read) {
      outcome.problems.push_back(
          {{record.offset, record.length}, RangeCheck::ReadFailed, record.offset, read.error()});
      continue;
    }
    if (auto read = device.read(record.offset, back); !read) {
      outcome.problems.push_back(
          {{record.offset, record.length}, RangeCheck::ReadFailed, record.offset, read.error()});
      continue;
    }
    compare_range(record, data, back, identity.sector_size, target.ours, outcome);
  }
  return outcome;
}

}  // namespace capsleuth
