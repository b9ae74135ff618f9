/*
 * Turns the results of a drive probe into two texts: an indented JSON report and an SVG strip map
 * of the sampled sectors. The two entry points only read the results they are given and share no
 * state, so either can be called alone or first. The JSON gives each sample as the probe recorded
 * it, and gains a section when a fix was recorded. The map first passes the samples through a rule
 * chosen from the verdict, so a sample past the real capacity can be good in the JSON and yet be
 * drawn as aliased, lost or unproven.
 */
#include "results/probe_results.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/units.h"
#include "results/json_report.h"
#include "results/plot.h"

namespace capsleuth {

namespace {

using nlohmann::ordered_json;

// The returned words are values in the JSON report, so changing one changes what its readers see.
// The switch has no default label, which lets a compiler that checks switches point out a new
// enumerator; the return after it serves only a value outside the enumerators. The key functions
// below follow the same scheme.
std::string_view pattern_key(CapacityPattern pattern) {
  switch (pattern) {
    case CapacityPattern::Genuine: return "genuine";
    case CapacityPattern::Wrap: return "wrap";
    case CapacityPattern::Drop: return "drop";
  }
  return "genuine";
}

std::string_view lost_read_key(LostRead read) {
  switch (read) {
    case LostRead::None: return "none";
    case LostRead::Zeros: return "zeros";
    case LostRead::Garbage: return "garbage";
    case LostRead::Stale: return "stale";
    case LostRead::IoError: return "io_error";
  }
  return "none";
}

// Serves the JSON samples and also the tooltips on the map, so a changed word shows up in both.
std::string_view state_key(SampleState state) {
  switch (state) {
    case SampleState::Good: return "good";
    case SampleState::Lost: return "lost";
    case SampleState::Aliased: return "aliased";
    case SampleState::Unreadable: return "unreadable";
  }
  return "good";
}

std::string_view status_key(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::Finished: return "finished";
    case ProbeStatus::Interrupted: return "interrupted";
    case ProbeStatus::DriveStopped: return "drive_stopped";
    case ProbeStatus::WriteProtected: return "write_protected";
  }
  return "finished";
}

std::string_view journal_key(JournalEnd end) {
  switch (end) {
    case JournalEnd::None: return "none";
    case JournalEnd::Restored: return "restored";
    case JournalEnd::Unneeded: return "unneeded";
    case JournalEnd::Kept: return "kept";
  }
  return "none";
}

template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  // Both arms are built as ordered_json because a conditional expression needs one common type,
  // and a plain value and nullptr have none. An empty optional thus becomes a JSON null and its
  // key stays in the report.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// What a sampled run shows on the device map, as the verdict reads it.
enum class MapKind : std::uint8_t { Good, Aliased, Lost, Unreadable, Unproven };
// Must equal the number of MapKind enumerators: it sizes the style table and the flags for the
// legend, both indexed by the enum's value.
constexpr std::size_t MAP_KINDS = 5;

// One row of the table looked up by MapKind's numeric value, so the rows have to stand in the
// order of the enumerators. Swapping two rows would compile and give sectors the wrong colour.
struct MapStyle {
  std::string_view key;  // the rectangles' class and the legend item's id
  std::string_view colour;
  // Written into the SVG without escaping, so it must hold no markup characters. Its length in
  // bytes also sets the item's width in the legend.
  std::string_view legend;
};

// Green only for sectors that keep their data; what is lost in the red family.
constexpr std::array<MapStyle, MAP_KINDS> MAP_STYLES{{
    {"good", "#2ca02c", "good: keeps its data"},
    {"aliased", "#f46d43", "aliased: lost to another sector"},
    {"lost", "#b2182b", "lost"},
    {"unreadable", "#111111", "unreadable"},
    {"unproven", "#bdbdbd", "read back, not proven: the probe stopped"},
}};

// Never gives Unproven, which comes only from the map rule. A value outside the enumerators is
// drawn as lost.
MapKind kind_of(SampleState state) {
  switch (state) {
    case SampleState::Good: return MapKind::Good;
    case SampleState::Lost: return MapKind::Lost;
    case SampleState::Aliased: return MapKind::Aliased;
    case SampleState::Unreadable: return MapKind::Unreadable;
  }
  return MapKind::Lost;
}

// Where a sample that read back as written stops being held, and what it is
// past there. Past the real capacity of a capacity fake it read back only
// through the sector it lands on (a wrap) or from the drive's cache (a
// drop); past what an unfinished probe proved, nobody knows. A drive of full
// capacity, or one whose flash fails in place, holds them all.
struct MapRule {
  // First sector past the held stretch. The default is the largest 64-bit value, so no run reaches
  // past it and nothing is cut.
  std::uint64_t held_below = UINT64_MAX;
  MapKind past = MapKind::Good;
  std::string_view why;  // what a good reading past the limit is
};

MapRule map_rule(const ProbeResults& r) {
  const std::uint64_t real = r.outcome.real_sectors;
  // Tested before the fraud type, so without a verdict the type is not looked at and the limit is
  // simply the real sector count the probe reached.
  if (!r.verdict.given) return {real, MapKind::Unproven, "read back, but past what the probe proved"};
  if (r.verdict.type == FraudType::CustomLoop)
    return {real, MapKind::Aliased, "past the real capacity: read back only through the sector it lands on"};
  if (r.verdict.type == FraudType::LostWrites)
    return {real, MapKind::Lost, "past the real capacity: read back only from the drive's cache"};
  // The remaining verdicts take the defaults, so each sample is drawn in its own state wherever it
  // lies.
  return {};
}

// A stretch of sampled sectors as the map draws it.
struct MapRun {
  std::uint64_t first;
  std::uint64_t count;
  MapKind kind;
  std::string what;  // its tooltip
};

// Each sampled run, cut where the rule's limit falls inside it.
std::vector<MapRun> map_runs(const ProbeResults& r) {
  const MapRule rule = map_rule(r);
  std::vector<MapRun> out;
  for (const SampleRun& s : r.outcome.samples) {
    const std::string what = s.state == SampleState::Aliased ? fmt("aliased: held sector {}", s.from)
                                                             : std::string(state_key(s.state));
    // One past the run's last sector. The clamp below needs first <= end, so this sum must not
    // wrap around.
    const std::uint64_t end = s.first + s.count;
    // The clamp covers all three cases at once. With a run of 50 sectors from 100 and a limit of
    // 120, the cut is 120 and gives 20 sectors from 100 and 30 from 120. A limit of 200 gives a
    // cut of 150 and only the first piece; a limit of 80 gives a cut of 100 and only the second. A
    // run of no sectors gives neither.
    const std::uint64_t cut = std::clamp(rule.held_below, s.first, end);
    if (cut > s.first) out.push_back({s.first, cut - s.first, kind_of(s.state), what});
    if (end > cut) {
      // Only a good reading is reinterpreted past the limit. A sample that already failed keeps
      // its own kind and tooltip on both sides of the cut.
      const bool good = s.state == SampleState::Good;
      out.push_back(
          {cut, end - cut, good ? rule.past : kind_of(s.state), good ? std::string(rule.why) : what});
    }
  }
  return out;
}

// What the fix planned, each step it ran with what it made or why it
// failed, and where the drive stands.
ordered_json fix_json(const FixRecord& fix) {
  // The outcome is tested first because it is optional: a fix without one is reported as not
  // fixed, with an empty list of steps.
  ordered_json j{{"fixed", fix.outcome && fix.outcome->fixed()}};
  if (fix.plan) {
    const PartitionPlan& p = fix.plan->partition;
    j["partition_table"] = std::string(label_name(p.label));
    j["first_sector"] = p.first;
    j["sectors"] = p.count;
    j["partition_bytes"] = partition_bytes(p);
    j["file_system"] = std::string(fs_name(fix.plan->fs));
    j["file_system_label"] = lossy_utf8(fix.plan->fs_label);
  } else {
    // Without a plan only this key is present, as null; the sector, size and file system keys are
    // left out.
    j["partition_table"] = nullptr;
  }
  ordered_json steps = ordered_json::array();
  if (fix.outcome)
    for (const FixStepRecord& step : fix.outcome->steps)
      steps.push_back(
          {{"step", fix_step_key(step.step)}, {"ok", step.ok}, {"detail", lossy_utf8(step.detail)}});
  j["steps"] = std::move(steps);
  // Null both when there is no outcome and when the outcome names no partition.
  j["partition"] = fix.outcome && !fix.outcome->partition_path.empty()
                       ? ordered_json(lossy_utf8(fix.outcome->partition_path))
                       : ordered_json(nullptr);
  // A fix without an outcome is reported with the erased state.
  j["drive_left"] = fix.outcome ? drive_state_key(fix.outcome->left) : drive_state_key(DriveState::Erased);
  // The record's own error takes precedence over the one in its outcome, and the key is null when
  // neither is set.
  if (!fix.error.empty())
    j["error"] = lossy_utf8(fix.error);
  else if (fix.outcome && fix.outcome->error)
    j["error"] = lossy_utf8(fix.outcome->error->text);
  else
    j["error"] = nullptr;
  return j;
}

}  // namespace

