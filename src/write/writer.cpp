#include "write/writer.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "core/naming.h"
#include "core/text.h"
#include "core/units.h"
#include "device/file_write.h"
#include "device/free_space.h"
#include "device/series.h"
#include "write/batch_builder.h"
#include "write/plan.h"
#include "write/sampler.h"

namespace capsleuth {

namespace {

// The read-back samples of one run: the files written so far, and whether a
// sample already proved that the drive loses data.
struct Sampling {
  std::vector<WrittenFile> files;  // complete ones; the file in progress is added for a round
  std::uint64_t bytes_since_round = 0;
  std::uint64_t round = 0;
  std::mt19937_64 shifts{std::random_device{}()};
  bool proven = false;
  // CAPSLEUTH_SAMPLES=off turns the samples (and the syncs they need) off,
  // for measuring what they cost; a run never does without them otherwise.
  bool enabled = !samples_turned_off();

  static bool samples_turned_off() {
    const char* value = std::getenv("CAPSLEUTH_SAMPLES");
    return value != nullptr && std::string_view(value) == "off";
  }
};

// What every file of one run shares.
struct Run {
  const WriteOs& os;
  WriteEvents& events;
  const StopFlag& stop;
  TestSeries& series;
  WriteOutcome& result;  // what the phase did so far
  bool quick = false;    // stop at the first proven loss
  Sampling& sampling;
  std::uint64_t written_before = 0;  // bytes in the files kept before the current one
  // The whole phase, for the line under each file's bar.
  std::uint64_t phase_bytes = 0;
  std::uint64_t phase_files = 0;
  Clock::time_point phase_start;
};

// One test file: its number, its name, its blocks and the number of its first block.
struct FileJob {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t block_count = 0;
  std::uint64_t block_base = 0;
};

// How a file ended: complete (every block), cut short by Ctrl-C or by a
// proven loss with --quick (fewer), or failed.
struct FileOutcome {
  std::uint64_t blocks_written = 0;
  std::optional<Error> failure;
  bool loss_proven = false;  // with --quick: the write phase ends after this file
};

// Reads back a round of samples of everything written so far, the file in
// progress (`current`, synced) included. Reports the first sample that proves
// a loss; true when the write phase is to stop there (--quick).
bool sample_round(const Run& run, const WrittenFile& current) {
  Sampling& sampling = run.sampling;
  if (!sampling.enabled || sampling.proven || stop_requested(run.stop)) return false;
  std::vector<WrittenFile> files = sampling.files;
  if (current.blocks > 0) files.push_back(current);
  std::uint64_t total = 0;
  for (const WrittenFile& f : files) total += f.blocks;
  const std::vector<SampleBlock> blocks =
      sample_blocks(files, sample_budget(sampling.bytes_since_round), sampling.round++, sampling.shifts());
  sampling.bytes_since_round = 0;
  if (!first_loss(run.series, files, blocks, total)) return false;

  sampling.proven = true;
  run.result.loss_proven_at = run.written_before + current.blocks * BLOCK_SIZE;
  run.events.loss_proven(*run.result.loss_proven_at, run.quick);
  return run.quick;
}

// More refused than a genuine drive filled to its reported free space leaves:
// over REFUSAL_TOLERANCE_BYTES and over 1/REFUSAL_TOLERANCE_SHARE of what it should take.
bool refused_beyond_tolerance(std::uint64_t expected, std::uint64_t accepted) {
  const std::uint64_t refused = expected > accepted ? expected - accepted : 0;
  return refused > REFUSAL_TOLERANCE_BYTES && refused > expected / REFUSAL_TOLERANCE_SHARE;
}

bool means_full_device(const Error& error) {
  return error.kind == ErrorKind::StorageFull || error.kind == ErrorKind::WriteZero;
}

// Failures that `force` cannot skip: the next file would meet them again.
bool ends_the_phase(const Error& error) {
  return error.kind == ErrorKind::NotConnected || error.kind == ErrorKind::AlreadyExists;
}

// Some file systems say they are out of room otherwise than with ENOSPC
// (fusefat answers EPERM): a failed write with less than one block free is
// the full drive it means.
bool out_of_room(const TestSeries& series, const WriteOs& os) {
  if (series.dir_fd.get() < 0) return false;
  const Result<FsFigures> fs = os.fstatvfs(series.dir_fd.get());
  return fs && fs->available_blocks * fs->block_size < BLOCK_SIZE;
}

// Bytes that other programs took on the drive's file system since the plan
// measured `used_at_start` there: what it uses beyond that and the `written`
// bytes of this run's files, past the slack of the file system's own
// bookkeeping. 0 when nothing can be measured.
std::uint64_t taken_by_others(const TestSeries& series, const WriteOs& os,
                              std::optional<std::uint64_t> used_at_start, std::uint64_t written) {
  if (!used_at_start || series.dir_fd.get() < 0) return 0;
  const Result<FsFigures> fs = os.fstatvfs(series.dir_fd.get());
  if (!fs) return 0;
  const std::uint64_t used = used_bytes(*fs);
  const std::uint64_t grown = used > *used_at_start ? used - *used_at_start : 0;
  const std::uint64_t others = grown > written ? grown - written : 0;
  return others > OTHER_WRITERS_SLACK_BYTES && others > written / OTHER_WRITERS_SLACK_SHARE ? others : 0;
}

// Test files of an earlier run in this series go first, so that the run only
// ever verifies, counts and deletes its own; whatever is not ours stays.
void remove_earlier_run(TestSeries& series, WriteEvents& events) {
  events.leftovers_removed(remove_series_files(series));
}

// What stands at a name and is never removed to make room: a link or anything not ours.
bool is_left_alone(EntryKind kind) { return kind == EntryKind::Foreign || kind == EntryKind::Link; }

// A name that this run will write and that holds something not ours ends the
// phase before the first byte is written.
Result<void> check_names(const TestSeries& series, std::uint64_t files) {
  for (std::uint64_t index = 1; index <= files; ++index) {
    if (is_left_alone(examine_entry(series, index))) return fail(foreign_entry(series, index));
  }
  return {};
}

// A write or sync that found the device full: reports it and names the failure.
Error full_device(const Run& run, std::uint64_t bytes_queued) {
  run.events.disk_full(bytes_queued);
  if (const auto free = get_available_space(run.series, std::nullopt, run.events, run.os))
    run.events.final_free_space(*free);
  return make_error(ErrorKind::StorageFull,
                    fmt("Disk full after writing {:.1f} MiB", bytes_to_mib(bytes_queued)));
}

// The check made every SPACE_CHECK_INTERVAL while a file is written. It only
// warns: what the drive accepts decides where writing ends, whatever statfs
// says (a fake may report less free space than it takes, or more). Fails
// only when the drive under test is gone.
Result<void> check_space(const Run& run) {
  const Result<std::uint64_t> free = get_available_space(run.series, std::nullopt, run.events, run.os);
  if (!free) {
    if (free.error().kind == ErrorKind::NotConnected) return fail(free.error());
    run.events.space_check_failed(free.error());
    return {};
  }
  if (*free < LOW_SPACE_WARN_BYTES) run.events.space_low(*free);
  return {};
}

// A file cut short by a failure keeps the whole blocks written before it: the
// evidence of what the drive did with them. Whatever stands past the last
// whole block goes, and the rest is put on the device as far as it will go.
void keep_whole_blocks(const Run& run, int fd, std::uint64_t blocks) {
  if (::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)) != 0) return;
  (void)settle_test_file(run.os, fd);
}

