#include "results/probe_results.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace capsleuth {
namespace {

using nlohmann::json;

ProbeResults write_protected() {
  ProbeResults r;
  r.outcome.status = ProbeStatus::WriteProtected;
  r.outcome.claimed_bytes = 1 << 30;
  r.outcome.sector_size = 512;
  r.verdict = judge_probe(r.outcome);
  r.target.path = "/dev/sdz";
  r.exit_status = 1;
  return r;
}

TEST(ProbeResultsJson, WriteProtectedHasNoVerdict) {
  const json j = json::parse(probe_results_json(write_protected()));
  EXPECT_EQ(j["status"], "write_protected");
  EXPECT_TRUE(j["verdict"].is_null());
  EXPECT_TRUE(j["fraud_type"].is_null());
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["journal"], json({{"state", "none"}, {"path", nullptr}}));
  EXPECT_TRUE(j["restored"].is_null());
  EXPECT_TRUE(j["restore_seconds"].is_null());
}

// What became of the journal, with the path only of one that stays.
TEST(ProbeResultsJson, JournalTellsWhatBecameOfIt) {
  struct Case {
    JournalEnd end;
    const char* state;
    json path;
    json restored;
  };
  for (const Case& c : {Case{JournalEnd::Restored, "restored", nullptr, true},
                        Case{JournalEnd::Unneeded, "unneeded", nullptr, true},
                        Case{JournalEnd::Kept, "kept", "/var/lib/capsleuth/x.journal", false}}) {
    SCOPED_TRACE(c.state);
    ProbeResults r = write_protected();
    r.journal = c.end;
    r.journal_path = "/var/lib/capsleuth/x.journal";
    r.seconds = 12.5;
    r.restore_seconds = 4.0;
    const json j = json::parse(probe_results_json(r));
    EXPECT_EQ(j["journal"]["state"], c.state);
    EXPECT_EQ(j["journal"]["path"], c.path);
    EXPECT_EQ(j["restored"], c.restored);
    EXPECT_EQ(j["restore_seconds"], 4.0);
    EXPECT_EQ(j["seconds"], 12.5);
  }
}

TEST(ProbeResultsJson, CarriesTheProofsFigures) {
  ProbeResults r = write_protected();
  r.outcome.status = ProbeStatus::Finished;
  r.outcome.cache_bound_bytes = 64 << 20;
  r.outcome.failing_sectors = 3;
  const json j = json::parse(probe_results_json(r));
  EXPECT_EQ(j["cache_bound_bytes"], 64 << 20);
  EXPECT_EQ(j["failing_sectors"], 3);
}

// A drive of 2 GiB claimed, 1 GiB real, sampled below and past the real
// capacity: good and aliased runs on both sides, one good run across the
// boundary, one lost run.
constexpr std::uint64_t REAL_SECTORS = (1ULL << 30) / 512;

ProbeResults sampled(CapacityPattern pattern, ProbeStatus status, std::uint64_t io_errors) {
  ProbeResults r;
  ProbeOutcome& o = r.outcome;
  o.status = status;
  o.claimed_bytes = 2ULL << 30;
  o.sector_size = 512;
  o.real_sectors = REAL_SECTORS;
  o.real_bytes = REAL_SECTORS * 512;
  o.exact = true;
  o.pattern = pattern;
  o.io_errors = io_errors;
  o.samples = {
      {.first = 0, .count = 8, .state = SampleState::Good},
      {.first = 1000, .count = 4, .state = SampleState::Aliased, .from = REAL_SECTORS + 1000},
      {.first = REAL_SECTORS - 4, .count = 8, .state = SampleState::Good},
      {.first = 3'000'000, .count = 8, .state = SampleState::Good},
      {.first = 3'500'000, .count = 4, .state = SampleState::Aliased, .from = 3'500'000 - REAL_SECTORS},
      {.first = 4'000'000, .count = 1, .state = SampleState::Lost}};
  r.verdict = judge_probe(o);
  r.target.path = "/dev/loop7";
  return r;
}

// The map's sampled rectangles by the first sector their tooltip names: class and fill.
std::map<std::uint64_t, std::pair<std::string, std::string>> drawn(const std::string& svg) {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.Parse(svg.c_str(), svg.size()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
  std::map<std::uint64_t, std::pair<std::string, std::string>> out;
  const tinyxml2::XMLElement* group = nullptr;
  for (const tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement("g"); e;
       e = e->NextSiblingElement("g"))
    if (e->Attribute("id", "samples")) group = e;
  if (!group) return out;
  for (const tinyxml2::XMLElement* r = group->FirstChildElement("rect"); r;
       r = r->NextSiblingElement("rect")) {
    const std::string title = r->FirstChildElement("title")->GetText();  // "sector N: ..."
    const char* kind = r->Attribute("class");
    out[std::stoull(title.substr(7))] = {kind ? kind : "", r->Attribute("fill")};
  }
  return out;
}

// Green only where the verdict says the sectors keep their data: past the
// real capacity of a wrap a run that read back as written did so through
// the sector it lands on (aliased, as lost), of a drop from the drive's
// cache (lost); a drive whose flash fails in place holds them; an
// unfinished probe has not proven them.
TEST(ProbeMap, ColoursEachRunAsTheVerdictReadsIt) {
  struct Case {
    const char* name;
    CapacityPattern pattern;
    ProbeStatus status;
    std::uint64_t io_errors;
    std::string past;  // what a good run past the real capacity shows
  };
  for (const Case& c :
       {Case{"wrap", CapacityPattern::Wrap, ProbeStatus::Finished, 0, "aliased"},
        Case{"drop", CapacityPattern::Drop, ProbeStatus::Finished, 0, "lost"},
        Case{"failing in place", CapacityPattern::Drop, ProbeStatus::Finished, 3, "good"},
        Case{"interrupted", CapacityPattern::Wrap, ProbeStatus::Interrupted, 0, "unproven"}}) {
    SCOPED_TRACE(c.name);
    const std::string svg = render_probe_plot(sampled(c.pattern, c.status, c.io_errors));
    const auto runs = drawn(svg);
    const std::map<std::uint64_t, std::string> expected{
        {0, "good"},         {1000, "aliased"},      {REAL_SECTORS - 4, "good"}, {REAL_SECTORS, c.past},
        {3'000'000, c.past}, {3'500'000, "aliased"}, {4'000'000, "lost"}};
    ASSERT_EQ(runs.size(), c.past == "good" ? expected.size() - 1 : expected.size());
    for (const auto& [sector, kind] : expected) {
      // A good run across the boundary is one run where good goes on past it.
      if (sector == REAL_SECTORS && c.past == "good") continue;
      ASSERT_TRUE(runs.contains(sector)) << sector;
      EXPECT_EQ(runs.at(sector).first, "sample " + kind) << sector;
      if (kind != "good") {
        EXPECT_NE(runs.at(sector).second, runs.at(0).second) << sector << " drawn green";
      }
    }
    for (const std::string kind : {"good", "aliased", "lost", "unproven"})
      EXPECT_EQ(svg.find("id=\"legend-" + kind + "\"") != std::string::npos,
                kind != "unproven" || c.past == "unproven")
          << kind;
  }
}

}  // namespace
}  // namespace capsleuth
