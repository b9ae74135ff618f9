/*
 * Draws a run as one standalone SVG chart: speed against position, with the read-back's blocks
 * shaded by kind behind the curves. render_plot first works out the boundary of real capacity,
 * then a scale wide enough to hold it, and passes that scale to the functions that add their
 * elements to one growing string. SVG paints in document order, so the order of those calls
 * decides what covers what. The shading also reports which kinds it drew, and the legend, written
 * last, lists just those. Text that comes from the run passes through xml_text before it enters
 * the markup.
 */
#include "results/plot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "core/text.h"
#include "core/units.h"

namespace capsleuth {

namespace {

// The canvas and the plot area inside it, in pixels.
constexpr double WIDTH = 960;
constexpr double HEIGHT = 540;
// The plot area is 858 by 342 pixels. SVG's y grows downwards, so TOP is the smaller number and a
// higher speed has a smaller y.
constexpr double LEFT = 78;
constexpr double RIGHT = 936;
constexpr double TOP = 78;
constexpr double BOTTOM = 420;

// Series longer than this are drawn a pixel column at a time.
constexpr std::size_t THIN_ABOVE = 2000;

constexpr std::string_view WRITE_COLOUR = "#1f6fb4";
constexpr std::string_view READ_COLOUR = "#2e9e44";
constexpr std::string_view BOUNDARY_COLOUR = "#8b0000";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// A pixel coordinate: one decimal is finer than any screen.
std::string px(double value) { return format_fixed(value, 1); }

// UTF-8 text cut to `limit` characters, the middle given up for "…".
std::string shorten(const std::string& utf8, std::size_t limit) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx; any other byte begins a character.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= limit) return utf8;
  // A third of the limit is kept from the front and the rest, less one for the ellipsis, from the
  // end: 90 gives 30 + 1 + 59. The limit must be at least 2, since 1 makes the tail 0 and the
  // index below would be one past the last start.
  const std::size_t head = limit / 3;
  const std::size_t tail = limit - head - 1;
  return utf8.substr(0, starts[head]) + "…" + utf8.substr(starts[starts.size() - tail]);
}

// A verdict outranks the outcome, so an interrupted run that reached one still shows its level.
// The pattern is left out for a genuine drive even if one is set.
std::string verdict_text(const RunRecord& record) {
  if (record.verdict) {
    std::string text(level_name(record.verdict->fraud_level));
    if (record.verdict->fraud_type && record.verdict->fraud_level != FraudLevel::Genuine) {
      text += fmt(" ({})", type_name(*record.verdict->fraud_type));
    }
    return text;
  }
  switch (record.outcome) {
    case Outcome::Written: return "write only";
    case Outcome::Interrupted: return "no verdict (interrupted)";
    default: return "no verdict (failed)";
  }
}

std::string two_digits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "2024-05-01 12:34 UTC"
std::string utc_date(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds down, so 12:34:59 shows as 12:34, and the date and the time are both taken from the
  // same rounded minute.
  const auto minute = floor<minutes>(when);
  const auto day = floor<days>(minute);
  const year_month_day date{day};
  const hh_mm_ss time{minute - day};
  return fmt("{}-{}-{} {}:{} UTC", static_cast<int>(date.year()), two_digits(unsigned(date.month())),
             two_digits(unsigned(date.day())), two_digits(time.hours().count()),
             two_digits(time.minutes().count()));
}

// The target directory, the drive's name when known, the date the run began.
std::string subtitle_text(const RunRecord& record) {
  std::vector<std::string> parts;
  if (!record.target_dir.empty()) parts.push_back(shorten(printable(record.target_dir), 90));
  if (record.drive) {
    std::string name = record.drive->vendor.value_or("");
    if (record.drive->model) name += (name.empty() ? "" : " ") + *record.drive->model;
    if (!name.empty()) parts.push_back(shorten(printable(name), 40));
  }
  // The epoch stands for a start that was not recorded. The write's start is preferred; the read's
  // is used when the write did not run or has no start.
  const std::chrono::system_clock::time_point none{};
  if (record.write.ran && record.write.started != none) {
    parts.push_back(utc_date(record.write.started));
  } else if (record.read.ran && record.read.started != none) {
    parts.push_back(utc_date(record.read.started));
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "  ·  ") + part;
  return text;
}

