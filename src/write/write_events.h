#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/file_in_phase.h"
#include "core/profile.h"
#include "device/free_space.h"
#include "device/series.h"

namespace capsleuth {

/// How the write phase ended, for its summary.
enum class WriteEnding {
  Complete,     // every block planned is written
  Incomplete,   // a full device or failures ended it short of the plan
  Refused,      // the drive took far less than it should have
  LossProven,   // a sample proved a loss and --quick stopped it
  Interrupted,  // Ctrl-C, or output closed
};

/// The figures of the write phase's summary.
struct WriteSummary {
  std::uint64_t files = 0;     // created or partly written
  std::uint64_t bytes = 0;     // written
  std::uint64_t expected = 0;  // bytes the drive should have taken
  double seconds = 0;
  WriteEnding ending = WriteEnding::Complete;
};

/// What the write phase reports as it goes: planning, the files, the
/// progress within each, what the drive refuses, the summary. Paths come as
/// the system spells them, sizes in bytes. The free-space probes the phase
/// makes report through the SpaceEvents part.
class WriteEvents : public SpaceEvents {
 public:
  // Before the plan.
  /// Test files an earlier run left in the series were removed.
  virtual void leftovers_removed(const RemovalReport& removal) = 0;

  // Planning.
  /// The safety margin given was out of range; `used` is taken instead.
  virtual void margin_clamped(double used, double given) = 0;
  /// The files go to the file system of `dir`; `placement` says where (may be empty).
  virtual void target_chosen(std::string_view dir, std::string_view placement) = 0;
  /// MAX: the plan is `margin` percent of the free space, `bytes`.
  virtual void max_mode_planned(double margin, std::uint64_t bytes) = 0;
  /// MAX with --force where the free space cannot be measured: MAX_FALLBACK_SIZE.
  virtual void max_mode_fallback() = 0;
  /// An explicit size checked against the free space (it fits when available >= required).
  virtual void space_checked(std::uint64_t required, std::uint64_t available) = 0;
  /// The plan stands: `bytes` to write.
  virtual void planned(std::uint64_t bytes) = 0;

  // The files.
  /// File `number` at `path` is to take `bytes`.
  virtual void file_started(std::uint64_t number, std::string_view path, std::uint64_t bytes) = 0;
  /// Between files, every PROGRESS_CHECK_INTERVAL: written so far, free now.
  virtual void run_progress(std::uint64_t written, std::uint64_t free) = 0;
  /// Writing the file begins.
  virtual void file_writing(const FileInPhase& file) = 0;
  /// `blocks` of the file written, `bytes_queued` handed to the system.
  virtual void write_progress(std::uint64_t blocks, std::uint64_t bytes_queued) = 0;
  /// The file ended with `blocks` written: complete, or a failure ended it.
  virtual void file_written(std::uint64_t blocks) = 0;
  /// The file is done with, however it ended (a file cut short by a stop
  /// gets no file_written).
  virtual void file_closed() = 0;
  /// The file of `bytes` took `seconds`.
  virtual void file_created(double seconds, std::uint64_t bytes) = 0;
  /// The phase stops at the user's request.
  virtual void stopped_by_user() = 0;
  /// A failure that ends a file while the phase goes on (with --force,
  /// file_skipped follows). A failure that ends the phase is its error value
  /// instead, for the caller to report once.
  virtual void write_failed(const Error& error) = 0;
  /// --force: the failed file is skipped, the next one follows.
  virtual void file_skipped() = 0;
  /// A MAX run stops before `path`, which holds something not ours.
  virtual void stopped_before(std::string_view path) = 0;

  // While a file is written.
  /// The space check found less than LOW_SPACE_WARN_BYTES free.
  virtual void space_low(std::uint64_t free) = 0;
  /// The space check could not be made.
  virtual void space_check_failed(const Error& error) = 0;
  /// A sample proved that the drive lost data, `at` bytes into the run; with
  /// `stopping` (--quick) the phase stops here.
  virtual void loss_proven(std::uint64_t at, bool stopping) = 0;

  // A full device.
  /// A write or sync found the device full after `bytes_queued` of the file.
  virtual void disk_full(std::uint64_t bytes_queued) = 0;
  /// What the probe after a full device found free.
  virtual void final_free_space(std::uint64_t free) = 0;
  /// A MAX run filled the drive, as it should, with `written` bytes.
  virtual void drive_filled(std::uint64_t written) = 0;
  /// The drive was full at file `number`, with `written` bytes in the run.
  virtual void full_at_file(std::uint64_t number, std::uint64_t written) = 0;

  // The summary: its figures, a free-space probe, and its end.
  virtual void summary_started(const WriteSummary& summary) = 0;
  /// `free` is what the probe found, if anything; `profile` the phase's speed.
  virtual void summary_ended(const WriteSummary& summary, std::optional<std::uint64_t> free,
                             const PhaseProfile& profile) = 0;

 protected:
  ~WriteEvents() = default;
};

}  // namespace capsleuth
