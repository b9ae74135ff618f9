#include "results/plot.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/units.h"

namespace capsleuth {
namespace {

using tinyxml2::XMLElement;

constexpr std::uint64_t BLOCK = 65536;
constexpr std::uint64_t BLOCKS_A_SAMPLE = PROFILE_INTERVAL / BLOCK;

// Sample `index` of a phase: PROFILE_INTERVAL bytes at `speed` MiB/s.
SpeedSample sample(std::uint64_t index, double speed, std::uint64_t damaged = 0, std::uint64_t blank = 0) {
  return {.position = index * PROFILE_INTERVAL,
          .bytes = PROFILE_INTERVAL,
          .seconds = bytes_to_mib(PROFILE_INTERVAL) / speed,
          .damaged_blocks = damaged,
          .blank_blocks = blank};
}

PhaseProfile phase(std::uint64_t samples, double speed) {
  PhaseProfile p;
  p.ran = true;
  for (std::uint64_t i = 0; i < samples; ++i) p.samples.push_back(sample(i, speed));
  p.bytes = samples * PROFILE_INTERVAL;
  return p;
}

VerifyStats stats(FraudLevel level, std::optional<FraudType> type) {
  VerifyStats s;
  s.fraud_level = level;
  s.fraud_type = type;
  s.verifiable = true;
  return s;
}

// A run with these phases that ended so; read is the phase that did not run when left out.
RunRecord run(Outcome outcome, PhaseProfile write, PhaseProfile read = {}) {
  RunRecord record;
  record.outcome = outcome;
  record.write = std::move(write);
  record.read = std::move(read);
  return record;
}

// A parsed plot and the ways into it the tests need.
struct Plot {
  std::string text;
  tinyxml2::XMLDocument doc;

  explicit Plot(const RunRecord& record) : text(render_plot(record)) { doc.Parse(text.c_str(), text.size()); }

  XMLElement* root() { return doc.RootElement(); }

  // Every element under `from`, depth first, that `keep` accepts.
  static void collect(XMLElement* from, const std::function<bool(XMLElement*)>& keep,
                      std::vector<XMLElement*>& out) {
    for (XMLElement* e = from->FirstChildElement(); e; e = e->NextSiblingElement()) {
      if (keep(e)) out.push_back(e);
      collect(e, keep, out);
    }
  }

  std::vector<XMLElement*> all(const std::function<bool(XMLElement*)>& keep, XMLElement* from = nullptr) {
    std::vector<XMLElement*> out;
    collect(from ? from : root(), keep, out);
    return out;
  }

  XMLElement* by_id(const std::string& id) {
    auto found = all([&](XMLElement* e) { return e->Attribute("id", id.c_str()) != nullptr; });
    return found.empty() ? nullptr : found.front();
  }

  // Elements whose class list holds `name`.
  std::vector<XMLElement*> by_class(const std::string& name) {
    return all([&](XMLElement* e) {
      const char* c = e->Attribute("class");
      if (!c) return false;
      std::istringstream words(c);
      for (std::string w; words >> w;)
        if (w == name) return true;
      return false;
    });
  }

  std::string text_of(const std::string& id) {
    XMLElement* e = by_id(id);
    return e && e->GetText() ? e->GetText() : "";
  }

  // The number of points of a polyline; 0 when there is none.
  std::size_t points(const std::string& id) {
    XMLElement* e = by_id(id);
    if (!e) return 0;
    std::istringstream list(e->Attribute("points"));
    std::size_t n = 0;
    for (std::string p; list >> p;) ++n;
    return n;
  }

  // The tick labels of an axis: (value, pixel coordinate along the axis).
  std::vector<std::pair<double, double>> ticks(const std::string& axis_id, const char* coordinate) {
    std::vector<std::pair<double, double>> out;
    for (XMLElement* t :
         all([](XMLElement* e) { return e->Attribute("class", "tick") != nullptr; }, by_id(axis_id)))
      out.emplace_back(std::atof(t->GetText()), t->DoubleAttribute(coordinate));
    return out;
  }