// Where the drive's real capacity ends, as the verdict tells it.
struct Boundary {
  double gb = 0;
  std::string label;
  std::string legend;
};

// Prefers the estimate, in bytes, over the first duplicate, which is a block index and so takes
// blocks_to_gb. A genuine verdict yields no boundary even when either figure is set.
std::optional<Boundary> boundary_of(const RunRecord& record) {
  if (!record.verdict || record.verdict->fraud_level == FraudLevel::Genuine) return std::nullopt;
  if (record.verdict->estimated_real_capacity) {
    const double gb = bytes_to_gb(*record.verdict->estimated_real_capacity);
    return Boundary{gb, fmt("Real capacity ≈ {:.2f} GB", gb), "Real capacity (estimate)"};
  }
  if (record.verdict->first_duplicate_at) {
    const double gb = blocks_to_gb(*record.verdict->first_duplicate_at);
    return Boundary{gb, fmt("First copy at {:.2f} GB", gb), "First copy read back"};
  }
  return std::nullopt;
}

// An axis from 0 to `max` in steps of `step`.
struct Axis {
  double max = 1;
  double step = 1;
  int decimals = 0;
};

// The round step (1, 2, 2.5 or 5 times a power of ten) that cuts [0, top] into at
// most `parts` parts, and the first multiple of it at or above `top`.
Axis nice_axis(double top, int parts) {
  // Written as !(top > 0) so that NaN is caught along with zero and negatives; log10 below needs a
  // positive finite value.
  if (!(top > 0) || !std::isfinite(top)) top = 1;
  const double raw = top / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // The fallback when raw lies above 5 times the power: 7 gives 10. For 32 GB in 10 parts, raw is
  // 3.2 and power 1; 1, 2 and 2.5 are too small, so the step is 5 and the axis ends at 35.
  double step = 10 * power;
  for (const double m : {1.0, 2.0, 2.5, 5.0}) {
    // The small tolerance keeps rounding error in raw from pushing an exact fit up to the next
    // step. The ceil below subtracts 1e-9 for the same reason.
    if (m * power >= raw * (1 - 1e-9)) {
      step = m * power;
      break;
    }
  }
  Axis axis{.max = step * std::ceil(top / step - 1e-9), .step = step};
  // Counts the decimals the step needs to print exactly: a step of 0.25 fails as 0.25 and 2.5 and
  // passes as 25, so it gets 2. Six is the limit.
  while (axis.decimals < 6) {
    const double scaled = step * std::pow(10.0, axis.decimals);
    if (std::abs(scaled - std::round(scaled)) < 1e-6) break;
    ++axis.decimals;
  }
  return axis;
}

struct Scale {
  Axis x;  // GB
  Axis y;  // MiB/s
  double to_x(double gb) const { return LEFT + gb / x.max * (RIGHT - LEFT); }
  double to_y(double mib_per_second) const { return BOTTOM - mib_per_second / y.max * (BOTTOM - TOP); }
};

double end_gb(const SpeedSample& s) { return bytes_to_gb(s.position + s.bytes); }
double mid_gb(const SpeedSample& s) { return bytes_to_gb(static_cast<double>(s.position) + s.bytes / 2.0); }

