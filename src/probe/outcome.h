#pragma once
// What the device probe found: the real capacity, how the drive loses what
// lies past it, how sure the probe is and every position it sampled.

#include <cstdint>
#include <optional>
#include <vector>

namespace capsleuth {

/// How the probe ended.
enum class ProbeStatus : std::uint8_t {
  Finished,
  Interrupted,   // stop_requested: the outcome holds what was found so far
  DriveStopped,  // too many requests in a row failed: the drive stopped answering
  /// The drive takes no write (a lock switch, or flash gone read-only): the
  /// kernel says it is read-only, or its first writes were all refused.
  WriteProtected,
};

/// How the drive treats the sectors past its real capacity.
enum class CapacityPattern : std::uint8_t {
  Genuine,  // every sector keeps its data
  Wrap,     // sector v lands on v mod R
  Drop,     // writes past R vanish or fail
};

/// What a dropped sector reads back as.
enum class LostRead : std::uint8_t {
  None,  // nothing dropped
  Zeros,
  Garbage,  // something other than what it held before the write
  Stale,    // what it held before the write
  IoError,  // the read fails
};

/// The outcome of one sampled position.
enum class SampleState : std::uint8_t {
  Good,        // read back what was written
  Lost,        // read back zeros, garbage or stale data
  Aliased,     // read back this run's sector of another number
  Unreadable,  // the read (or the write before it) failed
};

/// `count` consecutive sectors from `first` read in one go with one outcome;
/// for Aliased, sector first + i held test sector from + i.
struct SampleRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  SampleState state = SampleState::Good;
  std::uint64_t from = 0;
  friend bool operator==(const SampleRun&, const SampleRun&) = default;
};

/// Consecutive sectors whose read or write failed.
struct IoErrorRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool write = false;
};

struct ProbeOutcome {
  ProbeStatus status = ProbeStatus::Finished;
  std::uint64_t claimed_bytes = 0;
  std::uint32_t sector_size = 0;
  /// The first sector that does not keep its data: every sector below it
  /// does. When the probe did not finish, the most it has shown to be real.
  std::uint64_t real_sectors = 0;
  std::uint64_t real_bytes = 0;
  /// Whether real_sectors is exact (the probe finished its search).
  bool exact = false;
  CapacityPattern pattern = CapacityPattern::Genuine;
  LostRead lost_read = LostRead::None;
  /// The write cache the probe had to push out, when one showed (sectors
  /// that answered well until more was written after them): an upper bound.
  std::optional<std::uint64_t> cache_bytes;
  /// The drive cache the readings are proven against: no cache of up to this
  /// many bytes could have answered for a sector the probe trusted.
  std::uint64_t cache_bound_bytes = 0;
  /// Sampled sectors below the real capacity that did not keep their data.
  std::uint64_t failing_sectors = 0;
  /// The dense pass around the boundary agreed with it.
  bool boundary_confirmed = false;
  /// The second pass over other random positions agreed with it.
  bool second_pass_agrees = false;
  std::uint64_t io_errors = 0;
  /// Where they were (the first MAX_IO_ERROR_RUNS runs).
  std::vector<IoErrorRun> io_error_runs;
  std::uint64_t positions_sampled = 0;
  /// Of those, the single positions spread over the whole device by the
  /// first and the second pass (the rest are the dense edges and windows).
  std::uint64_t spread_positions = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t write_requests = 0;
  std::uint64_t read_requests = 0;
  /// Every sampled position in the order read (a position read in two
  /// passes appears twice).
  std::vector<SampleRun> samples;
};

/// At most this many IoErrorRun are kept; io_errors counts them all.
inline constexpr std::size_t MAX_IO_ERROR_RUNS = 1024;

}  // namespace capsleuth
