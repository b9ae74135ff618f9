#include "probe/probe.h"

// How the probe finds the real capacity R (in sectors; N claimed):
//
// 1. Survey. Write the first and the last 64 MiB whole and single sectors
//    spread between them at most 32 MiB apart, and read the first 64 MiB
//    back (what came after it pushed it out of a cache that size). Then
//    filler (see filler.h) growing from 16 MiB until the answers of the last
//    written samples hold still, and read the samples back. The filler
//    rewrites the first 64 MiB, and goes past it only for a cache larger
//    than that: sectors written once already, so a journal has them saved.
//    When the filler has to be more than what followed the first 64 MiB,
//    that is pushed out again, by filler clear of it (the last 64 MiB, then
//    where the filler went past the first), and read again.
//    A wrapping drive puts sector v at v mod R, and a sample past R reads
//    back fine unless something later landed on the same flash: the first
//    spread sample H >= R lies less than 32 MiB past R, so it lands in the
//    first 64 MiB, written before it, where that sector reads back as
//    "sector H"; once the filler rewrites that sector, H reads back as it (a
//    small R makes the first 64 MiB collide with itself). Every sector
//    written is a test sector of its own number, so a sector holding number
//    n at position p proves that max(p, n) is lost and that R divides |n - p|.
// 2. Wrap: R divides the gcd of the collisions' distances. Write every
//    divisor d of it, then sector 0, push the cache out (filler clear of the
//    first 64 MiB, so of sector 0), read them: the least d that holds the
//    same test sector as sector 0 is R.
//    Otherwise, a k-ary search: the sectors below lo keep their data, sector
//    hi is lost; each round writes 1024 samples spread over [lo, hi), pushes
//    the cache out and reads them in random order; under 8 MiB, the rest is
//    written and read whole.
// 3. Confirm: the 1 MiB on either side of R written densely and read, and a
//    second pass over 256 other random positions on either side.
// 4. When they disagree, with no failed request among them, a cache larger
//    than the filler the answers first held still at has answered for lost
//    sectors: everything again with twice the filler, up to 1 GiB.

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>

#include "probe/filler.h"
#include "probe/search.h"
#include "probe/sector_io.h"