// The x axis covers more than the samples: the requested size, the blocks left unwritten and the
// boundary count too, so a run that stopped early still shows its planned length and the boundary
// line stays inside the frame.
Scale scale_of(const RunRecord& record, const std::optional<Boundary>& boundary) {
  double extent = 0;
  double fastest = 0;
  for (const PhaseProfile* phase : {&record.write, &record.read}) {
    extent = std::max(extent, bytes_to_gb(phase->bytes));
    for (const SpeedSample& s : phase->samples) {
      extent = std::max(extent, end_gb(s));
      fastest = std::max(fastest, s.mib_per_second());
    }
  }
  if (record.requested_size) extent = std::max(extent, bytes_to_gb(*record.requested_size));
  if (record.verdict) {
    const IntegrityCounts& c = record.verdict->integrity;
    extent = std::max(extent, blocks_to_gb(record.verdict->total_blocks + c.refused + c.unwritten));
  }
  if (boundary) extent = std::max(extent, boundary->gb);
  // Headroom above the fastest sample keeps its peak off the frame.
  return Scale{.x = nice_axis(extent, 10), .y = nice_axis(fastest > 0 ? fastest * 1.05 : 100, 8)};
}

struct Point {
  double x;
  double y;
};

// A point a sample, at its middle; above THIN_ABOVE samples, a pixel column's
// average and then its slowest sample, so that dips stay visible.
std::vector<Point> series_points(const std::vector<SpeedSample>& samples, const Scale& scale) {
  std::vector<Point> points;
  if (samples.size() <= THIN_ABOVE) {
    for (const SpeedSample& s : samples)
      points.push_back({scale.to_x(mid_gb(s)), scale.to_y(s.mib_per_second())});
    return points;
  }
  // Consecutive samples are grouped by the pixel column of their middle, so they must come in
  // position order. The first sample of a group matches its own column, hence count is at least 1
  // and the loop advances.
  std::size_t i = 0;
  while (i < samples.size()) {
    const double column = std::floor(scale.to_x(mid_gb(samples[i])));
    double sum = 0;
    double slowest = samples[i].mib_per_second();
    std::size_t count = 0;
    for (; i < samples.size() && std::floor(scale.to_x(mid_gb(samples[i]))) == column; ++i) {
      sum += samples[i].mib_per_second();
      slowest = std::min(slowest, samples[i].mib_per_second());
      ++count;
    }
    const double x = column + 0.5;
    const double average_y = scale.to_y(sum / static_cast<double>(count));
    const double slowest_y = scale.to_y(slowest);
    points.push_back({x, average_y});
    // Both points share an x, so the polyline drops straight down to the slowest value. A dip of
    // less than half a pixel would hardly show and is left out.
    if (slowest_y - average_y >= 0.5) points.push_back({x, slowest_y});
  }
  return points;
}

// What a stretch of the read-back came back as, in the order the shading
// stacks them from the bottom of the plot.
enum class Kind : std::uint8_t { Intact, Copy, Blank, Changed, Unreadable, NotWritten };
// Must equal the number of enumerators in Kind: it sizes KIND_STYLES and the arrays that at()
// indexes. A new kind also needs its style at the matching place in the table.
constexpr std::size_t KINDS = 6;

struct KindStyle {
  std::string_view key;  // the shading's class and the legend item's id
  std::string_view colour;
  double opacity;
  std::string_view legend;
};

// The lost kinds in the red family, copies (a wrap's, most often) orange-red.
constexpr std::array<KindStyle, KINDS> KIND_STYLES{{
    {"intact", "#2ca02c", 0.12, "Intact"},
    {"copy", "#f46d43", 0.35, "Copies of other blocks"},
    {"blank", "#b2182b", 0.3, "Lost: blank (never written)"},
    {"changed", "#c51b7d", 0.3, "Lost: changed or foreign data"},
    {"unreadable", "#404040", 0.35, "Unreadable"},
    {"not-written", "#969696", 0.2, "Not written"},
}};

constexpr std::size_t at(Kind kind) { return static_cast<std::size_t>(kind); }

using KindBlocks = std::array<std::uint64_t, KINDS>;
using KindHeights = std::array<int, KINDS>;

