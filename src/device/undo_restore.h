#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "device/journal_search.h"
#include "device/sector_device.h"
#include "device/undo_journal.h"

namespace capsleuth {

/// Whether a sector's content is one of the test sectors of the run that
/// made the journal (its run id is in the journal's header).
using IsTestSector = std::function<bool(std::span<const std::byte> sector)>;

/// Whether the sector of this number (byte offset / sector size) is one
/// where the probe saw the flash itself fail to keep data.
using IsDamagedSector = std::function<bool(std::uint64_t sector)>;

/// The write cache a restore assumes when the caller knows no smaller one:
/// the largest the probe looks for.
inline constexpr std::uint64_t DEFAULT_CACHE_BOUND_BYTES = std::uint64_t{1} << 30;

/// The device a journal is to be written back to, as the caller knows it.
struct RestoreTarget {
  DeviceIdentity identity;  // its size and sector size must be the device's own
  bool by_path = false;     // match a device without a serial by its path
  IsTestSector ours;        // knows the test sectors of the journal's run
  /// The most the drive's write cache holds: a range is read back only
  /// after this many bytes of other sectors were written after it.
  std::uint64_t cache_bound_bytes = DEFAULT_CACHE_BOUND_BYTES;
  IsDamagedSector damaged = {};  // none when empty
  /// Write back without checking the drive's state: the run's own journal,
  /// or the user's word that it is the drive.
  bool apply_anyway = false;
};

/// How the journaled sectors read before anything is written back.
struct DriveStateCheck {
  std::uint64_t sectors = 0;        // journaled sectors saved with data not the run's
  std::uint64_t changed = 0;        // of those, ones that hold neither the run's test data nor what was saved
  std::uint64_t first_changed = 0;  // byte offset of the lowest changed sector
  /// The changes are more than the lost sectors of a fake could make:
  /// something else wrote to the drive since the journal was made.
  bool moved_on = false;
};

/// How one saved range reads after the restore.
enum class RangeCheck {
  Equal,         // as saved
  NoLongerOurs,  // it held the run's own test data when saved (through an
                 // alias, on a drive that wraps), and holds none now
  Different,     // a sector saved with other data reads otherwise
  StillOurs,     // a sector saved with the run's test data still holds some
  WriteFailed,   // the saved bytes could not be written back (or read from the journal)
  ReadFailed,    // the range could not be read back
};

/// A range that did not come back as it should.
struct RangeProblem {
  Extent extent;
  RangeCheck check = RangeCheck::Different;
  std::uint64_t first_bad = 0;  // byte offset of the first sector at fault
  Error error;                  // for WriteFailed and ReadFailed
};

/// The most positions of lost sectors an outcome names.
inline constexpr std::size_t LOST_POSITIONS_KEPT = 8;

struct RestoreOutcome {
  DriveStateCheck state;
  /// False when the drive moved on and the caller did not ask to apply
  /// anyway: nothing was written.
  bool applied = false;
  std::uint64_t ranges = 0;
  std::uint64_t bytes = 0;
  std::uint64_t equal = 0;           // ranges that compare Equal
  std::uint64_t no_longer_ours = 0;  // ranges that compare NoLongerOurs
  /// Sectors saved holding the run's own test data: not written back, as
  /// their physical sector's first save (at another address) restores it.
  std::uint64_t skipped_sectors = 0;
  std::vector<RangeProblem> problems;
  /// Sectors that did not come back where the flash itself is damaged.
  std::uint64_t lost_sectors = 0;
  std::uint64_t lost_bytes = 0;
  std::vector<std::uint64_t> first_lost;  // byte offsets, the lowest LOST_POSITIONS_KEPT, in order
  /// Some range was read back before cache_bound_bytes of other writes
  /// followed it (the whole write-back was smaller): what it read may have
  /// come from the drive's cache.
  bool cache_unproven = false;
  /// Every range was written back and read back, and each came back but
  /// for lost sectors: the journal has done all anyone can and may go.
  bool restored() const { return applied && problems.empty(); }
};

/// Reads the journaled sectors saved with data other than the run's test
/// data and tells whether the drive still holds what the run left: each
/// either a test sector of the run or the saved bytes. Fails with the
/// journal's read error; a sector that cannot be read counts as changed.
Result<DriveStateCheck> check_drive_state(const JournalContents& journal, SectorDevice& device,
                                          const IsTestSector& ours);

/// Unless `apply_anyway`, checks the drive's state (check_drive_state) and
/// writes nothing when it moved on. Then writes the journal's saved ranges
/// back onto `device`, flushes it, and reads every range back and compares it.
///
/// What is written back: every saved sector but those saved holding the
/// run's own test data. Such a sector was saved through an alias, after the
/// run wrote its physical sector at another address, so it is never the
/// first save of that physical sector, and the first save (the user's data)
/// is written back at its own address. Without them no two written-back
/// addresses put different bytes on one physical sector: the write-back is
/// order-free and may be repeated. It still goes last-saved first, which
/// also gives each physical sector its first save should the flash have
/// made something else of a sector between two saves.
///
/// The read-back must see the flash, not the drive's write cache, which
/// answers for recently written addresses: a range is read back once
/// `cache_bound_bytes` of other sectors were written after its last write.
/// The ranges written last are read after the earliest ones are written
/// again (the same bytes), as far as the write-back is large enough;
/// otherwise `cache_unproven` says so.
///
/// The comparison, sector by sector: a sector saved with data that is not
/// the run's test data must read back equal; one saved holding the run's own
/// test data must only no longer be ours. A sector that does not, where
/// `damaged` says the flash cannot keep data, is counted as lost; any other
/// is a problem of its range. A range that fails to write or read is
/// reported and the others go on. Fails with InvalidInput, touching
/// nothing, unless the journal matches the target (match_journal gives
/// Same) and the target's size and sector size are the device's; with the
/// error of reading the journal for the state check; and with the flush's.
Result<RestoreOutcome> restore_journal(const JournalContents& journal, SectorDevice& device,
                                       const RestoreTarget& target);

}  // namespace capsleuth
