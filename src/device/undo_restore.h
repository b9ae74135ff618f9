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

/// The device a journal is to be written back to, as the caller knows it.
struct RestoreTarget {
  DeviceIdentity identity;  // its size and sector size must be the device's own
  bool by_path = false;     // match a device without a serial by its path
  IsTestSector ours;        // knows the test sectors of the journal's run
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

struct RestoreOutcome {
  std::uint64_t ranges = 0;
  std::uint64_t bytes = 0;
  std::uint64_t equal = 0;           // ranges that compare Equal
  std::uint64_t no_longer_ours = 0;  // ranges that compare NoLongerOurs
  std::vector<RangeProblem> problems;
  /// True when every range came back: then, and only then, the journal may go.
  bool restored() const { return problems.empty(); }
};

/// Writes the journal's saved ranges back onto `device` in the reverse order
/// of saving, flushes it, then reads every range back and compares it.
///
/// Why reverse: on a drive that wraps, a later address may be an earlier
/// one's sector. What a range held when it was first saved came before any
/// write to it through any of its aliases, so the first save of a physical
/// sector holds the user's data, and later saves of the same sector (through
/// other addresses) may hold this run's test data. Written back last-saved
/// first, each physical sector ends with its first save: the user's data.
///
/// The comparison, sector by sector: a sector saved with data that is not
/// the run's test data must read back equal; one saved holding the run's own
/// test data (`ours` says so) reads back whatever its physical sector's first
/// save held, which cannot be known here, so it must only no longer be ours.
///
/// Writing back is idempotent: the outcome is the same whether the device is
/// as the probe left it or half restored by an earlier attempt. A range that
/// fails to write or read is reported and the others go on. Fails with
/// InvalidInput, touching nothing, unless the journal matches the target
/// (match_journal gives Same) and the target's size and sector size are the
/// device's; and with the flush's error.
Result<RestoreOutcome> restore_journal(const JournalContents& journal, SectorDevice& device,
                                       const RestoreTarget& target);

}  // namespace capsleuth
