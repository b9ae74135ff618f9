/*
 * Carries out the probe's requests over one shared buffer and keeps the books on them. Each step
 * writes, reads or hashes in chunks or single sectors and hands its results to the note_
 * functions, which update the counters in ProbeIo and ProbeOutcome. Those counters decide when a
 * run ends: a stop request, a drive that no longer answers or one that takes no writes sets halted
 * and a status. The steps look at halted between requests and return false, or no hash, once it is
 * set, so callers must stop there too.
 */
#include "probe/sector_io.h"

#include <xxhash.h>

#include <algorithm>
#include <cerrno>

namespace capsleuth {

namespace {

// Before every batch: the user may have asked to stop.
bool keep_going(ProbeIo& io) {
  // Once halted, the callback is not asked again and the status already set stays.
  if (io.halted) return false;
  if (io.options.stop_requested && io.options.stop_requested()) {
    io.outcome.status = ProbeStatus::Interrupted;
    io.halted = true;
  }
  return !io.halted;
}

// The view covers the start of the shared buffer, so the next request or test sector overwrites
// it. The sectors must fit in IO_CHUNK_BYTES; nothing here checks that.
std::span<std::byte> chunk(ProbeIo& io, std::uint64_t sectors) {
  return {io.buffer.get(), static_cast<std::size_t>(sectors * io.sector_size)};
}

void note_success(ProbeIo& io) { io.consecutive_failures = 0; }

// Besides ending the row of failures, this remembers a sector known to answer, which note_failure
// asks for again when too many requests fail in a row.
void note_read(ProbeIo& io, std::uint64_t sector) {
  io.answered_sector = sector;
  note_success(io);
}

// Counts sectors in io_errors but requests in consecutive_failures: one call for 100 sectors adds
// 100 to the first and 1 to the second. A failure that continues the last run in the same
// direction extends it, so {500, 3} followed by sector 503 becomes {500, 4}. Once the list is
// full, new runs are dropped while io_errors still grows.
void note_failure(ProbeIo& io, std::uint64_t first, std::uint64_t count, bool write) {
  io.outcome.io_errors += count;
  auto& runs = io.outcome.io_error_runs;
  if (count == 0) {
    // A failed flush: no sector to name.
  } else if (!runs.empty() && runs.back().write == write && runs.back().first + runs.back().count == first)
    runs.back().count += count;
  else if (runs.size() < MAX_IO_ERROR_RUNS)
    runs.push_back({first, count, write});
  io.events.found({ProbeFinding::Kind::IoError, first, 0, count * io.sector_size});
  if (++io.consecutive_failures < MAX_CONSECUTIVE_FAILURES) return;
  // Past the real capacity every request may fail; the drive still answers
  // where it answered before.
  ++io.outcome.read_requests;
  // This read overwrites the first sector of the shared buffer, so callers must be finished with
  // that sector before they note a failure. Before any read has succeeded, answered_sector is 0
  // and sector 0 is asked.
  if (io.device.read(io.answered_sector * io.sector_size, chunk(io, 1))) {
    io.outcome.bytes_read += io.sector_size;
    io.consecutive_failures = 0;
    return;
  }
  io.outcome.status = ProbeStatus::DriveStopped;
  io.halted = true;
}

// Setting wrote ends the write-protection check for good: from here note_refused returns at once,
// and later failures count only as I/O errors.
void note_written(ProbeIo& io) {
  io.wrote = true;
  note_success(io);
}

// A drive that takes none of its first writes is write-protected (a lock
// switch, flash gone read-only): the run ends instead of spending minutes on
// writes that all fail and calling the drive a fake.
void note_refused(ProbeIo& io, const Error& error) {
  if (io.wrote || io.halted) return;
  const int code = error.os_code;
  if (code == EROFS || code == EPERM || code == EACCES)
    ++io.refused_writes;
  else if (code == EIO)
    ++io.failed_writes;
  else
    return;
  // Four refusals are enough, or 514 failures of both kinds together. A large chunk that fails
  // adds one for itself and up to 256 for its retries, so two such chunks reach 2 * 257.
  if (io.refused_writes < WRITE_PROTECT_REFUSALS &&
      io.refused_writes + io.failed_writes < WRITE_PROTECT_FAILURES)
    return;
  io.outcome.status = ProbeStatus::WriteProtected;
  io.halted = true;
}

void report_progress(ProbeIo& io) { io.events.progress(io.outcome.bytes_written, io.outcome.bytes_read); }

std::span<std::byte> sector_at(ProbeIo& io, std::size_t index) {
  return {io.buffer.get() + index * io.sector_size, io.sector_size};
}

// Tells the device what the next writes touch. A journal behind it saves
// them now: for a large batch, the console hears that it is saving.
bool announce(ProbeIo& io, std::span<const Extent> extents) {
  std::uint64_t bytes = 0;
  for (const Extent& e : extents) bytes += e.length;
  const bool large = bytes >= IO_CHUNK_BYTES;
  if (large) io.events.phase_started(ProbePhase::Saving);
  const bool saved = io.device.will_write(extents).has_value();
  // The Saving phase went straight to events and not through start_phase, so io.phase still holds
  // the phase to go back to.
  if (large) io.events.phase_started(io.phase);
  return saved;
}

Reading judge(ProbeIo& io, std::uint64_t expected, std::span<const std::byte> bytes) {
  return {true, classify_sector(io.options.run, expected, bytes)};
}

// A chunk whose write failed, again one sector at a time: a bad sector, or
// one a journal could not save, costs only itself. Gives up on the rest of
// the chunk after MAX_RETRY_FAILURES failures in a row. False once the
// probe halted.
bool write_sector_by_sector(ProbeIo& io, std::uint64_t first, std::uint64_t count) {
  // The buffer still holds the test sectors write_range made for this chunk, with sector first + i
  // at index i, so nothing is built again.
  unsigned in_row = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!keep_going(io)) return false;
    ++io.outcome.write_requests;
    const Result<void> put = io.device.write((first + i) * io.sector_size, sector_at(io, i));
    if (put) {
      io.outcome.bytes_written += io.sector_size;
      note_written(io);
      in_row = 0;
      continue;
    }
    note_failure(io, first + i, 1, true);
    // Comes after note_failure on purpose: if that already halted the run as DriveStopped,
    // note_refused leaves the status alone.
    note_refused(io, put.error());
    if (io.halted) return false;
    if (++in_row >= MAX_RETRY_FAILURES) {
      // The rest is counted as failed without being asked. With 512-byte sectors a chunk is 8192
      // sectors; if the first 256 fail, the other 7936 are noted in one call, which adds only one
      // to the failures in a row.
      if (i + 1 < count) note_failure(io, first + i + 1, count - i - 1, true);
      return !io.halted;
    }
  }
  return true;
}

}  // namespace