// Texts such as paths go through lossy_utf8 because the JSON library's dump throws on invalid
// UTF-8 by default. The ordered type keeps the keys in the order they are inserted.
std::string probe_results_json(const ProbeResults& r) {
  const ProbeOutcome& o = r.outcome;
  ordered_json device{
      {"path", lossy_utf8(r.target.path)},
      {"vendor", optional_value(r.target.vendor)},
      {"model", optional_value(r.target.model)},
      {"serial", optional_value(r.target.serial)},
      {"usb_id", optional_value(r.target.usb_id)},
      {"loop_backing", r.target.loop_backing ? ordered_json(lossy_utf8(*r.target.loop_backing)) : nullptr},
      {"sector_size", o.sector_size},
  };
  ordered_json samples = ordered_json::array();
  for (const SampleRun& s : o.samples) {
    ordered_json sample{{"first_sector", s.first}, {"sectors", s.count}, {"outcome", state_key(s.state)}};
    // Present only on aliased samples, so a reader must check the outcome before looking for it.
    if (s.state == SampleState::Aliased) sample["held_sector"] = s.from;
    samples.push_back(std::move(sample));
  }
  ordered_json errors = ordered_json::array();
  // A braced list whose items are all pairs starting with a string becomes a JSON object, so each
  // run is appended as one object.
  for (const IoErrorRun& e : o.io_error_runs)
    errors.push_back({{"first_sector", e.first}, {"sectors", e.count}, {"write", e.write}});
  // The sector count is 0 when the sector size is 0, which avoids a division by zero. The journal
  // path is given only when the journal was kept. With no journal, restored and restore_seconds
  // are null; otherwise restored is false for a kept journal and true for a restored or unneeded
  // one.
  ordered_json j{
      {"mode", "probe"},
      {"status", status_key(o.status)},
      {"device", std::move(device)},
      {"claimed_bytes", o.claimed_bytes},
      {"claimed_sectors", o.sector_size ? o.claimed_bytes / o.sector_size : 0},
      {"real_bytes", o.real_bytes},
      {"real_sectors", o.real_sectors},
      {"real_capacity_exact", o.exact},
      {"pattern", pattern_key(o.pattern)},
      {"lost_sectors_read_as", lost_read_key(o.lost_read)},
      {"cache_bytes", optional_value(o.cache_bytes)},
      {"cache_bound_bytes", o.cache_bound_bytes},
      {"boundary_confirmed", o.boundary_confirmed},
      {"second_pass_agrees", o.second_pass_agrees},
      {"io_errors", o.io_errors},
      {"io_error_runs", std::move(errors)},
      {"failing_sectors", o.failing_sectors},
      {"positions_sampled", o.positions_sampled},
      {"bytes_written", o.bytes_written},
      {"bytes_read", o.bytes_read},
      {"seconds", r.seconds},
      {"verdict", r.verdict.given ? ordered_json(level_key(r.verdict.level)) : ordered_json(nullptr)},
      {"fraud_type", r.verdict.type ? ordered_json(type_key(*r.verdict.type)) : ordered_json(nullptr)},
      {"real_share_percent", r.verdict.real_share},
      {"journal",
       {{"state", journal_key(r.journal)},
        {"path", r.journal == JournalEnd::Kept ? ordered_json(lossy_utf8(r.journal_path)) : nullptr}}},
      {"restored",
       r.journal == JournalEnd::None ? ordered_json(nullptr) : ordered_json(r.journal != JournalEnd::Kept)},
      {"restore_seconds",
       r.journal == JournalEnd::None ? ordered_json(nullptr) : ordered_json(r.restore_seconds)},
      {"exit_status", r.exit_status},
      {"samples", std::move(samples)},
  };
  if (r.fix) {
    // Overwrites the value in place, so the mode stays the first key, while the fix section is
    // added at the end.
    j["mode"] = "fix";
    j["fix"] = fix_json(*r.fix);
  }
  return j.dump(2) + "\n";
}

