#include "verify/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <vector>

#include "core/block.h"
#include "core/block_map.h"
#include "core/classify.h"
#include "core/fraud.h"
#include "core/naming.h"
#include "core/text.h"
#include "core/units.h"
#include "core/verdict.h"
#include "device/drive.h"
#include "device/file_read.h"
#include "device/series.h"
#include "verify/checker.h"

namespace capsleuth {

namespace {

// Progress is updated on the first block and then once per 128 (8 MiB).
constexpr std::uint64_t PROGRESS_STRIDE = 128;

// The blocks a file holds by its directory entry, or as written when the
// entry cannot be read or is no longer the file the series holds.
std::uint64_t blocks_of(const TestSeries& series, const SeriesFile& file) {
  struct stat info {};
  const std::string leaf(final_component(file.path));
  if (series.ops->fstatat(series.dir_fd.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      (file.ino == 0 || (info.st_dev == file.dev && info.st_ino == file.ino)))
    return static_cast<std::uint64_t>(info.st_size) / BLOCK_SIZE;
  return file.blocks;
}

// Files found on the drive that hold not one block this tool wrote, only
// other data: a user's file at a test file's name, not test files that lost
// their data (blank flash, unreadable blocks).
bool holds_no_test_block(const IntegrityCounts& counts) {
  return counts.intact == 0 && counts.copies == 0 && counts.corrupted == 0 && counts.foreign > 0;
}

Error not_a_test_file(const std::string& path) {
  return make_error(ErrorKind::InvalidData,
                    fmt("{} is not a test file: it holds no block that this tool wrote; it was left alone, "
                        "and no verdict is drawn from it",
                        printable(path)));
}

// The run the files belong to: the one that wrote them in this process, else
// the one named by the first block on the drive that passes its own check,
// else the first that carries the marker. None: old-format files.
std::optional<RunId> run_of_files(const TestSeries& series, const std::vector<SeriesFile>& files) {
  if (series.written) return series.run;
  std::optional<RunId> marked;
  std::vector<std::byte> buffer(BLOCK_SIZE);
  const std::span<std::byte, BLOCK_SIZE> block(buffer.data(), BLOCK_SIZE);
  for (const SeriesFile& file : files) {
    Result<UniqueFd> fd = open_series_file(series, file);
    if (!fd || ::pread(fd->get(), block.data(), BLOCK_SIZE, 0) != static_cast<ssize_t>(BLOCK_SIZE)) continue;
    if (const std::optional<RunId> run = run_of_block(block)) return run;
    const std::optional<PayloadCipher> cipher = cipher_of_marker(load_u64(block, MARKER_OFFSET));
    if (!marked && cipher) {
      marked.emplace();
      marked->cipher = *cipher;
      std::copy_n(block.begin() + RUN_ID_OFFSET, marked->bytes.size(), marked->bytes.begin());
    }
  }
  return marked;
}

// The state of one pass over all files.
struct Pass {
  VerifyEvents& events;
  bool reads_in_turns = true;   // one sequential stream for the drive
  BlockExpectation expected{};  // the run and the numbers it wrote; `position` moves
  BlockMap map{};
  VerifyStats stats{};

  void damaged() {
    if (!stats.integrity.first_damaged_at) stats.integrity.first_damaged_at = expected.position;
  }

  void unreadable(std::uint64_t blocks) {
    if (blocks == 0) return;
    damaged();
    stats.integrity.unreadable += blocks;
    expected.position += blocks;
  }

  // A number the drive gave back, wherever: the first one read twice marks the loop.
  void given_back(std::uint64_t number) {
    const std::optional<std::uint64_t> first = record_block(map, number, expected.position);
    if (first && !stats.first_duplicate_at) {
      events.loop_found(number, *first, expected.position);
      stats.first_duplicate_at = expected.position;
    }
  }

  void copy() {
    ++stats.integrity.copies;
    damaged();
  }

  void count(const BlockReading& reading) {
    IntegrityCounts& counts = stats.integrity;
    switch (reading.kind) {
      case BlockClass::Intact:
        // A block is intact only where it was written: one that carries
        // another position's number is a copy, also the first time its
        // number is read (two swapped blocks are two lost ones).
        given_back(reading.number);
        if (reading.number == expected.position) {
          ++counts.intact;
        } else {
          copy();
        }
        break;
      case BlockClass::Shifted:
        // Data of another block, off its boundary: a copy.
        given_back(reading.number);
        copy();
        break;
      case BlockClass::Corrupted:
        ++counts.corrupted;
        if (reading.changed_bits < SLIGHT_CHANGE_BITS) ++counts.slightly_changed;
        damaged();
        break;
      case BlockClass::Blank:
        ++counts.blank;
        damaged();
        break;
      case BlockClass::Foreign:
        ++counts.foreign;
        damaged();
        break;
    }
    ++expected.position;
  }

  std::uint64_t not_intact() const { return stats.integrity.damaged(); }

  // The pass's blocks so far that were not intact, by kind.
  ReadDamage damage() const {
    const IntegrityCounts& c = stats.integrity;
    return {.damaged = c.damaged(), .blank = c.blank, .copies = c.copies, .unreadable = c.unreadable};
  }
};

// What was damaged between two tallies of a pass.
ReadDamage damage_since(const ReadDamage& before, const ReadDamage& now) {
  return {.damaged = now.damaged - before.damaged,
          .blank = now.blank - before.blank,
          .copies = now.copies - before.copies,
          .unreadable = now.unreadable - before.unreadable};
}

// Reads and checks one open file of `blocks` blocks. A long run of
// unreadable blocks is skipped to where the bad range ends, and reading goes
// on from there. Fails with the read that ended it, or when interrupted.
Result<void> check_file(Pass& pass, const UniqueFd& file, std::uint64_t blocks, const StopFlag& stop,
                        PhaseProfile& profile) {
  const BlockExpectation first = pass.expected;
  const auto show_progress = [&](std::uint64_t done) {
    pass.events.read_progress(done, pass.map.size, pass.not_intact());
  };
  std::uint64_t start = 0;
  while (start < blocks) {
    FileChecker checker(file.get(), start, blocks, first, checker_threads(), pass.reads_in_turns);
    std::uint64_t unreadable_run = 0;
    std::optional<std::uint64_t> bad_range;  // the block that made the run long enough
    while (!bad_range) {
      const CheckedChunk chunk = checker.next();
      const ReadDamage before = pass.damage();
      std::uint64_t handled = 0;
      for (; handled < chunk.count && !bad_range; ++handled) {
        const std::uint64_t k = chunk.first_block + handled;
        if (stop_requested(stop)) {
          pass.events.stopped_by_user();
          return fail(make_error(ErrorKind::Interrupted, "Verification interrupted"));
        }
        if (chunk.unreadable >> handled & 1) {
          pass.unreadable(1);
          if (++unreadable_run == UNREADABLE_RUN_LIMIT) bad_range = k;
        } else {
          unreadable_run = 0;
          pass.count(chunk.readings[handled]);
        }
        if (k % PROGRESS_STRIDE == 0) show_progress(k + 1);
      }
      record_bytes(profile, handled * BLOCK_SIZE, damage_since(before, pass.damage()));
      if (chunk.error) return fail(*chunk.error);
      if (chunk.count == 0) return {};
    }
    // The rest of the chunks read ahead are dropped with the checker.
    Result<std::uint64_t> good = end_of_unreadable(file.get(), *bad_range, blocks);
    if (!good) return fail(good.error());
    const std::uint64_t skipped = *good - (*bad_range + 1);
    pass.unreadable(skipped);
    record_unread(profile, skipped * BLOCK_SIZE, skipped);
    start = *good;
    show_progress(start);
  }
  return {};
}

// The pass's line on what it read, also when a failure or an interrupt ended it.
void end_pass(PhaseProfile& profile, VerifyEvents& events) {
  end_phase(profile);
  events.pass_ended(profile);
}

// A drive that is gone, or a test file replaced by another file: no file
// read after that could give a verdict.
bool ends_the_pass(const Error& error) {
  return error.kind == ErrorKind::NotConnected || error.kind == ErrorKind::AlreadyExists;
}

}  // namespace

Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, VerifyEvents& events,
                                     PhaseProfile& profile) {
  return run_verification(series, options, events, profile, VerifySystem{});
}

Result<VerifyStats> run_verification(TestSeries& series, const VerifyOptions& options, VerifyEvents& events,
                                     PhaseProfile& profile, const VerifySystem& system) {
  const StopFlag& stop = options.stop;
  const WriteOutcome written = options.written ? *options.written : WriteOutcome{};
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  // A file's own sync may leave data of the file system in memory (FAT
  // through FUSE keeps whole files there): all of it goes to the device
  // before the cache is dropped.
  sync_series_file_system(series);
  drop_fuse_device_cache(series);
  const bool in_memory = held_in_memory(series.dir_fd.get());
  clear_disk_cache(events, system.cache, in_memory);

  const std::vector<SeriesFile> files = files_to_verify(series);
  if (files.empty()) return fail(make_error(ErrorKind::NotFound, "No test files found to verify"));
  events.files_found(files.size());

  const auto pass_start = std::chrono::steady_clock::now();
  begin_phase(profile);
  Pass pass{.events = events};
  // Memory has no device that serves one stream best: the workers read at once.
  pass.reads_in_turns = !in_memory;
  // The sizes at the start stand for files that cannot be read later.
  std::vector<std::uint64_t> sizes;
  for (const SeriesFile& file : files) {
    sizes.push_back(blocks_of(series, file));
    pass.expected.total_blocks += sizes.back();
  }
  pass.expected.run = run_of_files(series, files);
  pass.stats.verifiable = pass.expected.run.has_value();
  Result<BlockMap> made = make_block_map(pass.expected.total_blocks);
  if (!made) return fail(made.error());
  pass.map = std::move(*made);
  VerifyStats& stats = pass.stats;
  std::optional<std::string> first_foreign;  // the first file that held data not ours

  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string shown = printable(files[i].path);
    events.file_started(i + 1, files.size(), files[i].path);

    // A file the drive no longer gives back counts as unreadable, whole; a
    // drive that is gone ends the pass.
    const Result<UniqueFd> opened = open_series_file(series, files[i]);
    Result<std::uint64_t> size = opened ? test_file_size(*opened) : fail(opened.error());
    if (!size) {
      const Error error = opened ? file_error("read", shown, size.error()) : size.error();
      if (ends_the_pass(error)) {
        end_pass(profile, events);
        return fail(error);
      }
      const std::uint64_t lost = sizes[i];
      events.file_unreadable(error);
      stats.total_blocks += lost;
      pass.unreadable(lost);
      record_unread(profile, lost * BLOCK_SIZE, lost);
      continue;
    }
    const std::uint64_t blocks = *size / BLOCK_SIZE;
    // A file shorter than what was written into it lost its tail between
    // the phases: those blocks count as unreadable, at their positions.
    const std::uint64_t missing = sizes[i] > blocks ? sizes[i] - blocks : 0;
    const auto count_missing = [&] {
      if (missing == 0) return;
      events.file_short(missing);
      stats.total_blocks += missing;
      pass.unreadable(missing);
      record_unread(profile, missing * BLOCK_SIZE, missing);
    };
    if (blocks == 0) {
      events.file_empty();
      count_missing();
      continue;
    }
    const UniqueFd& file = *opened;
    drop_cached_pages(file);
    expect_sequential_reads(file);
    events.file_reading(*size,
                        FileInPhase{i + 1, files.size(), blocks, pass.expected.total_blocks * BLOCK_SIZE,
                                    pass.expected.position * BLOCK_SIZE, pass_start});
    stats.total_blocks += blocks;
    const std::uint64_t foreign_before = stats.integrity.foreign;
    if (Result<void> checked = check_file(pass, file, blocks, stop, profile); !checked) {
      const Error& error = checked.error();
      end_pass(profile, events);
      events.file_closed();
      if (error.kind == ErrorKind::Interrupted) return fail(error);
      return fail(file_error("read", shown, error));
    }
    events.file_verified(blocks);
    events.file_closed();
    if (!first_foreign && stats.integrity.foreign > foreign_before) first_foreign = files[i].path;
    count_missing();
  }

  if (stats.total_blocks == 0) return fail(make_error(ErrorKind::NotFound, "No test data to verify"));
  end_pass(profile, events);
  // Files this run did not write are graded only when they are test files.
  if (!series.written && first_foreign && holds_no_test_block(stats.integrity))
    return fail(not_a_test_file(*first_foreign));
  std::optional<std::uint64_t> claimed = written.drive_bytes;
  if (!claimed && series.dir_fd.get() >= 0) {
    struct statvfs fs {};
    if (::fstatvfs(series.dir_fd.get(), &fs) == 0) claimed = std::uint64_t{fs.f_blocks} * fs.f_frsize;
  }
  judge_read_back(stats, written_numbers(pass.map, pass.expected.total_blocks), written, series.written,
                  claimed);
  // The drive's own device, for the next steps of a fraud verdict.
  const DriveInfo drive = describe_drive_of(series);
  stats.disk = drive.disk.value_or("");
  stats.mount_point = drive.mount_point;
  return stats;
}

}  // namespace capsleuth