// A partial sector at the end of the device is left out of sectors by the integer division. The
// references are kept, not copied, so the device, options, events and outcome must outlive this
// object.
ProbeIo::ProbeIo(SectorDevice& device, const ProbeOptions& options, ProbeEvents& events,
                 ProbeOutcome& outcome)
    : device(device),
      options(options),
      events(events),
      outcome(outcome),
      sector_size(device.sector_size()),
      sectors(device.size() / device.sector_size()),
      buffer(static_cast<std::byte*>(std::aligned_alloc(DEVICE_BUFFER_ALIGNMENT, IO_CHUNK_BYTES))) {}

void start_phase(ProbeIo& io, ProbePhase phase) {
  io.phase = phase;
  io.events.phase_started(phase);
}

bool write_range(ProbeIo& io, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return keep_going(io);
  if (!keep_going(io)) return false;
  const Extent extent{first * io.sector_size, count * io.sector_size};
  // A journal that could not save some sectors (they cannot be read) saved
  // the others: the writes below find out which, sector by sector.
  announce(io, std::span(&extent, 1));
  const std::uint64_t per_chunk = IO_CHUNK_BYTES / io.sector_size;
  for (std::uint64_t done = 0; done < count;) {
    if (!keep_going(io)) return false;
    const std::uint64_t n = std::min(per_chunk, count - done);
    for (std::uint64_t i = 0; i < n; ++i)
      make_test_sector(io.options.run, first + done + i, sector_at(io, i));
    const auto data = chunk(io, n);
    ++io.outcome.write_requests;
    if (const Result<void> put = io.device.write((first + done) * io.sector_size, data); put) {
      io.outcome.bytes_written += data.size();
      note_written(io);
    } else {
      // A larger chunk is not noted here, because write_sector_by_sector notes each sector that
      // fails; counting the whole chunk as well would count those sectors twice.
      if (n == 1) note_failure(io, first + done, 1, true);
      note_refused(io, put.error());
      if (io.halted || (n > 1 && !write_sector_by_sector(io, first + done, n))) return false;
    }
    // Moves on even when some sectors of the chunk failed: bad sectors do not end the run, only a
    // halt does.
    done += n;
    report_progress(io);
  }
  return keep_going(io);
}