std::string render_probe_plot(const ProbeResults& r) {
  constexpr double WIDTH = 900, LEFT = 40, RIGHT = 860, TOP = 60, BAR = 60;
  const ProbeOutcome& o = r.outcome;
  // An unknown sector size of 0 gives a scale of one sector instead of a division by zero.
  const double sectors = o.sector_size ? static_cast<double>(o.claimed_bytes / o.sector_size) : 1.0;
  // Maps a sector to a pixel on the bar, which is 820 pixels wide. Of 1000 claimed sectors, sector
  // 500 lands at 40 + 820 * 0.5 = 450. The clamp holds anything past the claimed end at the right
  // edge, 860.
  const auto x_of = [&](double sector) {
    return LEFT + (RIGHT - LEFT) * std::clamp(sector / sectors, 0.0, 1.0);
  };
  std::string svg =
      fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"200\" viewBox=\"0 0 {:.0f} "
          "200\">\n",
          WIDTH, WIDTH);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += fmt(
      "<text x=\"{:.0f}\" y=\"30\" font-size=\"16\" font-family=\"sans-serif\">{}: {:.2f} GB claimed, {:.2f} "
      "GB real</text>\n",
      LEFT, xml_text(r.target.path), bytes_to_gb(static_cast<double>(o.claimed_bytes)),
      bytes_to_gb(static_cast<double>(o.real_bytes)));
  svg +=
      fmt("<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.0f}\" height=\"{:.0f}\" fill=\"#eeeeee\" "
          "stroke=\"#888888\"/>\n",
          LEFT, TOP, RIGHT - LEFT, BAR);
  // Good sectors first: a loss at the same pixel stays in sight.
  const std::vector<MapRun> runs = map_runs(r);
  // Set while the rectangles are drawn and read by the legend, so the legend has to come after
  // them.
  std::array<bool, MAP_KINDS> shown{};
  svg += "<g id=\"samples\">\n";
  for (const bool good : {true, false}) {
    for (const MapRun& m : runs) {
      if ((m.kind == MapKind::Good) != good) continue;
      const MapStyle& style = MAP_STYLES[static_cast<std::size_t>(m.kind)];
      shown[static_cast<std::size_t>(m.kind)] = true;
      const double x = x_of(static_cast<double>(m.first));
      // At least one pixel wide, since a short run on a large drive would otherwise be too thin to
      // see.
      const double w = std::max(x_of(static_cast<double>(m.first + m.count)) - x, 1.0);
      // The tooltip goes in unescaped. That works because it is built only from fixed words and
      // sector numbers; text from the drive would need xml_text, as the path in the title does.
      svg +=
          fmt("<rect class=\"sample {}\" x=\"{:.2f}\" y=\"{:.0f}\" width=\"{:.2f}\" height=\"{:.0f}\" "
              "fill=\"{}\"><title>sector {}: {}</title></rect>\n",
              style.key, x, TOP, w, BAR, style.colour, m.first, m.what);
    }
  }
  svg += "</g>\n";
  // Depends on the probe's pattern, whereas the colours depend on the verdict. SVG paints in
  // document order, so the line lies over the samples, and it reaches 10 pixels beyond the bar at
  // both ends.
  if (o.pattern != CapacityPattern::Genuine) {
    const double x = x_of(static_cast<double>(o.real_sectors));
    svg +=
        fmt("<line id=\"real-capacity\" x1=\"{:.2f}\" y1=\"{:.0f}\" x2=\"{:.2f}\" y2=\"{:.0f}\" "
            "stroke=\"#000000\" "
            "stroke-width=\"2\"/>\n",
            x, TOP - 10, x, TOP + BAR + 10);
  }
  // A legend item a kind drawn, rows as wide as the bar; widths at 6.5 pixels a character.
  double legend_x = LEFT;
  // With all five kinds shown, the first four items end at 606.5 and the last needs 296 more, past
  // 860, so it moves to a second row at 180. The image is 200 high, so a third row would fall
  // outside it.
  double legend_y = 160;
  for (std::size_t k = 0; k < MAP_KINDS; ++k) {
    if (!shown[k]) continue;
    const MapStyle& style = MAP_STYLES[k];
    // A 12 pixel swatch and a gap of 4, the estimated text, then 20 pixels before the next item.
    // The four letters of "lost" give 16 + 26 + 20 = 62.
    const double width = 16 + 6.5 * static_cast<double>(style.legend.size()) + 20;
    // The first test keeps an item wider than the whole bar from leaving an empty row above it.
    if (legend_x > LEFT && legend_x + width > RIGHT) {
      legend_x = LEFT;
      legend_y += 20;
    }
    svg += fmt(
        "<g id=\"legend-{}\"><rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"12\" height=\"12\" fill=\"{}\"/><text "
        "x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"12\" font-family=\"sans-serif\">{}</text></g>\n",
        style.key, legend_x, legend_y, style.colour, legend_x + 16, legend_y + 11, style.legend);
    legend_x += width;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace capsleuth
