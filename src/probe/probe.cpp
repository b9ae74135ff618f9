#include "probe/probe.h"

// How the probe finds the real capacity R (in sectors; N claimed):
//
// Every sector written is a test sector of its own number, so a sector
// holding number n at position p proves that max(p, n) is lost and that R
// divides |n - p|. A drive's write cache answers reads of what was written
// last, whatever its flash kept: a reading is trusted only once enough
// other sectors were written after it (a cache that keeps the last written,
// or the first in, holds fewer than that), and a sector that reads back
// wrong proves the cache holds fewer sectors than were written after it.
//
// 1. Survey. Write the first and the last 64 MiB whole and single sectors
//    spread between them at most 32 MiB apart, then filler in a zone after
//    the first edge that doubles from 16 MiB, reading a fresh few of the
//    samples after every step. The first sector that reads back wrong ends
//    the growth and bounds the cache; with none, the zone grows to the
//    bound (1 GiB, or half the device). Then everything the survey wrote
//    outside the zone is read once.
//    A wrapping drive puts sector v at v mod R, and a sample past R reads
//    back fine unless something later landed on the same flash: the first
//    spread sample H >= R lies less than 32 MiB past R, so it lands in the
//    first 64 MiB, written before it, where that sector reads back as
//    "sector H"; samples further up land where the zone's filler went.
// 2. A drive with no flaw gets a second look: samples in the zone, pushed
//    out by the bound's worth of filler past it. Nothing wrong: GENUINE,
//    proven against caches up to the bound.
// 3. Wrap: R divides the gcd of the collisions' distances. Write every
//    divisor d of it, then sector 0, push the cache out (filler clear of the
//    first 64 MiB, so of sector 0), read them: the least d that holds the
//    same test sector as sector 0 is R.
//    Otherwise, a k-ary search: the sectors below lo keep their data, sector
//    hi and every sample after it is lost (a loss with good sectors above it
//    failed in place); each round writes 1024 samples spread over [lo, hi),
//    pushes the cache out and reads them in random order; under 8 MiB, the
//    rest is written and read whole.
// 4. Confirm: the 1 MiB on either side of R written densely and read, and a
//    second pass over 256 other random positions on either side.

#include <algorithm>
#include <bit>
#include <iterator>
#include <numeric>
#include <random>

#include "probe/filler.h"
#include "probe/search.h"
#include "probe/sector_io.h"