// A sample's blocks by kind: the kinds of its damaged blocks as the pass
// counted them, the rest intact.
KindBlocks kinds_of(const SpeedSample& s) {
  const std::uint64_t damaged = s.damaged_blocks;
  // Rounds a partial last block up. The maximum keeps blocks - damaged from wrapping below zero if
  // more blocks are counted damaged than the bytes hold.
  const std::uint64_t blocks = std::max<std::uint64_t>(damaged, (s.bytes + BLOCK_SIZE - 1) / BLOCK_SIZE);
  KindBlocks k{};
  k[at(Kind::Intact)] = blocks - damaged;
  std::uint64_t left = damaged;
  for (const auto& [kind, count] :
       {std::pair{Kind::Copy, s.copy_blocks}, std::pair{Kind::Blank, s.blank_blocks},
        std::pair{Kind::Unreadable, s.unreadable_blocks}}) {
    // Copies, blanks and unreadable blocks are taken from the damaged total in turn, each capped
    // by what is left, so the kinds add up to `blocks`. With 5 damaged, 2 copies, 1 blank and 1
    // unreadable, the remaining 1 is counted as changed.
    k[at(kind)] = std::min(count, left);
    left -= k[at(kind)];
  }
  k[at(Kind::Changed)] = left;
  return k;
}

// The fewest pixels a kind present is shaded with, so that a few blocks in a
// stretch of thousands stay in sight.
constexpr int KIND_PIXELS_AT_LEAST = 3;

// Whole pixels of the plot's height for each kind, in proportion: at least
// KIND_PIXELS_AT_LEAST for a kind present, the largest kind giving way.
KindHeights heights_of(const KindBlocks& blocks) {
  const int full = static_cast<int>(std::lround(BOTTOM - TOP));
  std::uint64_t total = 0;
  for (const std::uint64_t b : blocks) total += b;
  KindHeights h{};
  if (total == 0) return h;
  int sum = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < KINDS; ++k) {
    if (blocks[k] == 0) continue;
    h[k] = std::max(KIND_PIXELS_AT_LEAST, static_cast<int>(std::lround(static_cast<double>(blocks[k]) /
                                                                       static_cast<double>(total) * full)));
    sum += h[k];
    if (blocks[k] > blocks[largest]) largest = k;
  }
  // Makes the heights add up to the full 342 pixels. With 1019 intact and 5 blank blocks, the
  // shares round to 340 and 2, the 2 is raised to 3, and intact gives up 1 to end at 339. The
  // largest kind holds at least a sixth of the blocks, some 57 pixels, so it can pay for the
  // minimums of the others.
  h[largest] += full - sum;
  return h;
}

// A stretch of positions shaded as one: its blocks by kind.
struct Column {
  double x0;
  double x1;
  KindBlocks blocks;
  KindHeights heights;
};

// Heights are recomputed from the summed blocks, not added or averaged, so a merged column shows
// the proportions of its whole stretch.
void take_in(Column& column, double x1, const KindBlocks& blocks) {
  column.x1 = std::max(column.x1, x1);
  for (std::size_t k = 0; k < KINDS; ++k) column.blocks[k] += blocks[k];
  column.heights = heights_of(column.blocks);
}

