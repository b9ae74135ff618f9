/*
 * Puts an undo journal in front of a device, so that old contents are committed to the journal
 * before new data goes out. Both write and will_write pass through save, which narrows the request
 * to sectors neither saved nor known unreadable, has save_piece read and append them in records,
 * and commits once for the lot. Two sets carry the state between calls: saved_ lets later writes
 * skip the journal, and unreadable_ blocks writes for good.
 */
#include "device/journaled_device.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace capsleuth {
namespace {

// Copying the cause keeps its other fields, such as the OS code, and replaces only the text.
Error unreadable_error(std::uint64_t offset, const Error& cause) {
  Error error = cause;
  error.text = "Cannot read the sector at byte " + std::to_string(offset) +
               " to save it before writing it, so it is not written: " + cause.text;
  return error;
}

}  // namespace

JournaledDevice::JournaledDevice(SectorDevice& device, UndoJournal& journal)
    : device_(device), journal_(journal), buffer_(RECORD_MAX_BYTES) {}

Result<void> JournaledDevice::check_extent(Extent extent) const {
  const std::uint64_t sector = device_.sector_size();
  // The offset is checked against the size before the subtraction, which therefore cannot wrap,
  // and offset + length is never formed. On a device of 32768 bytes, 1024 bytes at 32256 fail
  // because only 512 are left.
  if (extent.length == 0 || extent.offset % sector != 0 || extent.length % sector != 0 ||
      extent.offset > device_.size() || extent.length > device_.size() - extent.offset)
    return fail(make_error(ErrorKind::InvalidInput, "Cannot write " + std::to_string(extent.length) +
                                                        " bytes at byte " + std::to_string(extent.offset) +
                                                        ": not whole sectors within the device"));
  return {};
}

Result<void> JournaledDevice::write(std::uint64_t offset, std::span<const std::byte> data) {
  const Extent extent{offset, data.size()};
  if (auto checked = check_extent(extent); !checked) return checked;
  if (unreadable_.overlaps(extent))
    return fail(make_error(ErrorKind::InvalidInput,
                           "The sector at byte " + std::to_string(unreadable_.first_overlap(extent)) +
                               " could not be read to save it, so it is not written"));
  if (auto saved = save(std::span(&extent, 1)); !saved) return saved;
  return device_.write(offset, data);
}

Result<void> JournaledDevice::will_write(std::span<const Extent> extents) { return save(extents); }

Result<void> JournaledDevice::save(std::span<const Extent> extents) {
  ExtentSet wanted;
  std::optional<Error> unread;
  for (const Extent& extent : extents) {
    if (auto checked = check_extent(extent); !checked) return checked;
    // Only the unsaved parts matter. Sectors already known as unreadable are left out of the work
    // but remembered as the error to return at the end.
    for (const Extent& piece : saved_.missing(extent)) {
      for (const Extent& readable : unreadable_.missing(piece)) wanted.add(readable);
      if (!unread && unreadable_.overlaps(piece))
        unread = make_error(ErrorKind::InvalidInput,
                            "The sector at byte " + std::to_string(unreadable_.first_overlap(piece)) +
                                " could not be read to save it, so it is not written");
    }
  }
  // With nothing new to save there is no commit, yet a known unreadable sector still makes the
  // call fail.
  if (wanted.intervals() == 0) return unread ? fail(*unread) : Result<void>{};

  std::vector<Extent> appended;
  for (const Extent& range : wanted.list()) {
    for (std::uint64_t at = range.offset; at < range.offset + range.length;) {
      // A range of two and a half times RECORD_MAX_BYTES becomes two full records and a half one,
      // so each piece fits the buffer.
      const std::uint64_t length =
          std::min<std::uint64_t>(RECORD_MAX_BYTES, range.offset + range.length - at);
      if (auto saved = save_piece({at, length}, appended, unread); !saved) return saved;
      at += length;
    }
  }
  if (auto committed = commit_batch(journal_); !committed) return committed;
  // Ranges count as saved only after the commit succeeds. Marked earlier, a failed commit would
  // let a later write reach the device with no durable copy of the old data.
  for (const Extent& extent : appended) saved_.add(extent);
  return unread ? fail(*unread) : Result<void>{};
}

Result<void> JournaledDevice::save_piece(Extent piece, std::vector<Extent>& appended,
                                         std::optional<Error>& unread) {
  const std::span<std::byte> data = buffer_.span().first(piece.length);
  // One read for the whole piece is tried first; the slow path below runs only when that fails.
  if (device_.read(piece.offset, data)) {
    if (auto added = append_record(journal_, piece.offset, data); !added) return added;
    appended.push_back(piece);
    return {};
  }
  // Sector by sector: each run of readable sectors is a record of its own.
  const std::uint64_t sector = device_.sector_size();
  std::uint64_t run_start = piece.offset;
  // Called at an unreadable sector or at the piece's end: appends the readable run before it, if
  // there is one, and starts the next run just after. With 512-byte sectors, a piece of 4096 bytes
  // at 0 and a bad sector at 2560, the records cover 0 to 2560 and 3072 to 4096.
  auto end_run = [&](std::uint64_t at) -> Result<void> {
    if (at > run_start) {
      const Extent run{run_start, at - run_start};
      if (auto added =
              append_record(journal_, run.offset, data.subspan(run.offset - piece.offset, run.length));
          !added)
        return added;
      appended.push_back(run);
    }
    run_start = at + sector;
    return {};
  };
  for (std::uint64_t at = piece.offset; at < piece.offset + piece.length; at += sector) {
    const Result<void> read = device_.read(at, data.subspan(at - piece.offset, sector));
    if (read) continue;
    unreadable_.add({at, sector});
    // Only the first failure of the whole batch is kept, while the loop goes on to save the
    // remaining sectors.
    if (!unread) unread = unreadable_error(at, read.error());
    if (auto ended = end_run(at); !ended) return ended;
  }
  return end_run(piece.offset + piece.length);
}

}  // namespace capsleuth