bool write_positions(ProbeIo& io, std::span<const std::uint64_t> positions) {
  for (std::size_t begin = 0; begin < positions.size(); begin += POSITIONS_PER_BATCH) {
    if (!keep_going(io)) return false;
    const auto batch = positions.subspan(begin, std::min(POSITIONS_PER_BATCH, positions.size() - begin));
    std::vector<Extent> extents;
    extents.reserve(batch.size());
    for (const std::uint64_t p : batch) extents.push_back({p * io.sector_size, io.sector_size});
    announce(io, extents);  // each write below finds out whether its sector was saved
    for (const std::uint64_t p : batch) {
      // Built anew for each position, since all of them share the first sector of the buffer and a
      // failure's check read may have overwritten it.
      make_test_sector(io.options.run, p, sector_at(io, 0));
      ++io.outcome.write_requests;
      if (const Result<void> put = io.device.write(p * io.sector_size, sector_at(io, 0)); put) {
        io.outcome.bytes_written += io.sector_size;
        note_written(io);
      } else {
        note_failure(io, p, 1, true);
        note_refused(io, put.error());
        if (io.halted) return false;
      }
    }
    report_progress(io);
  }
  return keep_going(io);
}

// A failed flush adds no sectors to io_errors, as its count is 0, but it does count as one more
// failure in a row and can halt the run.
bool flush_device(ProbeIo& io) {
  if (!keep_going(io)) return false;
  if (io.device.flush())
    note_success(io);
  else
    note_failure(io, 0, 0, true);
  return keep_going(io);
}

bool read_range(ProbeIo& io, std::uint64_t first, std::uint64_t count,
                const std::function<void(std::uint64_t, const Reading&)>& seen) {
  const std::uint64_t per_chunk = IO_CHUNK_BYTES / io.sector_size;
  for (std::uint64_t done = 0; done < count;) {
    if (!keep_going(io)) return false;
    const std::uint64_t at = first + done;
    const std::uint64_t n = std::min(per_chunk, count - done);
    const auto data = chunk(io, n);
    ++io.outcome.read_requests;
    if (io.device.read(at * io.sector_size, data)) {
      io.outcome.bytes_read += data.size();
      note_read(io, at);
      // The callback runs while the later sectors of the chunk still wait in the buffer, so it
      // must not start another request on the same ProbeIo.
      for (std::uint64_t i = 0; i < n; ++i) seen(at + i, judge(io, at + i, sector_at(io, i)));
    } else {
      // Which sectors failed: one at a time, until too many in a row fail.
      unsigned failed_in_row = 0;
      // The failed large request is not noted itself; only the single reads below count as
      // failures.
      for (std::uint64_t i = 0; i < n; ++i) {
        if (failed_in_row >= MAX_RETRY_FAILURES) {
          // The remaining sectors are noted as one failure, yet each is still passed to seen, so a
          // run that is not halted gives exactly one reading per sector.
          note_failure(io, at + i, n - i, false);
          for (; i < n; ++i) seen(at + i, Reading{});
          break;
        }
        ++io.outcome.read_requests;
        if (io.device.read((at + i) * io.sector_size, sector_at(io, 0))) {
          io.outcome.bytes_read += io.sector_size;
          note_read(io, at + i);
          failed_in_row = 0;
          seen(at + i, judge(io, at + i, sector_at(io, 0)));
        } else {
          ++failed_in_row;
          note_failure(io, at + i, 1, false);
          // Passed on before the halt is checked, so the failure that ends the run is still
          // reported; the sectors after it are not.
          seen(at + i, Reading{});
        }
        if (io.halted) return false;
      }
    }
    done += n;
    report_progress(io);
  }
  return keep_going(io);
}