// The read-back as columns: a sample each, samples under a pixel wide
// gathered until their column is one, then neighbours that stack alike
// drawn as one. `not_written` blocks follow the samples.
std::vector<Column> columns_of(const std::vector<SpeedSample>& samples, std::uint64_t not_written,
                               const Scale& scale) {
  std::vector<Column> pixels;
  const auto add = [&](double x0, double x1, const KindBlocks& blocks) {
    // Tests the width the last column already has: samples 0.4 pixels wide gather to 1.2, and the
    // fourth starts a new column. A gap of 0.05 pixels or more also starts one, so stretches
    // without samples stay unshaded.
    if (!pixels.empty() && x0 - pixels.back().x1 < 0.05 && pixels.back().x1 - pixels.back().x0 < 1.0) {
      take_in(pixels.back(), x1, blocks);
    } else {
      pixels.push_back({x0, x1, blocks, heights_of(blocks)});
    }
  };
  std::uint64_t end = 0;
  for (const SpeedSample& s : samples) {
    add(scale.to_x(bytes_to_gb(s.position)), scale.to_x(end_gb(s)), kinds_of(s));
    end = std::max(end, s.position + s.bytes);
  }
  // Begins where the furthest sample ends, or at 0 if there are none, and bypasses `add` so that
  // it is not blended into a narrow last column.
  if (not_written > 0) {
    KindBlocks blocks{};
    blocks[at(Kind::NotWritten)] = not_written;
    const double x0 = scale.to_x(bytes_to_gb(end));
    pixels.push_back(
        {x0, scale.to_x(bytes_to_gb(end + not_written * BLOCK_SIZE)), blocks, heights_of(blocks)});
  }
  std::vector<Column> out;
  for (const Column& c : pixels) {
    if (!out.empty() && c.x0 - out.back().x1 < 0.05 && c.heights == out.back().heights) {
      take_in(out.back(), c.x1, c.blocks);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The planned blocks the drive never got: refused, or left when a proven loss stopped the writing.
std::uint64_t not_written_blocks(const RunRecord& record) {
  if (!record.verdict) return 0;
  return record.verdict->integrity.refused + record.verdict->integrity.unwritten;
}

// What each kind is called in the legend and in its shading's tooltip.
std::array<std::string, KINDS> kind_texts(const RunRecord& record) {
  std::array<std::string, KINDS> texts;
  for (std::size_t k = 0; k < KINDS; ++k) texts[k] = KIND_STYLES[k].legend;
  if (record.verdict) {
    const IntegrityCounts& counts = record.verdict->integrity;
    // With both counts zero this picks the first text, but then nothing is shaded as not written
    // and the text is not used.
    texts[at(Kind::NotWritten)] = counts.unwritten == 0 ? "Not written: refused by the drive"
                                  : counts.refused == 0
                                      ? "Not written: the test stopped at the proven loss"
                                      : "Not written: refused, or the test stopped at the proven loss";
  }
  return texts;
}

// A group a kind, each column's share of it a rectangle across its stretch.
void append_shading(std::string& svg, const std::vector<Column>& columns,
                    const std::array<std::string, KINDS>& texts, std::array<bool, KINDS>& present) {
  svg += "<g id=\"shading\">\n";
  for (std::size_t k = 0; k < KINDS; ++k) {
    const KindStyle& style = KIND_STYLES[k];
    std::string rects;
    for (const Column& c : columns) {
      if (c.heights[k] == 0) continue;
      // Kinds stack upwards from BOTTOM: over 339 pixels of intact, 3 pixels of blank get y = 420
      // - 339 - 3 = 78, the top of the plot.
      int below = 0;
      for (std::size_t j = 0; j < k; ++j) below += c.heights[j];
      const double y = BOTTOM - below - c.heights[k];
      const double x1 = std::max(c.x1, c.x0 + 1.0);  // at least a pixel wide
      rects += fmt("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n", px(c.x0), px(y), px(x1 - c.x0),
                   c.heights[k]);
    }
    if (rects.empty()) continue;
    present[k] = true;
    svg += fmt(
        "<g id=\"shade-{}\" class=\"shade {}\" fill=\"{}\" fill-opacity=\"{}\"><title>{}</title>\n{}</g>\n",
        style.key, style.key, style.colour, format_fixed(style.opacity, 2), xml_text(texts[k]), rects);
  }
  svg += "</g>\n";
}

void append_axes(std::string& svg, const Scale& scale) {
  svg += "<g id=\"grid\" stroke=\"#e2e2e2\" stroke-width=\"1\">\n";
  // The axis maximum is a whole number of steps, but the floating division may land just beside
  // it, so the quotient is rounded and not truncated.
  const int x_ticks = static_cast<int>(std::lround(scale.x.max / scale.x.step));
  const int y_ticks = static_cast<int>(std::lround(scale.y.max / scale.y.step));
  // The first and last positions are left out because the frame is drawn there; the tick loops
  // further down include them.
  for (int i = 1; i < x_ticks; ++i) {
    const double x = scale.to_x(i * scale.x.step);
    svg += fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", px(x), px(TOP), px(x), px(BOTTOM));
  }
  for (int i = 1; i < y_ticks; ++i) {
    const double y = scale.to_y(i * scale.y.step);
    svg += fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", px(LEFT), px(y), px(RIGHT), px(y));
  }
  svg += "</g>\n";
  svg += fmt(
      "<rect id=\"frame\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#888888\"/>\n",
      px(LEFT), px(TOP), px(RIGHT - LEFT), px(BOTTOM - TOP));

  svg += "<g id=\"x-axis\" font-size=\"12\" fill=\"#333333\" text-anchor=\"middle\">\n";
  for (int i = 0; i <= x_ticks; ++i) {
    const double x = scale.to_x(i * scale.x.step);
    svg += fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#888888\"/>", px(x), px(BOTTOM), px(x),
               px(BOTTOM + 5));
    svg += fmt("<text class=\"tick\" x=\"{}\" y=\"{}\">{}</text>\n", px(x), px(BOTTOM + 19),
               format_fixed(i * scale.x.step, scale.x.decimals));
  }
  svg += fmt("<text id=\"x-title\" x=\"{}\" y=\"{}\" font-size=\"13\">Position (GB)</text>\n",
             px((LEFT + RIGHT) / 2), px(BOTTOM + 40));
  svg += "</g>\n";

  svg += "<g id=\"y-axis\" font-size=\"12\" fill=\"#333333\" text-anchor=\"end\">\n";
  for (int i = 0; i <= y_ticks; ++i) {
    const double y = scale.to_y(i * scale.y.step);
    svg += fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#888888\"/>", px(LEFT - 5), px(y),
               px(LEFT), px(y));
    svg += fmt("<text class=\"tick\" x=\"{}\" y=\"{}\">{}</text>\n", px(LEFT - 8), px(y + 4),
               format_fixed(i * scale.y.step, scale.y.decimals));
  }
  svg +=
      fmt("<text id=\"y-title\" transform=\"translate({} {}) rotate(-90)\" font-size=\"13\" "
          "text-anchor=\"middle\">Speed (MiB/s)</text>\n",
          px(20), px((TOP + BOTTOM) / 2));
  svg += "</g>\n";
}

void append_series(std::string& svg, const std::vector<SpeedSample>& samples, const Scale& scale,
                   std::string_view id, std::string_view kind, std::string_view colour) {
  const std::vector<Point> points = series_points(samples, scale);
  if (points.empty()) return;
  std::string list;
  for (const Point& p : points) list += fmt("{}{},{}", list.empty() ? "" : " ", px(p.x), px(p.y));
  svg +=
      fmt("<polyline id=\"{}\" class=\"series {}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
          "stroke-linejoin=\"round\" points=\"{}\"/>\n",
          id, kind, colour, list);
  // A lone point draws no line.
  if (points.size() == 1) {
    svg += fmt("<circle class=\"marker {}\" cx=\"{}\" cy=\"{}\" r=\"3\" fill=\"{}\"/>\n", kind,
               px(points[0].x), px(points[0].y), colour);
  }
}

// Text drawn over a white outline, readable over lines and shading.
void append_label(std::string& svg, std::string_view id, double x, double y, std::string_view anchor,
                  std::string_view colour, const std::string& text) {
  // The outline copy comes first so that the coloured text paints over it. `text` goes in as it
  // is, so the caller has to escape it, as append_boundary does.
  svg +=
      fmt("<text class=\"halo\" x=\"{}\" y=\"{}\" text-anchor=\"{}\" font-size=\"12\" fill=\"#ffffff\" "
          "stroke=\"#ffffff\" stroke-width=\"4\" stroke-linejoin=\"round\">{}</text>\n",
          px(x), px(y), anchor, text);
  svg += fmt("<text id=\"{}\" x=\"{}\" y=\"{}\" text-anchor=\"{}\" font-size=\"12\" fill=\"{}\">{}</text>\n",
             id, px(x), px(y), anchor, colour, text);
}

void append_boundary(std::string& svg, const Boundary& boundary, const Scale& scale) {
  const double x = scale.to_x(boundary.gb);
  svg += fmt(
      "<line id=\"real-capacity\" class=\"boundary\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" "
      "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
      px(x), px(TOP), px(x), px(BOTTOM), BOUNDARY_COLOUR);
  // Right of the line, unless it stands near the right edge.
  const bool left = x > RIGHT - 180;
  append_label(svg, "real-capacity-label", left ? x - 6 : x + 6, TOP + 16, left ? "end" : "start",
               BOUNDARY_COLOUR, xml_text(boundary.label));
}

// The phase's average over its samples, or why there is none.
std::string phase_legend(std::string_view name, const PhaseProfile& phase) {
  if (phase.samples.empty()) return fmt("{} speed ({})", name, phase.ran ? "no data" : "not run");
  // Total bytes over total time, not a mean of the samples' speeds: 64 MiB in 1 second and 64 MiB
  // in 3 seconds average 32 MiB/s, where the mean of the rates would be 42.7.
  SpeedSample total;
  for (const SpeedSample& s : phase.samples) {
    total.bytes += s.bytes;
    total.seconds += s.seconds;
  }
  return fmt("{} speed (average {:.1f} MiB/s)", name, total.mib_per_second());
}

struct LegendItem {
  std::string_view kind;  // write, read, boundary, or a shaded kind's key
  std::string text;
  // Points into KIND_STYLES, which lives as long as the program, so the item does not own it.
  const KindStyle* shade = nullptr;  // for a shaded kind
};

// One row, or more when the items do not fit; widths are estimated at 6.5 pixels a character.
void append_legend(std::string& svg, const std::vector<LegendItem>& items) {
  svg += "<g id=\"legend\" font-size=\"12\" fill=\"#333333\">\n";
  double x = LEFT;
  double y = BOTTOM + 68;
  for (const LegendItem& item : items) {
    std::size_t characters = 0;
    for (const char c : item.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Swatch and gap take 30 pixels and the space after the text 16: an item of 20 characters is
    // 30 + 130 + 16 = 176 wide.
    const double width = 30 + 6.5 * static_cast<double>(characters) + 16;
    // The x > LEFT test lets an item wider than the whole row stay at the start of its row;
    // without it, an empty row would be left above.
    if (x > LEFT && x + width > RIGHT) {
      x = LEFT;
      y += 20;
    }
    svg += fmt("<g id=\"legend-{}\" class=\"legend-item {}\">", item.kind, item.kind);
    if (item.kind == "write" || item.kind == "read") {
      svg += fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"2\"/>", px(x),
                 px(y - 4), px(x + 24), px(y - 4), item.kind == "write" ? WRITE_COLOUR : READ_COLOUR);
    } else if (item.kind == "boundary") {
      svg +=
          fmt("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1.5\" "
              "stroke-dasharray=\"6 4\"/>",
              px(x + 12), px(y - 11), px(x + 12), px(y + 3), BOUNDARY_COLOUR);
    } else if (item.shade) {
      svg += fmt(
          "<rect x=\"{}\" y=\"{}\" width=\"24\" height=\"12\" fill=\"{}\" fill-opacity=\"{}\" stroke=\"{}\" "
          "stroke-opacity=\"0.6\"/>",
          px(x), px(y - 10), item.shade->colour, format_fixed(item.shade->opacity, 2), item.shade->colour);
    }
    svg += fmt("<text x=\"{}\" y=\"{}\">{}</text></g>\n", px(x + 30), px(y), xml_text(item.text));
    x += width;
  }
  svg += "</g>\n";
}

}  // namespace

