#include "device/undo_restore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "device/aligned_buffer.h"

namespace capsleuth {
namespace {

constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_ours(const IsTestSector& ours, std::span<const std::byte> sector) { return ours && ours(sector); }

// Reads a range; a sector that cannot be read is marked in `unread` (one
// flag a sector), and the rest is read sector by sector.
void read_range(SectorDevice& device, Extent range, std::span<std::byte> out, std::vector<bool>& unread,
                std::optional<Error>& first_error) {
  const std::uint32_t sector = device.sector_size();
  unread.assign(range.length / sector, false);
  if (device.read(range.offset, out.first(range.length))) return;
  for (std::uint64_t at = 0; at < range.length; at += sector)
    if (Result<void> read = device.read(range.offset + at, out.subspan(at, sector)); !read) {
      unread[at / sector] = true;
      if (!first_error) first_error = read.error();
    }
}

// The runs of sectors of a record to write back: all but those saved
// holding the run's test data.
std::vector<Extent> pieces_of(const JournalRecord& record, std::span<const std::byte> saved,
                              std::uint32_t sector, const IsTestSector& ours) {
  std::vector<Extent> pieces;
  for (std::uint64_t at = 0; at < record.length; at += sector) {
    if (is_ours(ours, saved.subspan(at, sector))) continue;
    if (!pieces.empty() && pieces.back().offset + pieces.back().length == record.offset + at)
      pieces.back().length += sector;
    else
      pieces.push_back({record.offset + at, sector});
  }
  return pieces;
}

// After a failed write of a piece: writes back one sector at a time only
// the sectors that no longer hold what was saved. A sector the probe never
// managed to write (a bad one) needs nothing, and one where the flash is
// damaged is left to the read-back to count; a failure names the first
// other sector that could not be written back, in `failed_at`.
Result<void> write_what_differs(SectorDevice& device, Extent piece, std::span<const std::byte> saved,
                                std::span<std::byte> now, const IsDamagedSector& damaged,
                                std::uint64_t& failed_at) {
  const std::uint32_t sector = device.sector_size();
  std::optional<Error> first_error;
  for (std::uint64_t at = 0; at < piece.length; at += sector) {
    const auto was = saved.subspan(at, sector);
    const auto is = now.subspan(at, sector);
    if (device.read(piece.offset + at, is) && same_bytes(was, is)) continue;
    const Result<void> put = device.write(piece.offset + at, was);
    if (put || first_error || (damaged && damaged((piece.offset + at) / sector))) continue;
    first_error = put.error();
    failed_at = piece.offset + at;
  }
  if (first_error) return fail(*first_error);
  return {};
}

// A record planned for writing back: its pieces, and how many bytes of
// the write-back had been written when its last piece was.
struct Planned {
  std::vector<Extent> pieces;
  std::uint64_t bytes = 0;  // in its pieces
  std::uint64_t written_at_end = 0;
  bool failed = false;  // written back in part at most: not read back
};

struct Restorer {
  const JournalContents& journal;
  SectorDevice& device;
  const RestoreTarget& target;
  RestoreOutcome& outcome;
  AlignedBuffer saved;
  AlignedBuffer now;
  std::vector<bool> unread;
  AlignedBuffer spare;  // one sector, for a sector written and read again on its own

  std::uint32_t sector() const { return device.sector_size(); }

  bool is_damaged(std::uint64_t offset) const { return target.damaged && target.damaged(offset / sector()); }

  void note_lost(std::uint64_t offset) {
    outcome.lost_sectors += 1;
    outcome.lost_bytes += sector();
    std::vector<std::uint64_t>& first = outcome.first_lost;
    first.insert(std::upper_bound(first.begin(), first.end(), offset), offset);
    if (first.size() > LOST_POSITIONS_KEPT) first.pop_back();
  }

  // Writes a record's pieces back; false, the problem noted, when one fails.
  bool write_back(const JournalRecord& record, const std::vector<Extent>& pieces) {
    const auto data = saved.span().first(record.length);
    Result<void> done = read_record(journal, record, data);
    std::uint64_t failed_at = record.offset;
    for (const Extent& piece : pieces) {
      if (!done) break;
      const auto part = data.subspan(piece.offset - record.offset, piece.length);
      if (!device.write(piece.offset, part))
        done = write_what_differs(device, piece, part, now.span().first(piece.length), target.damaged,
                                  failed_at);
    }
    if (done) return true;
    outcome.problems.push_back(
        {{record.offset, record.length}, RangeCheck::WriteFailed, failed_at, done.error()});
    return false;
  }