namespace capsleuth {

namespace {

/// The first and the last 64 MiB are written and read in full.
constexpr std::uint64_t EDGE_BYTES = 64 * MIB;
/// Positions spread over the whole device: twice the 1000 a genuine drive
/// needs, as the filler takes some of them over before they are read.
constexpr std::uint64_t MIN_SPREAD_SAMPLES = 2048;
/// Positions a round of the search samples in the unknown interval.
constexpr std::uint64_t ROUND_SAMPLES = 1024;
/// An unknown interval this small is written and read whole.
constexpr std::uint64_t DENSE_BYTES = 8 * MIB;
/// The dense pass covers this much on either side of the boundary.
constexpr std::uint64_t CONFIRM_WINDOW_BYTES = 1 * MIB;
/// Positions the second pass draws on either side of the boundary.
constexpr std::uint64_t SECOND_PASS_SAMPLES = 256;
/// Spread samples whose answers are compared while the filler grows (the
/// last written: the ones a cache would still hold).
constexpr std::size_t CALIBRATION_SAMPLES = 1024;

using Readings = std::vector<std::pair<std::uint64_t, Reading>>;

// The first pass: the dense edges, the spread samples between them, and how
// much filler it takes to push the cache out.
struct Survey {
  std::uint64_t edge = 0;        // sectors in each dense edge
  std::uint64_t last_first = 0;  // the last edge is [last_first, sectors)
  std::vector<std::uint64_t> spread;
  std::uint64_t filler_reach = 0;  // the filler has rewritten [0, filler_reach)
  std::uint64_t filler_sectors = 0;
  Readings readings;
};

void shuffle(std::vector<std::uint64_t>& positions, std::mt19937_64& rng) {
  std::shuffle(positions.begin(), positions.end(), rng);
}

bool read_into(ProbeIo& io, std::vector<std::uint64_t> positions, std::mt19937_64& rng, Readings& out) {
  shuffle(positions, rng);
  return read_positions(io, positions, [&](std::uint64_t p, const Reading& r) { out.emplace_back(p, r); });
}

bool read_range_into(ProbeIo& io, std::uint64_t first, std::uint64_t count, Readings& out) {
  return read_range(io, first, count, [&](std::uint64_t p, const Reading& r) { out.emplace_back(p, r); });
}

void record_all(ProbeIo& io, const Readings& readings) {
  for (const auto& [sector, reading] : readings) record_sample(io.outcome, sector, reading);
}

// Tells the console about the first loss and the first collision among the readings.
void report_findings(ProbeIo& io, const Readings& readings) {
  for (const auto& [sector, reading] : readings) {
    if (!reading.readable || reading.sector.state == SectorState::Good) continue;
    if (reading.sector.state == SectorState::OtherSector)
      io.events.found({ProbeFinding::Kind::Aliasing, sector, reading.sector.number, 0});
    else
      io.events.found({ProbeFinding::Kind::Loss, sector, 0, 0});
    return;
  }
}

// Whether the filler has overwritten the spread sample `sector` since it was
// written. The last edge is always compared: on a device so small that the
// filler reaches it, the filler rewrites it with what it holds.
bool filler_touched(const Survey& survey, std::uint64_t sector) {
  return sector < survey.filler_reach && sector < survey.last_first;
}

// Whether the readings after more filler say what they said before. On a
// drive that wraps the filler itself lands on samples: a sample that now
// holds this step's filler ([0, step)) changed through the filler, not
// through a cache.
bool same_answers(const Readings& before, const Readings& now, std::uint64_t step) {
  if (before.size() != now.size()) return false;
  const auto from_this_step = [&](const Reading& r) {
    return r.readable && r.sector.state == SectorState::OtherSector && r.sector.number < step;
  };
  for (std::size_t i = 0; i < now.size(); ++i)
    if (before[i] != now[i] && !from_this_step(now[i].second)) return false;
  return true;
}

// Writes `sectors` of filler clear of the first edge, on sectors the survey
// has written already as far as they go (a journal has them saved): the last
// edge, then from the end of the first edge on, where the filler grown past
// it went. A device too small for that many gets what fits.
bool push_out_past_first_edge(ProbeIo& io, const Survey& survey, std::uint64_t sectors) {
  const std::uint64_t n = io.sectors;
  const std::uint64_t last = std::min(sectors, n - survey.last_first);
  const std::uint64_t more = std::min(sectors - last, n - last - survey.edge);
  return write_range(io, n - last, last) && write_range(io, survey.edge, more) && flush_device(io);
}

// `least_filler`: the filler starts there (a probe started over after a
// cache larger than the filler it first settled on).
bool survey_device(ProbeIo& io, std::mt19937_64& rng, Survey& survey, std::uint64_t least_filler) {
  const std::uint64_t n = io.sectors;
  survey.edge = std::min<std::uint64_t>(EDGE_BYTES / io.sector_size, std::max<std::uint64_t>(1, n / 4));
  survey.last_first = std::max(survey.edge, n - survey.edge);
  // A spacing of at most half an edge: a sample lies less than an edge past
  // any modulus, so it wraps into the first edge where it shows.
  const std::uint64_t spacing = std::max<std::uint64_t>(1, std::min(survey.edge / 2, n / MIN_SPREAD_SAMPLES));
  for (std::uint64_t cell = survey.edge; cell < survey.last_first; cell += spacing)
    survey.spread.push_back(cell + rng() % std::min(spacing, survey.last_first - cell));

  start_phase(io, ProbePhase::Writing);
  if (!write_range(io, 0, survey.edge) || !write_positions(io, survey.spread) ||
      !write_range(io, survey.last_first, n - survey.last_first))
    return false;
  // The first edge is read before the filler goes over it; the spread and
  // the last edge written after it push it out of a cache up to their size.
  const std::uint64_t after_first_edge = survey.spread.size() + (n - survey.last_first);
  start_phase(io, ProbePhase::Reading);
  Readings first_edge;
  if (!read_range_into(io, 0, survey.edge, first_edge)) return false;

  // Grow the filler until the answers of the last written samples hold
  // still: a cache answers for what it still holds, past the real capacity too.
  const std::size_t compared = std::min(CALIBRATION_SAMPLES, survey.spread.size());
  const std::vector<std::uint64_t> tail(survey.spread.end() - static_cast<std::ptrdiff_t>(compared),
                                        survey.spread.end());
  std::uint64_t step = std::max<std::uint64_t>({1, FIRST_FILLER_BYTES / io.sector_size, least_filler});
  const std::uint64_t trusted = std::max(TRUSTED_FILLER_BYTES / io.sector_size, least_filler);
  const std::uint64_t most = MAX_FILLER_BYTES / io.sector_size;
  std::uint64_t settled_at = step;
  Readings previous, last_edge;
  for (;;) {
    FillerZone from_start{0, n, 0};
    if (!push_out_cache(io, from_start, step)) return false;
    survey.filler_reach = std::max(survey.filler_reach, std::min(step, n));
    std::vector<std::uint64_t> untouched;
    for (const std::uint64_t p : tail)
      if (!filler_touched(survey, p)) untouched.push_back(p);
    Readings current;
    last_edge.clear();
    if (!read_into(io, untouched, rng, current) ||
        !read_range_into(io, survey.last_first, n - survey.last_first, last_edge))
      return false;
    current.insert(current.end(), last_edge.begin(), last_edge.end());
    std::sort(current.begin(), current.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Positions the filler has reached since are left out of the comparison.
    Readings before;
    for (const auto& entry : previous)
      if (!filler_touched(survey, entry.first)) before.push_back(entry);
    const bool same = !previous.empty() && same_answers(before, current, step);
    if (!same) settled_at = step;
    if ((same && step >= trusted) || step * 2 > most) break;
    previous = std::move(current);
    step *= 2;
  }
  survey.filler_sectors = step;
  if (settled_at > std::max<std::uint64_t>({1, FIRST_FILLER_BYTES / io.sector_size, least_filler})) {
    io.outcome.cache_bytes = settled_at * io.sector_size;
    io.events.found({ProbeFinding::Kind::Cache, 0, 0, settled_at * io.sector_size});
  }

  std::vector<std::uint64_t> untouched;
  for (const std::uint64_t p : survey.spread)
    if (!filler_touched(survey, p)) untouched.push_back(p);
  Readings spread;
  if (!read_into(io, untouched, rng, spread)) return false;
  if (survey.filler_sectors > after_first_edge) {
    // A cache larger than what followed the first edge: its first reading
    // may have come from the cache, and the filler since went over it.
    first_edge.clear();
    if (!push_out_past_first_edge(io, survey, survey.filler_sectors) ||
        !read_range_into(io, 0, survey.edge, first_edge))
      return false;
  }
  survey.readings = std::move(first_edge);
  survey.readings.insert(survey.readings.end(), spread.begin(), spread.end());
  survey.readings.insert(survey.readings.end(), last_edge.begin(), last_edge.end());
  io.outcome.spread_positions += untouched.size();
  record_all(io, survey.readings);
  report_findings(io, survey.readings);
  return true;
}

// The gcd of the distances of every collision: a multiple of the modulus; 0 when none.
std::uint64_t collision_gcd(const Readings& readings) {
  std::uint64_t g = 0;
  for (const auto& [sector, reading] : readings)
    if (reading.readable && reading.sector.state == SectorState::OtherSector) {
      const std::uint64_t n = reading.sector.number;
      g = std::gcd(g, n > sector ? n - sector : sector - n);
    }
  return g;
}

// The modulus of a wrapping drive: the least divisor d of `multiple` whose
// sector shares the flash with sector 0. Sector d and sector 0 read back the
// same test sector exactly when they share the flash, whatever the filler
// wrote over either: a test sector of number x lives only where x lands.
std::optional<std::uint64_t> find_modulus(ProbeIo& io, std::mt19937_64& rng, Survey& survey,
                                          std::uint64_t multiple) {
  std::vector<std::uint64_t> candidates = divisors(multiple);
  std::erase_if(candidates, [&](std::uint64_t d) { return d >= io.sectors; });
  std::vector<std::uint64_t> descending(candidates.rbegin(), candidates.rend());
  const std::uint64_t zero = 0;
  if (!write_positions(io, descending) || !write_positions(io, std::span(&zero, 1)) ||
      !push_out_past_first_edge(io, survey, survey.filler_sectors))
    return std::nullopt;
  Readings origin, readings;
  if (!read_positions(io, std::span(&zero, 1),
                      [&](std::uint64_t p, const Reading& r) { origin.emplace_back(p, r); }) ||
      !read_into(io, candidates, rng, readings))
    return std::nullopt;
  const Reading& at_zero = origin.front().second;
  const bool ours = at_zero.readable && (at_zero.sector.state == SectorState::Good ||
                                         at_zero.sector.state == SectorState::OtherSector);
  std::uint64_t modulus = multiple;
  if (ours)
    for (const auto& [d, r] : readings)
      if (r.readable && r.sector.state != SectorState::Zeros && r.sector.state != SectorState::Foreign &&
          r.sector.number == at_zero.sector.number)
        modulus = std::min(modulus, d);
  return modulus;
}

// The k-ary search for the first lost sector of a drive that does not wrap.
bool search_boundary(ProbeIo& io, std::mt19937_64& rng, std::uint64_t filler_sectors, Bounds& bounds) {
  const std::uint64_t dense = std::max<std::uint64_t>(1, DENSE_BYTES / io.sector_size);
  while (bounds.hi > bounds.lo) {
    FillerZone zone = filler_zone(bounds.lo, bounds.hi, io.sectors, filler_sectors);
    Readings readings;
    const std::uint64_t length = bounds.hi - bounds.lo;
    if (length <= dense) {
      if (!write_range(io, bounds.lo, length) || !push_out_cache(io, zone, filler_sectors) ||
          !read_range_into(io, bounds.lo, length, readings))
        return false;
      bounds = narrow(bounds, readings);
      bounds.lo = bounds.hi;
    } else {
      const auto positions = spread_positions(bounds.lo, bounds.hi, ROUND_SAMPLES, rng);
      if (!write_positions(io, positions) || !push_out_cache(io, zone, filler_sectors) ||
          !read_into(io, positions, rng, readings))
        return false;
      bounds = narrow(bounds, readings);
    }
    record_all(io, readings);
  }
  return true;
}

// Whether a reading agrees with a real capacity of `real` sectors.
bool agrees(std::uint64_t sector, const Reading& reading, std::uint64_t real, bool wrap) {
  if (!reading.readable) return sector >= real;
  const SectorClass& s = reading.sector;
  if (sector < real) {
    if (s.state == SectorState::Good) return true;
    // Overwritten through a higher sector that lands here.
    return wrap && s.state == SectorState::OtherSector && s.number >= real && (s.number - sector) % real == 0;
  }
  if (s.state == SectorState::Good) return false;
  if (wrap)
    return s.state == SectorState::OtherSector && s.number != sector &&
           (std::max(s.number, sector) - std::min(s.number, sector)) % real == 0;
  return true;
}

bool all_agree(const Readings& readings, std::uint64_t real, bool wrap) {
  return std::all_of(readings.begin(), readings.end(),
                     [&](const auto& e) { return agrees(e.first, e.second, real, wrap); });
}

// How the lost sectors [first, first + count) read, from their readings and
// the hashes of their bytes before and after they were written.
LostRead lost_read_of(const Readings& lost, std::uint64_t before, std::uint64_t after) {
  std::size_t unreadable = 0, zeros = 0;
  for (const auto& [sector, reading] : lost) {
    if (!reading.readable)
      ++unreadable;
    else if (reading.sector.state == SectorState::Zeros)
      ++zeros;
  }
  if (2 * unreadable >= lost.size()) return LostRead::IoError;
  if (2 * zeros >= lost.size()) return LostRead::Zeros;
  return before == after ? LostRead::Stale : LostRead::Garbage;
}

// The dense pass around the boundary: [real - w, real + w) written (for a
// wrapping drive, followed by the sectors the upper half lands on) and read.
bool confirm_boundary(ProbeIo& io, std::uint64_t filler_sectors, std::uint64_t real, bool wrap) {
  const std::uint64_t window = std::max<std::uint64_t>(1, CONFIRM_WINDOW_BYTES / io.sector_size);
  const std::uint64_t first = real > window ? real - window : 0;
  const std::uint64_t end = std::min(io.sectors, real + window);
  std::optional<std::uint64_t> before;
  if (!wrap && real < end && !(before = hash_range(io, real, end - real))) return false;
  if (!write_range(io, first, end - first)) return false;
  if (wrap && !write_range(io, 0, std::min(window, real))) return false;
  FillerZone zone = filler_zone(real, end, io.sectors, filler_sectors);
  Readings readings;
  if (!push_out_cache(io, zone, filler_sectors) || !read_range_into(io, first, end - first, readings))
    return false;
  record_all(io, readings);
  io.outcome.boundary_confirmed = all_agree(readings, real, wrap);
  if (!wrap && real < end) {
    const auto after = hash_range(io, real, end - real);
    if (!after) return false;
    const Readings lost(readings.end() - static_cast<std::ptrdiff_t>(end - real), readings.end());
    io.outcome.lost_read = lost_read_of(lost, *before, *after);
  }
  return true;
}

// Other random positions on both sides of the boundary, written and read
// like the first pass; for a wrapping drive each upper one is followed by
// the sector it lands on.
bool second_pass(ProbeIo& io, std::mt19937_64& rng, std::uint64_t filler_sectors, std::uint64_t real,
                 bool wrap) {
  const auto below = spread_positions(0, real, SECOND_PASS_SAMPLES, rng);
  const auto above = spread_positions(real, io.sectors, SECOND_PASS_SAMPLES, rng);
  std::vector<std::uint64_t> landing;
  if (wrap) {
    for (const std::uint64_t p : above) landing.push_back(p % real);
    std::sort(landing.begin(), landing.end());
    landing.erase(std::unique(landing.begin(), landing.end()), landing.end());
  }
  if (!write_positions(io, above) || !write_positions(io, landing) || !write_positions(io, below))
    return false;
  std::vector<std::uint64_t> all(below);
  all.insert(all.end(), above.begin(), above.end());
  if (wrap && real < filler_sectors) {
    // Any stretch of filler would land on the samples.
    std::vector<std::uint64_t> residues(landing);
    residues.insert(residues.end(), below.begin(), below.end());
    std::sort(residues.begin(), residues.end());
    residues.erase(std::unique(residues.begin(), residues.end()), residues.end());
    if (!push_out_cache_around(io, real, residues, filler_sectors)) return false;
  } else {
    FillerZone zone = filler_zone(real, real, io.sectors, filler_sectors);
    if (!push_out_cache(io, zone, filler_sectors)) return false;
  }
  Readings readings;
  if (!read_into(io, all, rng, readings)) return false;
  io.outcome.spread_positions += all.size();
  record_all(io, readings);
  io.outcome.second_pass_agrees = all_agree(readings, real, wrap);
  return true;
}

// One probe with at least `least_filler` sectors of filler; false when it
// was cut short. `filler` is what it used.
bool probe_once(ProbeIo& io, std::mt19937_64& rng, std::uint64_t least_filler, std::uint64_t& filler) {
  ProbeOutcome& outcome = io.outcome;
  Survey survey;
  Bounds bounds{0, io.sectors};
  const auto stop_short = [&] {
    outcome.real_sectors = std::min(bounds.lo, bounds.hi);
    outcome.exact = false;
  };
  if (!survey_device(io, rng, survey, least_filler)) {
    // What the survey read before it was cut short.
    record_all(io, survey.readings);
    bounds = narrow(bounds, survey.readings);
    stop_short();
    return false;
  }
  filler = survey.filler_sectors;
  bounds = narrow(bounds, survey.readings);

  std::uint64_t real = io.sectors;
  const std::uint64_t multiple = collision_gcd(survey.readings);
  const bool wrap = multiple != 0;
  if (wrap) {
    const auto modulus = find_modulus(io, rng, survey, multiple);
    if (!modulus) {
      stop_short();
      return false;
    }
    real = *modulus;
    outcome.pattern = CapacityPattern::Wrap;
  } else {
    if (!search_boundary(io, rng, survey.filler_sectors, bounds)) {
      stop_short();
      return false;
    }
    real = bounds.hi;
    outcome.pattern = real < io.sectors ? CapacityPattern::Drop : CapacityPattern::Genuine;
  }
  outcome.real_sectors = real;
  outcome.exact = true;
  io.events.found({ProbeFinding::Kind::Boundary, real, 0, real * io.sector_size});

  start_phase(io, ProbePhase::Confirming);
  return confirm_boundary(io, survey.filler_sectors, real, wrap) &&
         second_pass(io, rng, survey.filler_sectors, real, wrap);
}

// What a probe that starts over forgets: what it found, not what it did.
void forget_findings(ProbeOutcome& outcome) {
  outcome.real_sectors = 0;
  outcome.exact = false;
  outcome.pattern = CapacityPattern::Genuine;
  outcome.lost_read = LostRead::None;
  outcome.cache_bytes.reset();
  outcome.boundary_confirmed = false;
  outcome.second_pass_agrees = false;
  outcome.positions_sampled = 0;
  outcome.spread_positions = 0;
  outcome.samples.clear();
}

// The probe, started over with twice the filler while the boundary does not
// hold: a cache larger than the filler the answers first held still at
// answers for sectors the flash lost, and the passes over the boundary,
// written later, find it out. Failed requests are no cache: a disagreement
// with them is judged as it is.
void probe(ProbeIo& io, std::mt19937_64& rng) {
  std::uint64_t least_filler = 0;
  for (;;) {
    std::uint64_t filler = 0;
    if (!probe_once(io, rng, least_filler, filler)) return;
    ProbeOutcome& outcome = io.outcome;
    // Started over, the cache is larger than the filler that did not do.
    if (least_filler > 0 && !outcome.cache_bytes) outcome.cache_bytes = least_filler * io.sector_size;
    if ((outcome.boundary_confirmed && outcome.second_pass_agrees) || outcome.io_errors > 0 ||
        filler * 2 > MAX_FILLER_BYTES / io.sector_size)
      return;
    least_filler = filler * 2;
    forget_findings(io.outcome);
    io.events.found({ProbeFinding::Kind::LargerCache, 0, 0, least_filler * io.sector_size});
  }
}

}  // namespace

Result<ProbeOutcome> probe_device(SectorDevice& device, const ProbeOptions& options, ProbeEvents& events) {
  const std::uint32_t sector_size = device.sector_size();
  if (sector_size < 512 || !std::has_single_bit(sector_size) || sector_size > IO_CHUNK_BYTES)
    return fail(make_error(ErrorKind::InvalidInput, "the device's sector size is not one the probe can use"));
  if (device.size() < sector_size)
    return fail(make_error(ErrorKind::InvalidInput, "the device holds no whole sector"));
  ProbeOutcome outcome;
  outcome.claimed_bytes = device.size();
  outcome.sector_size = sector_size;
  ProbeIo io(device, options, events, outcome);
  if (!io.buffer) return fail(make_error(ErrorKind::OutOfMemory, "no memory for the probe's buffer"));
  std::mt19937_64 rng(options.seed);
  probe(io, rng);
  outcome.real_bytes = outcome.real_sectors * sector_size;
  return outcome;
}

}  // namespace capsleuth
