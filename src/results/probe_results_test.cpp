#include "results/probe_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace capsleuth
