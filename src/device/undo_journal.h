#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "device/sector_device.h"
#include "device/undo_format.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// A journal that this run appends to. Records come in batches: a batch
/// counts once its commit is on disk, and only then may the device be
/// written. After a failed write or sync the journal is `broken` and takes
/// nothing more, so the caller must stop writing the device.
struct UndoJournal {
  UniqueFd fd;
  std::string path;
  std::uint64_t seed = 0;
  std::uint64_t end = 0;         // bytes in the file
  std::uint64_t batch = 0;       // the batch being written
  std::uint64_t pending = 0;     // its records so far
  std::uint64_t batch_hash = 0;  // over their checks
  bool broken = false;
};

/// The journal's file name for a device: its serial (letters, digits, '-',
/// '_' and '.' kept, others as '_'), or "noserial", and its size, so that a
/// second journal for one device cannot be made beside the first.
std::string journal_file_name(const DeviceIdentity& device);

/// Creates the journal for `device` in `directory` (O_EXCL, O_NOFOLLOW, mode
/// 0600), writes its header and syncs the file and the directory. Fails with
/// AlreadyExists when a journal of that name is there (it is left alone), or
/// the OS error; a file it created and could not finish is removed.
Result<UndoJournal> create_journal(const std::string& directory, const DeviceIdentity& device,
                                   std::span<const std::byte> run_id);

/// Appends the saved bytes of [offset, offset + data.size()) to the current
/// batch (no sync). Fails with the OS error, after which the journal is broken.
Result<void> append_record(UndoJournal& journal, std::uint64_t offset, std::span<const std::byte> data);

/// Ends the current batch: writes its commit and syncs the file once
/// (fdatasync). Nothing when the batch has no record. Fails with the OS
/// error; the journal is broken then.
Result<void> commit_batch(UndoJournal& journal);

/// One saved range of a journal read back.
struct JournalRecord {
  std::uint64_t position = 0;  // of the saved bytes in the file
  std::uint64_t offset = 0;    // on the device
  std::uint64_t length = 0;
  std::uint64_t check = 0;
};

/// A committed batch of which some part cannot be trusted: a record whose
/// check fails, a head or commit that does not decode.
struct DamagedBatch {
  std::uint64_t batch = 0;
  std::uint64_t position = 0;  // the first damaged byte in the file
  /// The device ranges of its damaged records, as far as their heads tell.
  std::vector<Extent> ranges;
  /// Some damage hides which ranges it covered (a head that does not decode).
  bool ranges_unknown = false;
};

/// A journal read back: its header and its committed records, in the order
/// they were saved.
struct JournalContents {
  UniqueFd fd;
  std::string path;
  JournalHeader header;
  std::uint64_t seed = 0;
  /// Every committed record whose own check holds, damaged batches or not.
  std::vector<JournalRecord> records;
  /// Batches with damage before the last commit: what they covered cannot
  /// all be written back. Empty for a sound journal.
  std::vector<DamagedBatch> damaged;
  /// Bytes after the last commit: a batch cut short by a crash, never
  /// followed by a write to the device, and ignored.
  std::uint64_t torn_tail_bytes = 0;
};

/// Reads and checks a journal (O_NOFOLLOW: a symbolic link is refused with
/// the OS error). A damaged or unfinished tail (after the last commit) is
/// ignored. Damage before the last commit does not hide the rest: the
/// reader finds the next record or commit whose check holds and goes on,
/// and names the damaged batches in `damaged`. Fails with the OS error, or
/// InvalidData when the header is damaged.
Result<JournalContents> read_journal(const std::string& path);

/// Reads only a journal's header (O_NOFOLLOW); fails as read_journal does.
Result<JournalHeader> read_journal_header(const std::string& path);

/// Reads a record's saved bytes into `out` (record.length bytes) and checks
/// them again; InvalidData when they no longer match their check.
Result<void> read_record(const JournalContents& journal, const JournalRecord& record,
                         std::span<std::byte> out);

/// Deletes the journal and syncs its directory.
Result<void> remove_journal(const std::string& path);

}  // namespace capsleuth
