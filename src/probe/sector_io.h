#pragma once
// The probe's reads and writes: whole runs in large requests, single
// positions one request each, every failure counted and the run halted when
// the user asks or the drive stops answering.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/block.h"
#include "core/sector_format.h"
#include "device/sector_device.h"
#include "probe/outcome.h"
#include "probe/probe.h"

namespace capsleuth {

/// The largest single request, and the one buffer the probe holds.
inline constexpr std::size_t IO_CHUNK_BYTES = 4 * MIB;
/// Single-position requests between two looks at stop_requested.
inline constexpr std::size_t POSITIONS_PER_BATCH = 1024;
/// Failed requests in a row after which the probe asks again for a sector
/// that answered before: when that fails too, the drive has stopped answering.
inline constexpr unsigned MAX_CONSECUTIVE_FAILURES = 16;
/// Sectors in a row that fail when a failed large read is retried one at a
/// time, after which the rest of it is taken as unreadable unasked.
inline constexpr unsigned MAX_RETRY_FAILURES = 256;
/// Writes refused (EROFS, EPERM, EACCES) before any write was taken, after
/// which the drive is write-protected and the probe ends.
inline constexpr unsigned WRITE_PROTECT_REFUSALS = 4;
/// The same for refusals and EIO together: a bad sector fails with EIO too,
/// so it takes two whole chunks failing with their retries.
inline constexpr unsigned WRITE_PROTECT_FAILURES = 2 * (MAX_RETRY_FAILURES + 1);

/// What a read of one sector gave.
struct Reading {
  bool readable = false;
  SectorClass sector{};
  friend bool operator==(const Reading&, const Reading&) = default;
};

/// The state of one probe run that every step shares.
struct ProbeIo {
  struct AlignedFree {
    void operator()(std::byte* p) const { std::free(p); }
  };

  ProbeIo(SectorDevice& device, const ProbeOptions& options, ProbeEvents& events, ProbeOutcome& outcome);

  SectorDevice& device;
  const ProbeOptions& options;
  ProbeEvents& events;
  ProbeOutcome& outcome;
  std::uint32_t sector_size = 0;
  std::uint64_t sectors = 0;  // the claimed size in sectors
  std::unique_ptr<std::byte, AlignedFree> buffer;
  ProbePhase phase = ProbePhase::Writing;  // the one the console was last told of
  unsigned consecutive_failures = 0;
  std::uint64_t answered_sector = 0;  // a sector that was read last time it was asked
  bool wrote = false;                 // the drive has taken a write
  unsigned refused_writes = 0;        // before it did: EROFS, EPERM, EACCES
  unsigned failed_writes = 0;         // and EIO
  /// Set once the run must end; every step returns as soon as it sees it.
  bool halted = false;
};

/// Tells the console that the probe enters `phase`.
void start_phase(ProbeIo& io, ProbePhase phase);

/// Writes test sectors [first, first + count), announced as one extent.
/// False when the run is halted.
bool write_range(ProbeIo& io, std::uint64_t first, std::uint64_t count);

/// Writes the test sector of each position, in the order given, one request
/// each (announced a batch at a time). False when the run is halted.
bool write_positions(ProbeIo& io, std::span<const std::uint64_t> positions);

/// Asks the device to keep what was written. False when the run is halted.
bool flush_device(ProbeIo& io);

/// Reads [first, first + count) in large requests and passes every sector's
/// reading to `seen` (a failed request is retried a sector at a time). False
/// when the run is halted.
bool read_range(ProbeIo& io, std::uint64_t first, std::uint64_t count,
                const std::function<void(std::uint64_t, const Reading&)>& seen);

/// Reads each position, in the order given, one request each. False when the run is halted.
bool read_positions(ProbeIo& io, std::span<const std::uint64_t> positions,
                    const std::function<void(std::uint64_t, const Reading&)>& seen);

/// Reads [first, first + count) and hashes the raw bytes (unreadable sectors
/// hash as a marker), for telling stale data from fresh garbage. None when halted.
std::optional<std::uint64_t> hash_range(ProbeIo& io, std::uint64_t first, std::uint64_t count);

/// The state of a sample from its reading.
SampleState sample_state(const Reading& reading);

/// Notes a sampled position's outcome in the outcome's sample list.
void record_sample(ProbeOutcome& outcome, std::uint64_t sector, const Reading& reading);

}  // namespace capsleuth