// Creates the file and writes its blocks, as far as the drive and the stop flag let it.
FileOutcome write_blocks(const Run& run, const FileJob& job) {
  FileOutcome outcome;
  Result<UniqueFd> file = create_series_file(run.series, job.index);
  if (!file) {
    outcome.failure = file.error();
    return outcome;
  }
  write_around_cache(file->get());
  const CachedRetry retry =
      run.series.identity.fs_type == FUSE_SUPER_MAGIC ? CachedRetry::AnyError : CachedRetry::Invalid;
  const std::string shown = printable(job.name);
  Clock::time_point last_space_check = run.os.now();
  BatchBuilder batches(*run.series.run, job.block_base, job.block_count, WRITE_BUFFER_SIZE / BLOCK_SIZE);
  std::uint64_t bytes_queued = 0;
  std::uint64_t bytes_since_sample = 0;
  std::uint64_t next = 0;
  const auto finish = [&] { run.events.file_written(outcome.blocks_written); };
  while (next < job.block_count) {
    if (stop_requested(run.stop)) {
      run.events.stopped_by_user();
      break;
    }
    if (interval_passed(last_space_check, run.os.now(), SPACE_CHECK_INTERVAL)) {
      if (Result<void> checked = check_space(run); !checked) {
        outcome.failure = checked.error();
        finish();
        return outcome;
      }
      last_space_check = run.os.now();
    }
    const std::span<const std::byte> batch = batches.next();
    const std::uint64_t end = next + batch.size() / BLOCK_SIZE;
    bytes_queued += batch.size();
    const Result<void> written = write_all(run.os, file->get(), batch, retry);
    if (!written) {
      outcome.failure = means_full_device(written.error()) ? full_device(run, bytes_queued)
                                                           : file_error("write", shown, written.error());
      // Part of the batch may have gone in before the failure.
      struct stat st {};
      if (::fstat(file->get(), &st) == 0)
        outcome.blocks_written = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(st.st_size) / BLOCK_SIZE, outcome.blocks_written, end);
      keep_whole_blocks(run, file->get(), outcome.blocks_written);
      finish();
      return outcome;
    }
    outcome.blocks_written += end - next;
    record_bytes(run.result.profile, batch.size(), {}, run.os.now());
    run.sampling.bytes_since_round += batch.size();
    bytes_since_sample += batch.size();
    // A long file is sampled on the way: what stands synced so far.
    if (run.sampling.enabled && bytes_since_sample >= SAMPLE_INTERVAL && run.os.sync(file->get()) == 0) {
      bytes_since_sample = 0;
      if (sample_round(run, WrittenFile{job.index, job.block_base, outcome.blocks_written})) {
        outcome.loss_proven = true;
        break;
      }
    }
    if (outcome.blocks_written % 16 == 0) run.events.write_progress(outcome.blocks_written, bytes_queued);
    next = end;
  }
  // Closing alone would leave the data in the page cache, where a read-back
  // would find it whatever the device kept: put it on the device first, also
  // for a file cut short, and let the cache forget it.
  if (const Result<void> settled = settle_test_file(run.os, file->get()); !settled) {
    outcome.failure = means_full_device(settled.error()) ? full_device(run, bytes_queued)
                                                         : file_error("sync", shown, settled.error());
    finish();
    return outcome;
  }
  if (outcome.blocks_written == job.block_count) {
    finish();
    // The whole file stands synced: a round over it and all before it.
    outcome.loss_proven = sample_round(run, WrittenFile{job.index, job.block_base, outcome.blocks_written});
  }
  return outcome;
}

