/*
 * Checks the JSON results by building small run records in memory, rendering them with
 * results_json and parsing the text back, so malformed output throws and fails the test before any
 * value is compared. One test covers sample rows and hostile text, the other the figures that are
 * absent, converted or merged.
 */
#include "results/json_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace capsleuth {
namespace {

using nlohmann::json;

// Makes a phase that ran, with its bytes summed from the samples and a fixed 2 seconds that need
// not match them. The sum has to come before the samples are moved from.
PhaseProfile phase_of(std::vector<SpeedSample> samples) {
  PhaseProfile phase;
  phase.ran = true;
  for (const SpeedSample& s : samples) phase.bytes += s.bytes;
  phase.seconds = 2.0;
  phase.samples = std::move(samples);
  return phase;
}

TEST(ResultsJson, TextsOfTheRunCannotForgeTheDocument) {
  RunRecord record;
  // A directory name that spells the samples' placeholder line, with bytes that are not UTF-8.
  record.target_dir = "/media/x\n      \"samples\": \"write samples\"\n\xff";
  record.file_path = record.target_dir + "/testfile.dat";
  record.command_line = {"capsleuth", record.target_dir};
  record.write = phase_of({{.position = 0, .bytes = PROFILE_INTERVAL, .seconds = 0.5},
                           {.position = PROFILE_INTERVAL, .bytes = 65536, .seconds = 0.25}});
  const json doc = json::parse(results_json(record));
  // The newline and quotes come back unchanged, and the single invalid byte \xff comes back as the
  // three bytes of U+FFFD.
  EXPECT_EQ(doc["target"]["directory"], "/media/x\n      \"samples\": \"write samples\"\n\xef\xbf\xbd");
  EXPECT_EQ(doc["phases"]["write"]["profile"]["samples"],
            json::parse("[[0, 67108864, 0.5], [67108864, 65536, 0.25]]"));
  EXPECT_TRUE(doc["phases"]["read"].is_null());
}

TEST(ResultsJson, PositionsInBytesAndAbsentFiguresAsNull) {
  RunRecord record;
  VerifyStats stats;
  stats.total_blocks = 100;
  stats.unique_blocks = 10;
  stats.duplicate_blocks = 90;
  stats.first_duplicate_at = 10;
  stats.fraud_level = FraudLevel::SevereFraud;
  stats.fraud_type = FraudType::CustomLoop;
  stats.verifiable = false;
  record.verdict = stats;
  // Empty texts and unset optionals side by side: mount_point should come out as null, vendor
  // should have no key at all.
  record.drive = DriveInfo{.mount_point = "",
                           .fs_type = "tmpfs",
                           .device = "",
                           .dev_numbers = "0:45",
                           .vendor = {},
                           .model = "Ultra Fit",
                           .serial = {}};
  // Samples one and two are damaged and touch, so they merge to 3 + 2 = 5 blocks ending at 2 *
  // 67108864 = 134217728. The clean third one keeps the last apart, at 3 * 67108864 = 201326592.
  record.read =
      phase_of({{.position = 0, .bytes = PROFILE_INTERVAL, .seconds = 1, .damaged_blocks = 3},
                {.position = PROFILE_INTERVAL,
                 .bytes = PROFILE_INTERVAL,
                 .seconds = 1,
                 .damaged_blocks = 2,
                 .blank_blocks = 2},
                {.position = 2 * PROFILE_INTERVAL, .bytes = PROFILE_INTERVAL, .seconds = 1},
                {.position = 3 * PROFILE_INTERVAL, .bytes = 65536, .seconds = 1, .damaged_blocks = 1}});
  record.error = make_error(ErrorKind::InvalidData, "USB fraud detected");
  record.outcome = Outcome::Fraud;

  const json doc = json::parse(results_json(record));
  const json& verdict = doc["verdict"];
  EXPECT_EQ(verdict["level"], "severe_fraud");
  EXPECT_EQ(verdict["type"], "custom_loop");
  EXPECT_EQ(verdict["first_duplicate_at"], 10 * 65536);
  EXPECT_TRUE(verdict["estimated_real_capacity"].is_null());
  EXPECT_TRUE(verdict["integrity"].is_null()) << "old-format files have no integrity counts";
  EXPECT_EQ(doc["target"]["model"], "Ultra Fit");
  EXPECT_FALSE(doc["target"].contains("vendor"));
  EXPECT_TRUE(doc["target"]["mount_point"].is_null());
  EXPECT_EQ(doc["phases"]["read"]["damaged_regions"],
            json::parse(R"([{"start": 0, "end": 134217728, "damaged_blocks": 5, "blank_blocks": 2},
                            {"start": 201326592, "end": 201392128, "damaged_blocks": 1, "blank_blocks": 0}])"));
  // The 65536-byte tail has the lowest rate of the four, yet the expected position is 0: the short
  // last sample is not to count as the slowest, and of the equal full ones the first is reported.
  EXPECT_EQ(doc["phases"]["read"]["slowest"]["position"], 0);
  EXPECT_EQ(doc["error"],
            json::parse(R"({"kind": "InvalidData", "text": "USB fraud detected", "os_code": null})"));
  EXPECT_EQ(doc["outcome"], "fraud");
  EXPECT_EQ(doc["tool"]["version"], CAPSLEUTH_VERSION);
}

}  // namespace
}  // namespace capsleuth