namespace capsleuth {

namespace {

/// The first and the last 64 MiB are written and read in full.
constexpr std::uint64_t EDGE_BYTES = 64 * MIB;
/// The survey's edges are smaller: twice the spacing of its samples, at least this.
constexpr std::uint64_t SURVEY_EDGE_BYTES = 1 * MIB;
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
/// Spread samples read after every step of the survey's filler: each is
/// read once, so a read refreshes no cache entry that a later step counts on.
constexpr std::uint64_t STEP_SAMPLES = 128;
/// Positions the second look samples in the survey's filler zone.
constexpr std::uint64_t SECOND_LOOK_SAMPLES = 1024;

using Readings = std::vector<std::pair<std::uint64_t, Reading>>;

// A sector's reading, with how many sectors were written since the sector
// itself was last written: a cache that holds fewer than that no longer
// answers for it.
struct Seen {
  std::uint64_t sector = 0;
  Reading reading;
  std::uint64_t after = 0;
};

// The first pass: the dense edges, the spread samples between them, and the
// filler zone that grows behind them until the drive shows a flaw or the
// readings are proven against a cache of the bound.
struct Survey {
  std::uint64_t edge = 0;        // sectors in each dense edge
  std::uint64_t last_first = 0;  // the last edge is [last_first, sectors)
  std::vector<std::uint64_t> spread;
  std::uint64_t written_first = 0;  // the write clock at the first sector of each part
  std::uint64_t written_spread = 0;
  std::uint64_t written_last = 0;
  std::uint64_t zone_end = 0;  // the filler zone is [edge, zone_end)
  std::uint64_t zone_at_flaw = 0;  // its size when the first flaw showed
  std::vector<Seen> seen;
};

std::uint64_t write_clock(const ProbeIo& io) { return io.outcome.bytes_written / io.sector_size; }

bool in_zone(const Survey& survey, std::uint64_t sector) {
  return sector >= survey.edge && sector < survey.zone_end;
}

// When the survey last wrote `sector` (outside the zone), on the write clock.
std::uint64_t written_at(const Survey& survey, std::uint64_t sector) {
  if (sector < survey.edge) return survey.written_first + sector;
  if (sector >= survey.last_first) return survey.written_last + (sector - survey.last_first);
  const auto it = std::lower_bound(survey.spread.begin(), survey.spread.end(), sector);
  return survey.written_spread + static_cast<std::uint64_t>(it - survey.spread.begin());
}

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

// Whether the write of `sector` failed: what it reads then says nothing of a cache.
bool write_failed(const ProbeIo& io, std::uint64_t sector) {
  return std::ranges::any_of(io.outcome.io_error_runs, [&](const IoErrorRun& run) {
    return run.write && sector >= run.first && sector < run.first + run.count;
  });
}

// The most a cache can hold, from what the readings show: a sector that did
// not read back as written was not in the cache, so the cache (least
// recently or first written out) holds fewer sectors than were written
// after it. None while every reading is good.
std::optional<std::uint64_t> cache_bound_of(const ProbeIo& io, const std::vector<Seen>& seen) {
  std::optional<std::uint64_t> bound;
  for (const Seen& s : seen)
    if (proven_lost(s.sector, s.reading) && !write_failed(io, s.sector))
      bound = std::min(bound.value_or(s.after), s.after);
  return bound;
}

// Sectors written since `at` on the clock, `now`.
std::uint64_t written_since(std::uint64_t now, std::uint64_t at) { return now - std::min(now, at); }

// Reads `positions` of the survey and notes each with how much was written since.
bool read_seen(ProbeIo& io, const Survey& survey, std::vector<std::uint64_t> positions, std::mt19937_64& rng,
               std::vector<Seen>& seen) {
  Readings readings;
  if (!read_into(io, std::move(positions), rng, readings)) return false;
  const std::uint64_t now = write_clock(io);
  for (const auto& [sector, reading] : readings)
    seen.push_back({sector, reading, written_since(now, written_at(survey, sector))});
  return true;
}

// `since`: the clock of an earlier read of the range, which a cache may
// have taken for a use.
bool read_range_seen(ProbeIo& io, const Survey& survey, std::uint64_t first, std::uint64_t count,
                     std::uint64_t since, std::vector<Seen>& seen) {
  Readings readings;
  if (!read_range_into(io, first, count, readings)) return false;
  const std::uint64_t now = write_clock(io);
  for (const auto& [sector, reading] : readings)
    seen.push_back({sector, reading, written_since(now, std::max(since, written_at(survey, sector)))});
  return true;
}

// The filler the survey grows to when nothing shows: the bound, half the
// device when that is less (the second look needs as much again), and what
// fits between the edges.
std::uint64_t survey_bound(const ProbeIo& io, const Survey& survey) {
  return std::min({CACHE_BOUND_BYTES / io.sector_size, io.sectors / 2, survey.last_first - survey.edge});
}

// Writes the edges and the spread samples, then filler behind them in a zone
// that doubles, and after every step reads a fresh few of them: once one is
// lost, the cache is bounded; when none is, the zone grows to the bound. At
// the end everything the survey wrote outside the zone is read once.
bool survey_device(ProbeIo& io, std::mt19937_64& rng, Survey& survey) {
  const std::uint64_t n = io.sectors;
  // Edges of twice the samples' spacing, up to the full edges: a sample lies
  // less than an edge past any modulus, so it wraps into the first edge
  // where it shows. The full edges wait for the second look.
  const std::uint64_t cell = std::max<std::uint64_t>(1, n / MIN_SPREAD_SAMPLES);
  survey.edge = std::min({std::max(2 * cell, SURVEY_EDGE_BYTES / io.sector_size), EDGE_BYTES / io.sector_size,
                          std::max<std::uint64_t>(1, n / 4)});
  survey.last_first = std::max(survey.edge, n - survey.edge);
  const std::uint64_t spacing = std::max<std::uint64_t>(1, std::min(survey.edge / 2, cell));
  for (std::uint64_t at = survey.edge; at < survey.last_first; at += spacing)
    survey.spread.push_back(at + rng() % std::min(spacing, survey.last_first - at));

  // The samples last: behind them only the zone, so a lost one bounds the
  // cache tightly.
  start_phase(io, ProbePhase::Writing);
  survey.written_first = write_clock(io);
  if (!write_range(io, 0, survey.edge)) return false;
  survey.written_last = write_clock(io);
  if (!write_range(io, survey.last_first, n - survey.last_first)) return false;
  survey.written_spread = write_clock(io);
  if (!write_positions(io, survey.spread) || !flush_device(io)) return false;
  survey.zone_end = survey.edge;
  start_phase(io, ProbePhase::Reading);

  std::vector<bool> spread_read(survey.spread.size(), false);
  const std::uint64_t bound = survey_bound(io, survey);
  const auto pick = [&](std::vector<bool>& done, std::uint64_t count) {
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t i = 0; i < done.size(); ++i)
      if (!done[i]) fresh.push_back(i);
    std::vector<std::uint64_t> picked;
    const std::uint64_t stride = std::max<std::uint64_t>(1, fresh.size() / std::max<std::uint64_t>(1, count));
    for (std::uint64_t i = rng() % stride; i < fresh.size() && picked.size() < count; i += stride) {
      picked.push_back(fresh[i]);
      done[fresh[i]] = true;
    }
    return picked;
  };
  std::uint64_t first_edge_read = 0;
  for (std::uint64_t target = std::min(bound, std::max<std::uint64_t>(1, FIRST_FILLER_BYTES / io.sector_size));
       bound > 0;) {
    const std::uint64_t have = survey.zone_end - survey.edge;
    if (!write_range(io, survey.zone_end, target - have) || !flush_device(io)) return false;
    survey.zone_end = survey.edge + target;
    for (std::uint64_t i = 0; i < survey.spread.size(); ++i)
      if (in_zone(survey, survey.spread[i])) spread_read[i] = true;
    std::vector<std::uint64_t> group;
    for (const std::uint64_t i : pick(spread_read, STEP_SAMPLES)) group.push_back(survey.spread[i]);
    if (!read_seen(io, survey, group, rng, survey.seen)) return false;
    // The first edge, where samples past a modulus land, read whole every
    // step: what it says is counted from its last read, which a cache may
    // take for a use.
    // Only its losses count now: the whole edge is read once more at the end.
    std::vector<Seen> edge;
    if (!read_range_seen(io, survey, 0, survey.edge, first_edge_read, edge)) return false;
    std::ranges::copy_if(edge, std::back_inserter(survey.seen),
                         [](const Seen& s) { return proven_lost(s.sector, s.reading).has_value(); });
    first_edge_read = write_clock(io);
    if (cache_bound_of(io, survey.seen)) {
      survey.zone_at_flaw = target;
      break;
    }
    if (target >= bound) break;
    target = std::min(bound, target * 2);
  }

