#include "results/plot.h"

#include <algorithm>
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
constexpr double LEFT = 78;
constexpr double RIGHT = 936;
constexpr double TOP = 78;
constexpr double BOTTOM = 420;

// Series longer than this are drawn a pixel column at a time.
constexpr std::size_t THIN_ABOVE = 2000;

constexpr std::string_view WRITE_COLOUR = "#1f6fb4";
constexpr std::string_view READ_COLOUR = "#2e9e44";
constexpr std::string_view DAMAGED_COLOUR = "#d62728";
constexpr std::string_view BLANK_COLOUR = "#8c6bb1";
constexpr std::string_view BOUNDARY_COLOUR = "#8b0000";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// A pixel coordinate: one decimal is finer than any screen.
std::string px(double value) { return format_fixed(value, 1); }

// UTF-8 text cut to `limit` characters, the middle given up for "…".
std::string shorten(const std::string& utf8, std::size_t limit) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= limit) return utf8;
  const std::size_t head = limit / 3;
  const std::size_t tail = limit - head - 1;
  return utf8.substr(0, starts[head]) + "…" + utf8.substr(starts[starts.size() - tail]);
}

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
  if (!(top > 0) || !std::isfinite(top)) top = 1;
  const double raw = top / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * power;
  for (const double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * power >= raw * (1 - 1e-9)) {
      step = m * power;
      break;
    }
  }
  Axis axis{.max = step * std::ceil(top / step - 1e-9), .step = step};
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
    if (slowest_y - average_y >= 0.5) points.push_back({x, slowest_y});
  }
  return points;
}

// A stretch of read positions to shade, and the share of its blocks that are of its kind.
struct Shade {
  double x0;
  double x1;
  double kind_blocks;
  double blocks;
};

// The stretches whose samples hold blank blocks (blank) or other damaged
// blocks (!blank); stretches less than a pixel apart are one.
std::vector<Shade> shades(const std::vector<SpeedSample>& samples, const Scale& scale, bool blank) {
  std::vector<Shade> out;
  for (const SpeedSample& s : samples) {
    const std::uint64_t blank_blocks = std::min(s.blank_blocks, s.damaged_blocks);
    const std::uint64_t count = blank ? blank_blocks : s.damaged_blocks - blank_blocks;
    if (count == 0) continue;
    const double x0 = scale.to_x(bytes_to_gb(s.position));
    const double x1 = scale.to_x(end_gb(s));
    const double blocks =
        std::max(static_cast<double>(count), std::ceil(s.bytes / static_cast<double>(BLOCK_SIZE)));
    if (!out.empty() && x0 - out.back().x1 < 1.0) {
      out.back().x1 = std::max(out.back().x1, x1);
      out.back().kind_blocks += static_cast<double>(count);
      out.back().blocks += blocks;
    } else {
      out.push_back({x0, x1, static_cast<double>(count), blocks});
    }
  }
  return out;
}

void append_shades(std::string& svg, const std::vector<Shade>& list, std::string_view kind,
                   std::string_view colour, std::string_view what) {
  for (const Shade& s : list) {
    const double x1 = std::max(s.x1, s.x0 + 1.0);  // at least a pixel wide
    const double opacity = 0.1 + 0.2 * std::min(1.0, s.kind_blocks / s.blocks);
    svg +=
        fmt("<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" fill-opacity=\"{}\">"
            "<title>{}</title></rect>\n",
            kind, px(s.x0), px(TOP), px(x1 - s.x0), px(BOTTOM - TOP), colour, format_fixed(opacity, 2), what);
  }
}

void append_axes(std::string& svg, const Scale& scale) {
  svg += "<g id=\"grid\" stroke=\"#e2e2e2\" stroke-width=\"1\">\n";
  const int x_ticks = static_cast<int>(std::lround(scale.x.max / scale.x.step));
  const int y_ticks = static_cast<int>(std::lround(scale.y.max / scale.y.step));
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
  SpeedSample total;
  for (const SpeedSample& s : phase.samples) {
    total.bytes += s.bytes;
    total.seconds += s.seconds;
  }
  return fmt("{} speed (average {:.1f} MiB/s)", name, total.mib_per_second());
}

struct LegendItem {
  std::string_view kind;  // write, read, damaged, blank, boundary
  std::string text;
};

// One row, or more when the items do not fit; widths are estimated at 6.5 pixels a character.
void append_legend(std::string& svg, const std::vector<LegendItem>& items) {
  svg += "<g id=\"legend\" font-size=\"12\" fill=\"#333333\">\n";
  double x = LEFT;
  double y = BOTTOM + 68;
  for (const LegendItem& item : items) {
    std::size_t characters = 0;
    for (const char c : item.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const double width = 30 + 6.5 * static_cast<double>(characters) + 16;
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
    } else {
      svg += fmt("<rect x=\"{}\" y=\"{}\" width=\"24\" height=\"12\" fill=\"{}\" fill-opacity=\"0.3\"/>",
                 px(x), px(y - 10), item.kind == "damaged" ? DAMAGED_COLOUR : BLANK_COLOUR);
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
  const std::optional<Boundary> boundary = boundary_of(record);
  const Scale scale = scale_of(record, boundary);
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

  const std::vector<Shade> damaged = shades(record.read.samples, scale, false);
  const std::vector<Shade> blank = shades(record.read.samples, scale, true);
  svg += "<g id=\"damage\">\n";
  append_shades(svg, damaged, "damaged", DAMAGED_COLOUR, "Damaged blocks read back");
  append_shades(svg, blank, "blank", BLANK_COLOUR, "Blank blocks read back (never written)");
  svg += "</g>\n";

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

  std::vector<LegendItem> legend{{"write", phase_legend("Write", record.write)},
                                 {"read", phase_legend("Read", record.read)}};
  if (!damaged.empty()) legend.push_back({"damaged", "Damaged blocks"});
  if (!blank.empty()) legend.push_back({"blank", "Blank blocks (never written)"});
  if (boundary) legend.push_back({"boundary", boundary->legend});
  append_legend(svg, legend);

  svg += "</svg>\n";
  return svg;
}

}  // namespace capsleuth
