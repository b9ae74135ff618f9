#pragma once

#include <cstdint>
#include <functional>

#include "core/block.h"
#include "core/error.h"
#include "device/sector_device.h"
#include "probe/outcome.h"

namespace capsleuth {

/// The largest drive cache a GENUINE verdict is proven against (or half the
/// device, when smaller): what real drives carry, with room to spare.
inline constexpr std::uint64_t CACHE_BOUND_BYTES = 1 * GIB;

/// How the probe is to run.
struct ProbeOptions {
  RunId run{};  // every sector written is a test sector of this run
  /// Checked between batches: true ends the probe at the next one, Interrupted.
  std::function<bool()> stop_requested;
  std::uint64_t seed = 0;  // picks the random positions; two seeds, two independent runs
};

/// What the probe is doing. Saving: the device is told of a large batch of
/// writes before it (a journal saves what they overwrite); the phase that
/// was going on is started again after it.
enum class ProbePhase : std::uint8_t { Saving, Writing, Reading, Confirming };

/// Something the console may tell as it happens.
struct ProbeFinding {
  enum class Kind : std::uint8_t {
    Cache,        // a write cache of about `bytes` had to be pushed out
    Aliasing,     // sector `sector` read back as sector `other`
    Loss,         // sector `sector` lost its data
    Boundary,     // the real capacity is `sector` sectors
    IoError,      // a request at `sector` failed
  };
  Kind kind = Kind::Loss;
  std::uint64_t sector = 0;
  std::uint64_t other = 0;
  std::uint64_t bytes = 0;
};

/// The probe's events, for the console; the probe itself prints nothing.
class ProbeEvents {
 public:
  virtual ~ProbeEvents() = default;
  virtual void phase_started(ProbePhase /*phase*/) {}
  /// After every batch: the totals so far.
  virtual void progress(std::uint64_t /*bytes_written*/, std::uint64_t /*bytes_read*/) {}
  virtual void found(const ProbeFinding& /*finding*/) {}
};

/// Finds how many of the device's sectors keep their data, by writing this
/// run's test sectors over it and reading them back (what it held before is
/// overwritten: a journal behind will_write can undo it). Failed requests and
/// Ctrl-C end in an outcome; fails only on a device it cannot probe at all
/// (a sector size that is not a power of two from 512, or no whole sector).
Result<ProbeOutcome> probe_device(SectorDevice& device, const ProbeOptions& options, ProbeEvents& events);

}  // namespace capsleuth