bool read_positions(ProbeIo& io, std::span<const std::uint64_t> positions,
                    const std::function<void(std::uint64_t, const Reading&)>& seen) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // The stop request is looked at once per batch, while a halt caused by failures returns at
    // once below.
    if (i % POSITIONS_PER_BATCH == 0) {
      if (i > 0) report_progress(io);
      if (!keep_going(io)) return false;
    }
    const std::uint64_t p = positions[i];
    ++io.outcome.read_requests;
    if (io.device.read(p * io.sector_size, sector_at(io, 0))) {
      io.outcome.bytes_read += io.sector_size;
      note_read(io, p);
      seen(p, judge(io, p, sector_at(io, 0)));
    } else {
      note_failure(io, p, 1, false);
      seen(p, Reading{});
      if (io.halted) return false;
    }
  }
  report_progress(io);
  return keep_going(io);
}

std::optional<std::uint64_t> hash_range(ProbeIo& io, std::uint64_t first, std::uint64_t count) {
  const std::uint64_t per_chunk = IO_CHUNK_BYTES / io.sector_size;
  std::uint64_t hash = 0;
  for (std::uint64_t done = 0; done < count;) {
    if (!keep_going(io)) return std::nullopt;
    const std::uint64_t n = std::min(per_chunk, count - done);
    const auto data = chunk(io, n);
    ++io.outcome.read_requests;
    if (io.device.read((first + done) * io.sector_size, data)) {
      io.outcome.bytes_read += data.size();
      note_read(io, first + done);
      // The hash so far seeds the next chunk, so the result depends on the order of the chunks as
      // well as their bytes. Only hashes of the same range can be compared.
      hash = XXH3_64bits_withSeed(data.data(), data.size(), hash);
    } else {
      note_failure(io, first + done, n, false);
      // A failed chunk is not retried by sector: one unreadable sector turns the whole chunk into
      // the marker. The inverted seed carries the earlier chunks along.
      hash = XXH3_64bits_withSeed(&first, sizeof first, ~hash);
    }
    done += n;
  }
  // A halt during the last chunk is not seen by the loop, and a hash of a partly read range must
  // not pass for a full one.
  if (!keep_going(io)) return std::nullopt;
  return hash;
}

SampleState sample_state(const Reading& reading) {
  if (!reading.readable) return SampleState::Unreadable;
  switch (reading.sector.state) {
    case SectorState::Good: return SampleState::Good;
    case SectorState::OtherSector: return SampleState::Aliased;
    case SectorState::Zeros:
    case SectorState::Foreign: return SampleState::Lost;
  }
  return SampleState::Lost;
}

// Joins the sample to the last run when it is the next sector in the same state; samples that are
// not adjacent start new runs. Aliased samples must also hold consecutive numbers: sectors 1000
// and 1001 holding 0 and 1 give one run {1000, 2, Aliased, 0}, but if 1001 holds 7 it starts its
// own run.
void record_sample(ProbeOutcome& outcome, std::uint64_t sector, const Reading& reading) {
  const SampleState state = sample_state(reading);
  const std::uint64_t from = state == SampleState::Aliased ? reading.sector.number : 0;
  ++outcome.positions_sampled;
  auto& runs = outcome.samples;
  if (!runs.empty()) {
    SampleRun& last = runs.back();
    if (last.state == state && last.first + last.count == sector &&
        (state != SampleState::Aliased || last.from + last.count == from)) {
      ++last.count;
      return;
    }
  }
  runs.push_back({sector, 1, state, from});
}

}  // namespace capsleuth