  // The pixel x of a position in GB, as the x axis's labels place it.
  double x_of(double gb) {
    const auto t = ticks("x-axis", "x");
    const auto [v0, x0] = t.front();
    const auto [v1, x1] = t.back();
    return x0 + (gb - v0) / (v1 - v0) * (x1 - x0);
  }
};

// Every plot is a well-formed, self-contained SVG document.
void expect_valid_svg(Plot& plot) {
  ASSERT_EQ(plot.doc.ErrorID(), tinyxml2::XML_SUCCESS) << plot.doc.ErrorStr();
  ASSERT_NE(plot.root(), nullptr);
  EXPECT_STREQ(plot.root()->Name(), "svg");
  EXPECT_STREQ(plot.root()->Attribute("xmlns"), "http://www.w3.org/2000/svg");
  EXPECT_NE(plot.root()->Attribute("viewBox"), nullptr);
  EXPECT_NE(plot.root()->Attribute("width"), nullptr);
  EXPECT_NE(plot.root()->Attribute("height"), nullptr);
  EXPECT_STREQ(plot.root()->Attribute("font-family"), "sans-serif");
  EXPECT_TRUE(plot.text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\""));
  EXPECT_EQ(lossy_utf8(plot.text), plot.text) << "not valid UTF-8";
  // The parser lets a bare '&' through; XML does not.
  for (std::size_t at = plot.text.find('&'); at != std::string::npos; at = plot.text.find('&', at + 1)) {
    const std::string_view rest = std::string_view(plot.text).substr(at);
    EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                rest.starts_with("&quot;") || rest.starts_with("&apos;"))
        << rest.substr(0, 12);
  }
  EXPECT_TRUE(plot.all([](XMLElement* e) {
                    return std::string_view(e->Name()) == "script" || e->Attribute("href") ||
                           e->Attribute("xlink:href") || e->Attribute("font-family");
                  })
                  .empty());
}

struct Case {
  const char* name;
  RunRecord record;
  const char* title;
  std::size_t write_points;
  std::size_t read_points;
  std::optional<std::string> boundary_label;
  double boundary_gb = 0;
};

std::vector<Case> cases() {
  RunRecord failed;  // failed before writing a byte

  RunRecord interrupted = run(Outcome::Interrupted, phase(3, 90));

  RunRecord written = run(Outcome::Written, phase(5, 90));
  written.mode = "write-only";

  RunRecord genuine = run(Outcome::Genuine, phase(16, 90), phase(16, 150));
  genuine.verdict = stats(FraudLevel::Genuine, std::nullopt);
  genuine.verdict->first_duplicate_at = 16380;  // one stray copy is no fraud: no boundary

  RunRecord estimated = run(Outcome::Fraud, phase(64, 90), phase(64, 150));
  estimated.verdict = stats(FraudLevel::SevereFraud, FraudType::CustomLoop);
  estimated.verdict->estimated_real_capacity = 1'070'000'000;
  estimated.verdict->first_duplicate_at = 16384;

  RunRecord first_copy = estimated;
  first_copy.verdict->estimated_real_capacity.reset();

  RunRecord one_sample = run(Outcome::Suspicious, phase(1, 90), phase(1, 150));
  one_sample.verdict = stats(FraudLevel::Suspicious, FraudType::RandomErrors);

  return {
      {"failed before writing", failed, "Capsleuth: no verdict (failed)", 0, 0, std::nullopt},
      {"interrupted", interrupted, "Capsleuth: no verdict (interrupted)", 3, 0, std::nullopt},
      {"write only", written, "Capsleuth: write only", 5, 0, std::nullopt},
      {"genuine", genuine, "Capsleuth: GENUINE", 16, 16, std::nullopt},
      {"estimate", estimated, "Capsleuth: SEVERE FRAUD (CUSTOM LOOP PATTERN)", 64, 64,
       "Real capacity ≈ 1.07 GB", 1.07},
      {"first copy", first_copy, "Capsleuth: SEVERE FRAUD (CUSTOM LOOP PATTERN)", 64, 64,
       "First copy at 1.07 GB", 16384 * 65536 / 1e9},
      {"one sample", one_sample, "Capsleuth: SUSPICIOUS (RANDOM ERRORS PATTERN)", 1, 1, std::nullopt},
  };
}

