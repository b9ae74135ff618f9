#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "device/aligned_buffer.h"
#include "device/extent_set.h"
#include "device/sector_device.h"
#include "device/undo_journal.h"

namespace capsleuth {

/// A device whose writes can be undone: before a range is first written, what
/// it holds is read and appended to the undo journal, and the journal is
/// synced, and only then is the device written. Each range is saved once per
/// run, the first time; later writes to it need nothing more.
///
/// will_write() saves all of a batch's unsaved ranges with one sync; write()
/// of a range still unsaved saves it first on its own (one sync), so writes
/// are safe without the hint too.
///
/// A sector that cannot be read cannot be saved, and is never written:
/// will_write() saves the rest of its ranges all the same and then fails
/// with the read's error, naming the first such sector's byte offset; a
/// later write() that touches one fails at once, naming it too. The caller
/// skips those sectors. When the journal itself fails (a full disk), nothing
/// more is written: every later write fails, and the caller must restore.
///
/// Memory: one buffer of RECORD_MAX_BYTES, and the set of saved ranges (one
/// entry a separate range); the saved bytes are never kept.
class JournaledDevice : public SectorDevice {
 public:
  /// Both must outlive this object.
  JournaledDevice(SectorDevice& device, UndoJournal& journal);

  std::uint64_t size() const override { return device_.size(); }
  std::uint32_t sector_size() const override { return device_.sector_size(); }
  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    return device_.read(offset, out);
  }
  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> flush() override { return device_.flush(); }
  Result<void> will_write(std::span<const Extent> extents) override;

  /// The ranges saved so far.
  const ExtentSet& saved() const { return saved_; }
  /// The sectors found unreadable, never written.
  const ExtentSet& unreadable() const { return unreadable_; }

 private:
  Result<void> check_extent(Extent extent) const;
  Result<void> save(std::span<const Extent> extents);
  /// Saves [offset, offset + length) (at most RECORD_MAX_BYTES), sector by
  /// sector after a failed read; the first unreadable sector's error in `unread`.
  Result<void> save_piece(Extent piece, std::vector<Extent>& appended, std::optional<Error>& unread);

  SectorDevice& device_;
  UndoJournal& journal_;
  ExtentSet saved_;
  ExtentSet unreadable_;
  AlignedBuffer buffer_;
};

}  // namespace capsleuth