std::string xml_text(std::string_view bytes) {
  const std::string utf8 = lossy_utf8(bytes);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // U+FFFE and U+FFFF, encoded EF BF BE and EF BF BF, are not allowed in XML 1.0 and would make
    // the whole document malformed. The extra step of 2 skips the rest of the character.
    if (c == 0xEF && i + 2 < utf8.size() && utf8[i + 1] == '\xBF' &&
        (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
      out += REPLACEMENT;
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Covers tab and newline too, which XML would accept, so a path with a line break still
        // gives a single line of text.
        if (c < 0x20 || c == 0x7F) {
          out += REPLACEMENT;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string render_plot(const RunRecord& record) {
  // The boundary comes before the scale, because scale_of stretches the x axis to include it.
  const std::optional<Boundary> boundary = boundary_of(record);
  const Scale scale = scale_of(record, boundary);
  // Escaped once here and used twice below, in the title element and in the heading; escaping it
  // again would make the entities themselves visible.
  const std::string title = xml_text("Capsleuth: " + verdict_text(record));

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  svg +=
      fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{}\" height=\"{}\" viewBox=\"0 "
          "0 {} {}\" "
          "font-family=\"sans-serif\">\n",
          WIDTH, HEIGHT, WIDTH, HEIGHT);
  svg += fmt("<title>{}</title>\n", title);
  svg += fmt("<rect id=\"background\" x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>\n", WIDTH,
             HEIGHT);
  svg +=
      fmt("<text id=\"title\" x=\"{}\" y=\"32\" font-size=\"20\" font-weight=\"bold\" "
          "fill=\"#222222\">{}</text>\n",
          px(LEFT), title);
  svg += fmt("<text id=\"subtitle\" x=\"{}\" y=\"55\" font-size=\"13\" fill=\"#555555\">{}</text>\n",
             px(LEFT), xml_text(subtitle_text(record)));

  const std::array<std::string, KINDS> kind_text = kind_texts(record);
  std::array<bool, KINDS> shaded{};
  // Has to run before the legend is put together, because it fills `shaded`; coming ahead of the
  // axes and series, it also lies under the grid and the curves.
  append_shading(svg, columns_of(record.read.samples, not_written_blocks(record), scale), kind_text, shaded);

  append_axes(svg, scale);
  append_series(svg, record.write.samples, scale, "write-speed", "write", WRITE_COLOUR);
  append_series(svg, record.read.samples, scale, "read-speed", "read", READ_COLOUR);
  if (record.write.samples.empty() && record.read.samples.empty()) {
    svg +=
        fmt("<text id=\"no-data\" x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"16\" fill=\"#888888\">"
            "No speed samples recorded</text>\n",
            px((LEFT + RIGHT) / 2), px((TOP + BOTTOM) / 2));
  }
  if (boundary) append_boundary(svg, *boundary, scale);

  // Both speeds are listed even without samples; phase_legend then says "not run" or "no data".
  std::vector<LegendItem> legend{{"write", phase_legend("Write", record.write)},
                                 {"read", phase_legend("Read", record.read)}};
  for (std::size_t k = 0; k < KINDS; ++k) {
    if (shaded[k]) legend.push_back({KIND_STYLES[k].key, kind_text[k], &KIND_STYLES[k]});
  }
  if (boundary) legend.push_back({"boundary", boundary->legend});
  append_legend(svg, legend);

  svg += "</svg>\n";
  return svg;
}

}  // namespace capsleuth