TEST(RenderPlot, TitleSeriesAndBoundaryOfEachKindOfRun) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Plot plot(c.record);
    expect_valid_svg(plot);
    EXPECT_EQ(plot.text_of("title"), c.title);
    EXPECT_EQ(plot.points("write-speed"), c.write_points);
    EXPECT_EQ(plot.points("read-speed"), c.read_points);
    if (c.boundary_label) {
      ASSERT_NE(plot.by_id("real-capacity"), nullptr);
      EXPECT_EQ(plot.text_of("real-capacity-label"), *c.boundary_label);
      // The line stands where its label says, on the plot's own x axis.
      EXPECT_NEAR(plot.by_id("real-capacity")->DoubleAttribute("x1"), plot.x_of(c.boundary_gb), 0.1);
    } else {
      EXPECT_EQ(plot.by_id("real-capacity"), nullptr);
    }
    // A lone point still shows; a phase without samples says so in the legend.
    if (c.write_points == 1) {
      EXPECT_FALSE(plot.by_class("marker").empty());
    }
    if (c.read_points == 0) {
      ASSERT_NE(plot.by_id("legend-read"), nullptr);
      const std::string text = plot.by_id("legend-read")->LastChildElement("text")->GetText();
      EXPECT_TRUE(text.ends_with("(no data)") || text.ends_with("(not run)")) << text;
    }
  }
}

TEST(RenderPlot, AxesCoverTheRunWithRoundTicks) {
  struct Extent {
    std::uint64_t samples;
    double speed;
    std::optional<std::uint64_t> requested;
  };
  for (const Extent& e : std::vector<Extent>{{1, 7.5, std::nullopt},
                                             {8, 150, std::nullopt},
                                             {10, 40, 4'000'000'000},
                                             {476, 950, std::nullopt},
                                             {29'800, 33, std::nullopt}}) {
    SCOPED_TRACE(e.samples);
    RunRecord record = run(Outcome::Interrupted, phase(e.samples, e.speed));
    record.requested_size = e.requested;
    Plot plot(record);
    expect_valid_svg(plot);
    const double extent = std::max(static_cast<double>(e.samples * PROFILE_INTERVAL),
                                   static_cast<double>(e.requested.value_or(0))) /
                          1e9;
    // The x axis ends at the first tick at or above the run's extent; the y
    // axis leaves room above the fastest sample.
    struct AxisCheck {
      const char* id;
      const char* coordinate;
      double top;
      bool headroom;
    };
    for (const AxisCheck& a :
         {AxisCheck{"x-axis", "x", extent, false}, AxisCheck{"y-axis", "y", e.speed, true}}) {
      SCOPED_TRACE(a.id);
      const auto ticks = plot.ticks(a.id, a.coordinate);
      ASSERT_GE(ticks.size(), 3U);
      EXPECT_EQ(ticks.front().first, 0);
      if (a.headroom) {
        EXPECT_GT(ticks.back().first, a.top);
      } else {
        EXPECT_GE(ticks.back().first, a.top);
        EXPECT_LT(ticks[ticks.size() - 2].first, a.top);
      }
      // Evenly spaced by 1, 2, 2.5 or 5 times a power of ten.
      const double step = ticks[1].first - ticks[0].first;
      const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
      EXPECT_TRUE(std::abs(mantissa - 1) < 1e-6 || std::abs(mantissa - 2) < 1e-6 ||
                  std::abs(mantissa - 2.5) < 1e-6 || std::abs(mantissa - 5) < 1e-6)
          << "step " << step;
      for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(ticks[i].first - ticks[i - 1].first, step, step * 1e-6);
      }
    }
  }
}

// The rectangles of a shaded kind, in position order, in samples along the
// x axis and pixels up the plot: [from, to) samples, `height` pixels whose
// top is `top` pixels below the plot's top.
struct Band {
  double from;
  double to;
  double top;
  double height;
};

std::vector<Band> bands(Plot& plot, const std::string& kind) {
  std::vector<Band> out;
  XMLElement* group = plot.by_id("shade-" + kind);
  if (!group) return out;
  const double gb_a_sample = bytes_to_gb(PROFILE_INTERVAL);
  const double x0 = plot.x_of(0);
  const double per_sample = plot.x_of(gb_a_sample) - x0;
  const double plot_top = plot.by_id("frame")->DoubleAttribute("y");
  for (XMLElement* r = group->FirstChildElement("rect"); r; r = r->NextSiblingElement("rect")) {
    const double x = r->DoubleAttribute("x");
    out.push_back({(x - x0) / per_sample, (x + r->DoubleAttribute("width") - x0) / per_sample,
                   r->DoubleAttribute("y") - plot_top, r->DoubleAttribute("height")});
  }
  return out;
}

void expect_bands(Plot& plot, const std::string& kind, const std::vector<Band>& expected) {
  SCOPED_TRACE(kind);
  const std::vector<Band> got = bands(plot, kind);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].from, expected[i].from, 0.01) << i;
    EXPECT_NEAR(got[i].to, expected[i].to, 0.01) << i;
    EXPECT_NEAR(got[i].top, expected[i].top, 0.05) << i;
    EXPECT_NEAR(got[i].height, expected[i].height, 0.05) << i;
  }
  // A kind shaded has its legend entry, and one not shaded has none.
  EXPECT_EQ(plot.by_id("legend-" + kind) != nullptr, !expected.empty());
}