  // Whether the sector at `offset`, written once more with `bytes`, reads
  // back otherwise at once: its flash keeps nothing as written (a bit that
  // flips, a write that vanishes), which no restore can mend. A cache
  // answering for the write could only make it look kept.
  bool keeps_nothing(std::uint64_t offset, std::span<const std::byte> bytes) {
    const auto probe = spare.span().first(sector());
    if (!device.write(offset, bytes) || !device.read(offset, probe)) return false;
    return !same_bytes(bytes, probe);
  }

  // Reads a record's range back and compares it, sector by sector.
  void check(const JournalRecord& record) {
    const auto was_all = saved.span().first(record.length);
    const auto is_all = now.span().first(record.length);
    if (auto read = read_record(journal, record, was_all); !read) {
      outcome.problems.push_back(
          {{record.offset, record.length}, RangeCheck::ReadFailed, record.offset, read.error()});
      return;
    }
    std::optional<Error> read_error;
    read_range(device, {record.offset, record.length}, is_all, unread, read_error);
    bool held_ours = false;
    std::optional<RangeProblem> problem;
    const std::uint64_t lost_before = outcome.lost_sectors;
    for (std::uint64_t at = 0; at < record.length; at += sector()) {
      const auto was = was_all.subspan(at, sector());
      const auto is = is_all.subspan(at, sector());
      const bool was_ours = is_ours(target.ours, was);
      held_ours = held_ours || was_ours;
      const bool unreadable = unread[at / sector()];
      if (!unreadable && (was_ours ? !is_ours(target.ours, is) : same_bytes(was, is))) continue;
      if (is_damaged(record.offset + at) || (!unreadable && !was_ours && keeps_nothing(record.offset + at, was))) {
        note_lost(record.offset + at);
      } else if (!problem) {
        const RangeCheck check = unreadable ? RangeCheck::ReadFailed
                                 : was_ours ? RangeCheck::StillOurs
                                            : RangeCheck::Different;
        problem = RangeProblem{
            {record.offset, record.length}, check, record.offset + at, unreadable ? *read_error : Error{}};
      }
    }
    if (problem)
      outcome.problems.push_back(std::move(*problem));
    else if (outcome.lost_sectors == lost_before)
      held_ours ? ++outcome.no_longer_ours : ++outcome.equal;
  }
};

}  // namespace

Result<DriveStateCheck> check_drive_state(const JournalContents& journal, SectorDevice& device,
                                          const IsTestSector& ours) {
  const std::uint32_t sector = device.sector_size();
  AlignedBuffer saved(RECORD_MAX_BYTES);
  AlignedBuffer now(RECORD_MAX_BYTES);
  std::vector<bool> unread;
  DriveStateCheck state;
  state.first_changed = NONE;
  std::uint64_t lowest_kept = NONE;  // the lowest sector saved with other data that still holds it or ours
  std::uint64_t highest_ours = 0;    // one past the highest sector that reads as the run's
  for (const JournalRecord& record : journal.records) {
    const auto was_all = saved.span().first(record.length);
    const auto is_all = now.span().first(record.length);
    if (auto read = read_record(journal, record, was_all); !read) return fail(read.error());
    std::optional<Error> ignored;
    read_range(device, {record.offset, record.length}, is_all, unread, ignored);
    for (std::uint64_t at = 0; at < record.length; at += sector) {
      const std::uint64_t offset = record.offset + at;
      const auto is = is_all.subspan(at, sector);
      const bool readable = !unread[at / sector];
      const bool reads_ours = readable && is_ours(ours, is);
      if (reads_ours) highest_ours = std::max(highest_ours, offset + sector);
      // A sector saved holding the run's data was saved through an alias:
      // what it reads is its physical sector's, judged at the address of
      // that sector's first save, which is journaled too.
      if (is_ours(ours, was_all.subspan(at, sector))) continue;
      state.sectors += 1;
      if (reads_ours || (readable && same_bytes(was_all.subspan(at, sector), is))) {
        lowest_kept = std::min(lowest_kept, offset);
        continue;
      }
      state.changed += 1;
      state.first_changed = std::min(state.first_changed, offset);
    }
  }
  // The lost sectors of a fake read as anything (random garbage, an error),
  // so a change alone does not mean someone wrote to the drive. Every fake
  // keeps its lowest sectors, and a sector that still holds the run's test
  // data is real flash, as is all below it. So the drive is taken to be as
  // the run left it when every change lies above both: above a journaled
  // sector that kept its data, and above every sector that reads as ours.
  // Where the flash is real this is strict: a reformat or a refill changes
  // the lowest sectors (a file system's start, or all), and another card
  // holds none of the run's sectors and none of the saved bytes.
  if (state.changed == 0) {
    state.first_changed = 0;
  } else {
    state.moved_on =
        lowest_kept == NONE || state.first_changed < lowest_kept || state.first_changed < highest_ours;
  }
  return state;
}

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
  if (!target.apply_anyway) {
    Result<DriveStateCheck> state = check_drive_state(journal, device, target.ours);
    if (!state) return fail(state.error());
    outcome.state = *state;
    if (state->moved_on) return outcome;
  }
  outcome.applied = true;
  Restorer restorer{journal,
                    device,
                    target,
                    outcome,
                    AlignedBuffer(RECORD_MAX_BYTES),
                    AlignedBuffer(RECORD_MAX_BYTES),
                    {},
                    AlignedBuffer(device.sector_size())};
  const std::size_t count = journal.records.size();
  for (const JournalRecord& record : journal.records) {
    outcome.ranges += 1;
    outcome.bytes += record.length;
  }