  std::vector<std::uint64_t> rest;
  for (std::uint64_t i = 0; i < survey.spread.size(); ++i)
    if (!spread_read[i]) rest.push_back(survey.spread[i]);
  // A flaw bounds the cache by what was written after it; the samples
  // written later get as much filler again before they are read, where the
  // zone has room.
  if (const auto flaw = cache_bound_of(io, survey.seen); flaw && !rest.empty()) {
    const std::uint64_t youngest = write_clock(io) - written_at(survey, rest.back());
    const std::uint64_t room = survey.last_first - survey.zone_end;
    const std::uint64_t more = std::min(room, *flaw > youngest ? *flaw - youngest : 0);
    if (!write_range(io, survey.zone_end, more) || !flush_device(io)) return false;
    survey.zone_end += more;
    std::erase_if(rest, [&](std::uint64_t p) { return in_zone(survey, p); });
  }
  return read_seen(io, survey, rest, rng, survey.seen) &&
         read_range_seen(io, survey, 0, survey.edge, first_edge_read, survey.seen) &&
         read_range_seen(io, survey, survey.last_first, n - survey.last_first, 0, survey.seen);
}

// What the survey proves: every loss, and the good readings that no cache
// up to `bound` sectors could have answered.
Readings proven_readings(const std::vector<Seen>& seen, std::uint64_t bound) {
  Readings readings;
  for (const Seen& s : seen)
    if (proven_lost(s.sector, s.reading) || s.after >= bound) readings.emplace_back(s.sector, s.reading);
  std::sort(readings.begin(), readings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return readings;
}

// Writes `sectors` of filler clear of the first edge, on sectors the survey
// has written already as far as they go (a journal has them saved): the last
// edge, then the zone from the end of the first edge on. A device too small
// for that many gets what fits.
bool push_out_past_first_edge(ProbeIo& io, const Survey& survey, std::uint64_t sectors) {
  const std::uint64_t n = io.sectors;
  const std::uint64_t last = std::min(sectors, n - survey.last_first);
  const std::uint64_t more = std::min(sectors - last, n - last - survey.edge);
  return write_range(io, n - last, last) && write_range(io, survey.edge, more) && flush_device(io);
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
std::optional<std::uint64_t> find_modulus(ProbeIo& io, std::mt19937_64& rng, const Survey& survey,
                                          std::uint64_t multiple, std::uint64_t filler_sectors) {
  std::vector<std::uint64_t> candidates = divisors(multiple);
  std::erase_if(candidates, [&](std::uint64_t d) { return d >= io.sectors; });
  std::vector<std::uint64_t> descending(candidates.rbegin(), candidates.rend());
  const std::uint64_t zero = 0;
  if (!write_positions(io, descending) || !write_positions(io, std::span(&zero, 1)) ||
      !push_out_past_first_edge(io, survey, filler_sectors))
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
// Below it a loss is a sector that failed in place, counted apart: the
// boundary is contradicted only by a good sector past it.
bool agrees(std::uint64_t sector, const Reading& reading, std::uint64_t real, bool wrap) {
  const SectorClass& s = reading.sector;
  const bool other = reading.readable && s.state == SectorState::OtherSector;
  const std::uint64_t distance = std::max(s.number, sector) - std::min(s.number, sector);
  // A wrapping drive's alias must be one of the modulus.
  if (sector < real) return !(wrap && other && distance % real != 0);
  if (!reading.readable) return true;
  if (s.state == SectorState::Good) return false;
  if (wrap) return other && s.number != sector && distance % real == 0;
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
  // The sector just below a boundary keeps its data, or the boundary lies lower.
  io.outcome.boundary_confirmed =
      all_agree(readings, real, wrap) && (wrap || narrow({first, end}, readings).hi == real);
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

// The sectors of each of the full edges, read whole on a drive with no flaw.
std::uint64_t full_edge(const ProbeIo& io) {
  return std::min<std::uint64_t>(EDGE_BYTES / io.sector_size, std::max<std::uint64_t>(1, io.sectors / 4));
}

// Writes up to `budget` sectors of filler over [first, end) around the
// sorted `kept` positions; returns how many it wrote, or none when halted.
std::optional<std::uint64_t> fill_around(ProbeIo& io, std::uint64_t first, std::uint64_t end,
                                         std::span<const std::uint64_t> kept, std::uint64_t budget) {
  std::uint64_t written = 0;
  auto next = std::ranges::lower_bound(kept, first);
  for (std::uint64_t at = first; at < end && written < budget;) {
    const std::uint64_t stop = next != kept.end() ? std::min(end, *next) : end;
    const std::uint64_t n = std::min(stop - at, budget - written);
    if (!write_range(io, at, n)) return std::nullopt;
    written += n;
    at = stop + 1;
    if (next != kept.end()) ++next;
  }
  return written;
}

// The second look at a drive that showed no flaw: the full edges, samples
// in the stretch the survey's zone overwrote, and the sectors the survey
// read too early to trust, written again, then pushed out by `bound`
// sectors of filler around them (the zone first: written once already).
// Returns the filler it wrote.
std::optional<std::uint64_t> second_look(ProbeIo& io, std::mt19937_64& rng, const Survey& survey,
                                         std::uint64_t bound, std::vector<Seen>& seen) {
  const std::uint64_t n = io.sectors;
  const std::uint64_t edge = full_edge(io);
  const std::uint64_t last_first = std::max(edge, n - edge);
  std::vector<std::uint64_t> positions =
      spread_positions(std::max(edge, survey.edge), std::max(edge, survey.zone_end), SECOND_LOOK_SAMPLES, rng);
  for (const Seen& s : seen)
    if (!proven_lost(s.sector, s.reading) && s.after < bound && s.sector >= edge && s.sector < last_first)
      positions.push_back(s.sector);
  std::ranges::sort(positions);
  positions.erase(std::ranges::unique(positions).begin(), positions.end());

  const std::uint64_t written = write_clock(io);
  if (!write_range(io, 0, edge) || !write_positions(io, positions) || !write_range(io, last_first, n - last_first))
    return std::nullopt;
  const std::uint64_t zone_end = std::max(edge, survey.zone_end);
  const auto in_zone = fill_around(io, edge, zone_end, positions, bound);
  if (!in_zone) return std::nullopt;
  const auto past = fill_around(io, zone_end, last_first, positions, bound - *in_zone);
  if (!past || !flush_device(io)) return std::nullopt;

  Readings readings;
  if (!read_range_into(io, 0, edge, readings) || !read_into(io, positions, rng, readings) ||
      !read_range_into(io, last_first, n - last_first, readings))
    return std::nullopt;
  const std::uint64_t now = write_clock(io);
  const std::uint64_t positions_at = written + edge;
  for (const auto& [sector, reading] : readings) {
    std::uint64_t at = written + sector;
    if (sector >= last_first)
      at = positions_at + positions.size() + (sector - last_first);
    else if (sector >= edge)
      at = positions_at + static_cast<std::uint64_t>(std::ranges::lower_bound(positions, sector) - positions.begin());
    seen.push_back({sector, reading, written_since(now, at)});
  }
  return *in_zone + *past;
}

// Good readings past `bounds.hi` that came too soon after their write to be
// trusted: written again and read behind the bound's filler, so that a
// sector that failed in place is not taken for the end of the capacity.
bool recheck_past(ProbeIo& io, const std::vector<Seen>& seen, std::uint64_t bound, Readings& readings,
                  Bounds& bounds) {
  std::vector<std::uint64_t> positions;
  for (const Seen& s : seen)
    if (!proven_lost(s.sector, s.reading) && s.after < bound && s.sector > bounds.hi) positions.push_back(s.sector);
  if (positions.empty()) return true;
  std::ranges::sort(positions);
  positions.erase(std::ranges::unique(positions).begin(), positions.end());
  // Consecutive positions as runs: an edge is written and read whole.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const std::uint64_t p : positions)
    if (!runs.empty() && runs.back().first + runs.back().second == p)
      ++runs.back().second;
    else
      runs.emplace_back(p, 1);
  for (const auto& [first, count] : runs)
    if (!write_range(io, first, count)) return false;
  if (!fill_around(io, 0, io.sectors, positions, bound) || !flush_device(io)) return false;
  Readings again;
  for (const auto& [first, count] : runs)
    if (!read_range_into(io, first, count, again)) return false;
  record_all(io, again);
  readings.insert(readings.end(), again.begin(), again.end());
  bounds = narrow({0, io.sectors}, readings);
  return true;
}

// The sampled sectors below the real capacity that did not keep their data
// (for a wrapping drive, other than through a higher sector that lands there).
std::uint64_t failing_sectors_of(const ProbeOutcome& outcome) {
  std::vector<std::uint64_t> failing;
  for (const SampleRun& run : outcome.samples) {
    if (run.state == SampleState::Good || run.first >= outcome.real_sectors) continue;
    for (std::uint64_t i = 0; i < run.count && run.first + i < outcome.real_sectors; ++i) {
      const std::uint64_t sector = run.first + i;
      if (run.state == SampleState::Aliased && outcome.pattern == CapacityPattern::Wrap &&
          outcome.real_sectors > 0 && (run.from + i) % outcome.real_sectors == sector % outcome.real_sectors)
        continue;
      failing.push_back(sector);
    }
  }
  std::ranges::sort(failing);
  return static_cast<std::uint64_t>(std::ranges::unique(failing).begin() - failing.begin());
}

// The survey, then, for a drive that showed a flaw, the search for where it
// ends and the passes that confirm it, every one behind filler of the cache
// bound the flaw proved; for one that showed none, the second look behind
// filler of the whole bound.
void probe(ProbeIo& io, std::mt19937_64& rng) {
  ProbeOutcome& outcome = io.outcome;
  Survey survey;
  Bounds bounds{0, io.sectors};
  const auto stop_short = [&] {
    outcome.real_sectors = std::min(bounds.lo, bounds.hi);
    outcome.exact = false;
  };
  bool whole = survey_device(io, rng, survey);
  std::optional<std::uint64_t> flaw = cache_bound_of(io, survey.seen);
  // With no flaw shown, a reading is trusted only past the whole bound.
  std::uint64_t bound = flaw.value_or(survey_bound(io, survey));
  if (whole && !flaw) {
    start_phase(io, ProbePhase::Confirming);
    const std::optional<std::uint64_t> filler = second_look(io, rng, survey, bound, survey.seen);
    whole = filler.has_value();
    // On a small device the filler around everything the second look reads
    // may fall short of the bound: the proof covers what it wrote.
    if (filler) bound = std::min(bound, *filler);
    flaw = cache_bound_of(io, survey.seen);
    if (flaw) bound = *flaw;
  }
  Readings readings = proven_readings(survey.seen, bound);
  record_all(io, readings);
  report_findings(io, readings);
  const std::uint64_t edge = full_edge(io);
  for (const auto& [sector, reading] : readings)
    if (sector >= edge && sector < io.sectors - std::min(io.sectors, edge)) ++outcome.spread_positions;
  bounds = narrow(bounds, readings);
  if (!whole) return stop_short();
  outcome.cache_bound_bytes = bound * io.sector_size;
  // The flaw showed only behind more filler than the first step: a cache
  // answered for it until then.
  const std::uint64_t at_flaw = survey.zone_at_flaw > 0 ? survey.zone_at_flaw : survey.zone_end - survey.edge;
  if (flaw && at_flaw > FIRST_FILLER_BYTES / io.sector_size)
    outcome.cache_bytes = bound * io.sector_size;

  std::uint64_t real = io.sectors;
  const std::uint64_t multiple = collision_gcd(readings);
  const bool wrap = multiple != 0;
  if (flaw && !wrap && !recheck_past(io, survey.seen, bound, readings, bounds)) return stop_short();
  if (wrap) {
    const auto modulus = find_modulus(io, rng, survey, multiple, bound);
    if (!modulus) return stop_short();
    real = *modulus;
    outcome.pattern = CapacityPattern::Wrap;
  } else {
    if (flaw && !search_boundary(io, rng, bound, bounds)) return stop_short();
    real = bounds.hi;
    outcome.pattern = real < io.sectors ? CapacityPattern::Drop : CapacityPattern::Genuine;
  }
  outcome.real_sectors = real;
  outcome.exact = true;
  io.events.found({ProbeFinding::Kind::Boundary, real, 0, real * io.sector_size});
  if (!flaw) {
    // Every sector read, the last edge with it, kept its data past the bound.
    outcome.boundary_confirmed = outcome.second_pass_agrees = true;
    return;
  }
  start_phase(io, ProbePhase::Confirming);
  if (confirm_boundary(io, bound, real, wrap) && second_pass(io, rng, bound, real, wrap))
    outcome.failing_sectors = failing_sectors_of(outcome);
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