// A wrap: the late blocks read back at the early positions, as copies, the
// data at the end intact where it was written.
TEST(RenderPlot, WrapShadesCopiesWhereReadAndIntactDataWhereWritten) {
  RunRecord record = run(Outcome::Fraud, phase(12, 90), phase(12, 150));
  record.verdict = stats(FraudLevel::SevereFraud, FraudType::CustomLoop);
  record.verdict->estimated_real_capacity = 3 * PROFILE_INTERVAL;
  record.verdict->first_duplicate_at = 3 * BLOCKS_A_SAMPLE;
  for (std::uint64_t i = 0; i < 9; ++i) {
    record.read.samples[i].damaged_blocks = BLOCKS_A_SAMPLE;
    record.read.samples[i].copy_blocks = BLOCKS_A_SAMPLE;
  }
  Plot plot(record);
  expect_valid_svg(plot);
  const double full = plot.by_id("frame")->DoubleAttribute("height");
  expect_bands(plot, "copy", {{0, 9, 0, full}});
  expect_bands(plot, "intact", {{9, 12, 0, full}});
  for (const char* kind : {"blank", "changed", "unreadable", "not-written"}) expect_bands(plot, kind, {});
  EXPECT_EQ(plot.by_id("legend-copy")->LastChildElement("text")->GetText(),
            std::string("Copies of other blocks"));
}