  // Written back last-saved first: order[k] is the k-th record written.
  std::vector<std::size_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = count - 1 - k;
  std::vector<Planned> plan(count);
  std::uint64_t written = 0;
  for (const std::size_t i : order) {
    const JournalRecord& record = journal.records[i];
    Planned& planned = plan[i];
    if (Result<void> read = read_record(journal, record, restorer.saved.span().first(record.length)); !read) {
      outcome.problems.push_back(
          {{record.offset, record.length}, RangeCheck::WriteFailed, record.offset, read.error()});
      planned.failed = true;
      continue;
    }
    planned.pieces =
        pieces_of(record, restorer.saved.span().first(record.length), device.sector_size(), target.ours);
    for (const Extent& piece : planned.pieces) planned.bytes += piece.length;
    outcome.skipped_sectors += (record.length - planned.bytes) / device.sector_size();
    planned.failed = !restorer.write_back(record, planned.pieces);
    written += planned.bytes;
    planned.written_at_end = written;
  }
  if (auto flushed = device.flush(); !flushed) return fail(flushed.error());

  // Read back what has enough other writes after its last one: the cache
  // no longer holds it. A record with nothing written back was last
  // written by the probe, before all of the write-back.
  const std::uint64_t bound = target.cache_bound_bytes;
  const auto after_last_write = [&](const Planned& p) {
    return p.bytes == 0 ? written : written - p.written_at_end;
  };
  std::vector<std::size_t> tail;
  for (const std::size_t i : order) {
    if (plan[i].failed) continue;
    if (after_last_write(plan[i]) >= bound)
      restorer.check(journal.records[i]);
    else
      tail.push_back(i);
  }

  // The rest, in the order written: first the earliest records are written
  // again (the same bytes, already read back) until enough follows the
  // next one's last write, or nothing written before it is left.
  std::size_t cursor = 0;  // in `order`
  std::uint64_t again = 0;
  bool unflushed = false;
  // Without knowing the run's test sectors nothing was skipped, and two
  // aliases may put different bytes on one physical sector: the order of
  // the write-back matters then, and it is not repeated.
  const bool repeatable = static_cast<bool>(target.ours);
  for (const std::size_t t : tail) {
    const Planned& planned = plan[t];
    if (planned.bytes > 0 && repeatable) {
      while (after_last_write(planned) + again < bound && order[cursor] != t) {
        const std::size_t i = order[cursor++];
        if (plan[i].failed || plan[i].bytes == 0) continue;
        if (restorer.write_back(journal.records[i], plan[i].pieces)) {
          again += plan[i].bytes;
          unflushed = true;
        }
      }
    }
    const std::uint64_t reach = planned.bytes == 0 ? written : after_last_write(planned) + again;
    if (reach < bound) outcome.cache_unproven = true;
    if (unflushed) {
      if (auto flushed = device.flush(); !flushed) return fail(flushed.error());
      unflushed = false;
    }
    restorer.check(journal.records[t]);
  }
  return outcome;
}

}  // namespace capsleuth