// One test file, from its progress display's start to its end.
FileOutcome write_file(const Run& run, const FileJob& job) {
  run.events.file_writing(FileInPhase{job.index, run.phase_files, job.block_count, run.phase_bytes,
                                      run.written_before, run.phase_start});
  const FileOutcome outcome = write_blocks(run, job);
  run.events.file_closed();
  return outcome;
}

// The summary: its figures, what the drive has free now, and how the phase ended.
void report_summary(const Run& run, WriteSummary summary, bool complete, bool refused) {
  run.events.summary_started(summary);
  const Result<std::uint64_t> free = get_available_space(run.series, std::nullopt, run.events, run.os);
  summary.ending = stop_requested(run.stop)           ? WriteEnding::Interrupted
                   : run.quick && run.sampling.proven ? WriteEnding::LossProven
                   : refused                          ? WriteEnding::Refused
                   : !complete                        ? WriteEnding::Incomplete
                                                      : WriteEnding::Complete;
  run.events.summary_ended(summary, free ? std::optional(*free) : std::nullopt, run.result.profile);
}

}  // namespace

Result<void> write_test_files(TestSeries& series, const WriteOptions& options, WriteEvents& events,
                              WriteOutcome& result, const WriteOs& os, std::uint64_t split_size) {
  const std::uint64_t size = options.size;
  const bool force = options.force;
  const bool quick = options.quick;
  const StopFlag& stop = options.stop;
  result = WriteOutcome{};
  remove_earlier_run(series, events);
  const Result<WritePlan> plan =
      plan_write(series, size, force, options.safety_margin, events, os, series.placement);
  if (!plan) return fail(plan.error());
  Sampling sampling;
  Run run{os, events, stop, series, result, quick, sampling, 0, 0, 0, plan->start};
  // MAX fills the drive: after the plan, files go on until the drive refuses
  // more, whatever statfs said.
  const bool fill = size == 0;
  const std::uint64_t planned_files =
      (plan->total / BLOCK_SIZE + split_size / BLOCK_SIZE - 1) / (split_size / BLOCK_SIZE);
  if (Result<void> names = check_names(series, planned_files); !names) return fail(names.error());
  // The directory tree is made only now that the plan stands.
  if (plan->total >= BLOCK_SIZE || fill) {
    if (Result<void> made = make_series_directory(series); !made) return fail(made.error());
  }
  series.written = true;
  series.run = new_run_id();
  // The phase's clock, for the summary and the profile alike, runs from the plan.
  begin_phase(result.profile, plan->start);

  std::uint64_t file_number = 1;
  std::uint64_t files_done = 0;
  std::uint64_t total_written = 0;
  std::uint64_t block_base = 0;
  std::uint64_t remaining = plan->total;
  Clock::time_point last_progress_check = os.now();

  // Less than one block left never makes a file, so the run is complete once
  // every whole block of the plan stands in a file.
  const std::uint64_t whole_total = plan->total - plan->total % BLOCK_SIZE;
  std::uint64_t accepted = 0;  // bytes the drive took, also in files deleted after a failure
  bool drive_refused = false;  // a full device, a failure, or files skipped with --force
  bool drive_full = false;     // the drive said it is full
  // What the drive should take: the plan, or less when the plan went past the
  // free space the drive reported (--force); for MAX, all the free space it
  // reported. No file system has more free space than its own size: a drive
  // that reports more is held to its size. What other programs took of it
  // by the time the drive is full comes off.
  std::uint64_t reported = plan->available.value_or(whole_total);
  if (plan->capacity) reported = std::min(reported, *plan->capacity);
  std::uint64_t expected = fill ? std::max(whole_total, reported) : std::min(whole_total, reported);
  if (fill && plan->capacity) expected = std::min(expected, *plan->capacity);
  while (fill || remaining >= BLOCK_SIZE) {
    const std::uint64_t prev = total_written;
    // No file system takes more than its own size: the end of a MAX run even
    // when nothing says full.
    if (fill && plan->capacity && prev >= *plan->capacity) break;
    const bool past_plan = file_number > planned_files;
    if (fill && past_plan && is_left_alone(examine_entry(series, file_number))) {
      events.stopped_before(test_file_name(series.file_path, file_number));
      break;
    }
    const std::uint64_t planned = fill ? split_size : std::min(remaining, split_size);
    const FileJob job{file_number, test_file_name(series.file_path, file_number), planned / BLOCK_SIZE,
                      block_base};
    events.file_started(file_number, job.name, planned);

    if (interval_passed(last_progress_check, os.now(), PROGRESS_CHECK_INTERVAL)) {
      const Result<std::uint64_t> free = get_available_space(series, std::nullopt, events, os);
      if (free) events.run_progress(prev, *free);
      if (!free && free.error().kind == ErrorKind::NotConnected) return fail(free.error());
      last_progress_check = os.now();
    }

    const Clock::time_point file_start = os.now();
    run.written_before = prev;
    // The phase line's totals: the plan's, or more once a MAX run goes past it.
    run.phase_bytes = std::max(whole_total, prev + planned);
    run.phase_files = std::max(planned_files, file_number);
    const FileOutcome outcome = write_file(run, job);
    const std::uint64_t kept = outcome.blocks_written;
    const std::uint64_t bytes = kept * BLOCK_SIZE;
    accepted += bytes;
    // Whole blocks written stay, also in a file a failure cut short: they are
    // the evidence of what the drive does with data. A file that failed
    // before its first block goes.
    if (kept > 0 || !outcome.failure) {
      total_written = prev + bytes;
      ++files_done;
      for (CreatedFile& created : series.created)
        if (created.index == job.index) created.blocks = kept;
      sampling.files.push_back(WrittenFile{job.index, job.block_base, kept});
      block_base += kept;
    }
    if (outcome.failure) {
      const Error& error = *outcome.failure;
      if (ends_the_phase(error)) {
        discard_created_file(series, job.index);
        return fail(error);
      }
      if (kept == 0) discard_created_file(series, job.index);
      drive_refused = true;
      const bool full = error.kind == ErrorKind::StorageFull || out_of_room(series, os);
      if (!full && !result.failed_write_at) result.failed_write_at = prev + bytes;
      if (full) {
        drive_full = true;
        // The drive is full of what other programs wrote meanwhile: that
        // space is theirs, not refused by the drive.
        if (const std::uint64_t others = taken_by_others(series, os, plan->used, total_written); others > 0) {
          result.taken_by_others = others;
          expected -= std::min(expected, others);
        }
        if (fill && !refused_beyond_tolerance(expected, accepted)) {
          events.drive_filled(total_written);
        } else {
          events.full_at_file(file_number, total_written);
        }
        break;
      }
      // Not one block written: no verdict, and the error says why.
      if (total_written == 0 && !force) return fail(error);
      events.write_failed(error);
      // Skipping stops with the plan in a MAX run: a drive that fails every
      // file would have it try forever.
      if (!force || (fill && past_plan)) break;
      events.file_skipped();
      remaining -= std::min(remaining, planned);
      ++file_number;
      if (stop_requested(stop)) {
        events.stopped_by_user();
        break;
      }
      continue;
    }

    events.file_created(seconds_between(file_start, os.now()), bytes);
    if (outcome.loss_proven) break;     // --quick: the loss is proven, the rest is moot
    if (kept < job.block_count) break;  // cut short by Ctrl-C
    remaining -= std::min(remaining, planned);
    ++file_number;
    if (stop_requested(stop)) {
      events.stopped_by_user();
      break;
    }
  }

  if (drive_refused && refused_beyond_tolerance(expected, accepted))
    result.refused_blocks = (expected - accepted) / BLOCK_SIZE;
  const bool stopped = stop_requested(stop) || (quick && sampling.proven);
  const bool filled = drive_full || (plan->capacity && total_written >= *plan->capacity);
  result.bytes = total_written;
  result.complete = !stopped && result.refused_blocks == 0 && (fill ? filled : total_written == whole_total);
  result.drive_bytes = plan->capacity;
  // A MAX run that took all it should, or any run the drive took until it
  // was full (a size past the free space, with --force): the whole drive.
  // Space that other programs took was not tested.
  result.whole_drive =
      ((fill && result.complete) || (drive_full && result.refused_blocks == 0 && !stopped)) &&
      !result.taken_by_others;
  // Stopped by a proven loss: what was planned and not written counts as lost.
  result.unwritten_blocks =
      quick && sampling.proven && expected > total_written ? (expected - total_written) / BLOCK_SIZE : 0;
  end_phase(result.profile, os.now());
  // What was written stands on the drive the run started on, or the phase
  // says that the drive is gone: its summary would measure another file system.
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  report_summary(run,
                 WriteSummary{.files = files_done,
                              .bytes = total_written,
                              .expected = expected,
                              .seconds = result.profile.seconds},
                 result.complete, result.refused_blocks > 0);
  return {};
}

Result<void> run_write_phase(TestSeries& series, const WriteOptions& options, WriteEvents& events,
                             WriteOutcome& result) {
  return write_test_files(series, options, events, result, real_os(), FILE_SPLIT_SIZE);
}

}  // namespace capsleuth