// Each kind is shaded at its samples, a stretch of samples alike as one
// rectangle, a mixed sample stacked by share (a kind present keeps at least
// 3 pixels); the blocks the drive refused follow the data read.
TEST(RenderPlot, EachKindShadedWhereItWasReadByItsShare) {
  RunRecord record = run(Outcome::Fraud, phase(12, 90), phase(12, 150));
  record.verdict = stats(FraudLevel::ModerateFraud, FraudType::UnknownPattern);
  record.verdict->integrity.refused = 2 * BLOCKS_A_SAMPLE;
  for (std::uint64_t i : {3, 5, 8}) record.read.samples[i].damaged_blocks = BLOCKS_A_SAMPLE;
  record.read.samples[4].damaged_blocks = 2;
  record.read.samples[4].unreadable_blocks = 2;
  for (std::uint64_t i : {10, 11}) {
    record.read.samples[i].damaged_blocks = BLOCKS_A_SAMPLE;
    record.read.samples[i].blank_blocks = BLOCKS_A_SAMPLE;
  }
  Plot plot(record);
  expect_valid_svg(plot);
  const double full = plot.by_id("frame")->DoubleAttribute("height");
  expect_bands(plot, "intact", {{0, 3, 0, full}, {4, 5, 3, full - 3}, {6, 8, 0, full}, {9, 10, 0, full}});
  expect_bands(plot, "unreadable", {{4, 5, 0, 3}});
  expect_bands(plot, "changed", {{3, 4, 0, full}, {5, 6, 0, full}, {8, 9, 0, full}});
  expect_bands(plot, "blank", {{10, 12, 0, full}});
  expect_bands(plot, "not-written", {{12, 14, 0, full}});
  expect_bands(plot, "copy", {});
  EXPECT_EQ(plot.by_id("legend-not-written")->LastChildElement("text")->GetText(),
            std::string("Not written: refused by the drive"));
}

TEST(RenderPlot, RecordTextEscapedAndValidUtf8) {
  RunRecord record = run(Outcome::Failed, phase(2, 90));
  record.target_dir = "/media/a&b<c>\"'\xFF\xC3(\x01z";
  record.drive.emplace();
  record.drive->vendor = "ACME<";
  record.drive->model = "Stick\xEF\xBF\xBF";
  record.write.started = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{9} +
                         std::chrono::minutes{4} + std::chrono::seconds{59};
  Plot plot(record);
  expect_valid_svg(plot);
  EXPECT_EQ(plot.text_of("subtitle"),
            "/media/a&b<c>\"'\uFFFD\uFFFD(\\x01z  ·  ACME< Stick\uFFFD  ·  2024-05-01 09:04 UTC");
}

TEST(RenderPlot, LongRunStaysSmallAndKeepsItsDips) {
  constexpr std::uint64_t SAMPLES = 30'000;  // a 2 TB run
  RunRecord record = run(Outcome::Fraud, phase(SAMPLES, 90), phase(SAMPLES, 150));
  record.verdict = stats(FraudLevel::SevereFraud, FraudType::Common32GB);
  record.verdict->first_duplicate_at = 488'281;
  for (std::uint64_t i = 477; i < SAMPLES; ++i) {
    // Damage everywhere past the real capacity, blank, copies and other in turn, with holes.
    if (i % 5 == 0) continue;
    record.read.samples[i].damaged_blocks = BLOCKS_A_SAMPLE;
    if (i % 3 == 0) record.read.samples[i].blank_blocks = BLOCKS_A_SAMPLE;
    if (i % 3 == 1) record.read.samples[i].copy_blocks = BLOCKS_A_SAMPLE;
  }
  record.read.samples[12'345] = sample(12'345, 1.5);  // one slow stretch among thousands
  Plot plot(record);
  expect_valid_svg(plot);
  EXPECT_LT(plot.text.size(), 300'000U);

  // The slow stretch still reaches down to its speed, as far below the others
  // (the first point, a column of 150 MiB/s) as the y axis says.
  const auto ticks = plot.ticks("y-axis", "y");
  const double y_per_mib =
      (ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
  std::istringstream points(plot.by_id("read-speed")->Attribute("points"));
  std::vector<double> ys;
  for (std::string p; points >> p;) ys.push_back(std::atof(p.substr(p.find(',') + 1).c_str()));
  ASSERT_FALSE(ys.empty());
  const double lowest = *std::max_element(ys.begin(), ys.end());
  EXPECT_NEAR(lowest - ys.front(), (1.5 - 150) * y_per_mib, 0.5);
}

}  // namespace
}  // namespace capsleuth
