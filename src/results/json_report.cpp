/*
 * Turns the record of a run into the text of its JSON results. results_json builds one ordered
 * document, so keys print in the order they are written here, with small helpers supplying the
 * target, the phases and the verdict and giving null for many figures the run does not have. The
 * speed samples take a second step: phase_json leaves a placeholder string in the document, and
 * once dump() has laid out the text, results_json puts the rows from sample_rows in its place. The
 * two therefore have to agree on the placeholder and on the layout of its line.
 */
#include "results/json_report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/block.h"
#include "core/text.h"

namespace capsleuth {

namespace {

using nlohmann::ordered_json;

// UTC, to the millisecond: 2026-12-17T07:31:22.123Z.
std::string timestamp(std::chrono::system_clock::time_point when) {
  // Whole milliseconds since the epoch are split in two: 1123 gives second 1 for the calendar part
  // and a remainder of 123 for the fraction.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  // strftime returns the length without the terminator, 19 for a four-digit year, so the snprintf
  // below writes over the terminator and continues the same string.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// Keeps a key in the document when its figure is absent, with null as the value. Both branches are
// spelled as ordered_json because ?: needs one common type.
template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Positions are block indexes in the pass; the results give them in bytes.
ordered_json block_position(const std::optional<std::uint64_t>& block) {
  return block ? ordered_json(*block * BLOCK_SIZE) : ordered_json(nullptr);
}

// Without drive information, the target holds just the path and the directory, and the keys below
// are missing. With it, two conventions apply: an empty mount text becomes null, while an unset
// vendor, model or serial leaves its key out.
ordered_json drive_json(const RunRecord& record) {
  ordered_json target = {{"file_path", record.file_path}, {"directory", record.target_dir}};
  if (!record.drive) return target;
  const DriveInfo& drive = *record.drive;
  auto text_or_null = [](const std::string& text) {
    return text.empty() ? ordered_json(nullptr) : ordered_json(text);
  };
  target["mount_point"] = text_or_null(drive.mount_point);
  target["file_system"] = text_or_null(drive.fs_type);
  target["device"] = text_or_null(drive.device);
  target["device_numbers"] = text_or_null(drive.dev_numbers);
  target["disk"] = optional_value(drive.disk);
  if (drive.vendor) target["vendor"] = *drive.vendor;
  if (drive.model) target["model"] = *drive.model;
  if (drive.serial) target["serial"] = *drive.serial;
  return target;
}

// The stretches with damage, adjacent ones merged: where the lost data lies.
ordered_json damaged_regions(const PhaseProfile& read) {
  // Made an array up front, so a pass without damage gives [] and not null.
  ordered_json regions = ordered_json::array();
  for (const SpeedSample& sample : read.samples) {
    if (sample.damaged_blocks == 0) continue;
    const std::uint64_t end = sample.position + sample.bytes;
    // Joins a sample to the last region only if it starts exactly where that one ends, which
    // relies on samples coming in position order. A clean sample between two damaged ones was
    // skipped above, so its gap keeps them as separate regions.
    if (!regions.empty() && regions.back()["end"].get<std::uint64_t>() == sample.position) {
      ordered_json& last = regions.back();
      last["end"] = end;
      last["damaged_blocks"] = last["damaged_blocks"].get<std::uint64_t>() + sample.damaged_blocks;
      last["blank_blocks"] = last["blank_blocks"].get<std::uint64_t>() + sample.blank_blocks;
    } else {
      regions.push_back({{"start", sample.position},
                         {"end", end},
                         {"damaged_blocks", sample.damaged_blocks},
                         {"blank_blocks", sample.blank_blocks}});
    }
  }
  return regions;
}

// Seconds to the microsecond, rates to a thousandth: enough for any plot, and
// short (the nearest double to a decimal prints as that decimal).
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Sample rows are written one a line, not one number a line: a placeholder
// stands in the document until it is printed. It is found as a whole line,
// which no text of the run can forge (dump() escapes quotes and newlines).
std::string samples_placeholder(bool reads) { return reads ? "read samples" : "write samples"; }

// A row is positional: its numbers must keep the order of the "fields" list in phase_json, with
// two more for a read. `indent` is the indentation of the placeholder's line; rows go two spaces
// deeper and the closing bracket returns to it.
std::string sample_rows(const PhaseProfile& phase, bool reads, std::string_view indent) {
  std::string rows = "[";
  for (std::size_t i = 0; i < phase.samples.size(); ++i) {
    const SpeedSample& s = phase.samples[i];
    ordered_json row = {s.position, s.bytes, rounded(s.seconds, 1e6)};
    if (reads) {
      row.push_back(s.damaged_blocks);
      row.push_back(s.blank_blocks);
    }
    rows += (i == 0 ? "\n" : ",\n") + std::string(indent) + "  " + row.dump();
  }
  return rows + (phase.samples.empty() ? "]" : "\n" + std::string(indent) + "]");
}

ordered_json phase_json(const PhaseProfile& phase, bool reads) {
  // A phase that did not run is null as a whole, so no placeholder is printed for it and the
  // search in results_json finds nothing to replace.
  if (!phase.ran) return nullptr;
  // Plain strings in braces make a JSON array; nlohmann makes an object when every element is a
  // pair led by a string.
  ordered_json fields = {"position", "bytes", "seconds"};
  if (reads) {
    fields.push_back("damaged_blocks");
    fields.push_back("blank_blocks");
  }
  ordered_json json = {
      {"started", timestamp(phase.started)},
      {"ended", timestamp(phase.ended)},
      {"bytes", phase.bytes},
      {"seconds", rounded(phase.seconds, 1e6)},
      {"average_mib_per_s", rounded(average_mib_per_second(phase), 1e3)},
      {"profile",
       {{"interval_bytes", PROFILE_INTERVAL}, {"fields", fields}, {"samples", samples_placeholder(reads)}}},
  };
  if (const std::optional<SpeedSample> slowest = slowest_sample(phase)) {
    json["slowest"] = {{"position", slowest->position},
                       {"mib_per_s", rounded(slowest->mib_per_second(), 1e3)}};
  } else {
    json["slowest"] = nullptr;
  }
  if (reads) json["damaged_regions"] = damaged_regions(phase);
  return json;
}

ordered_json verdict_json(const VerifyStats& stats) {
  const IntegrityCounts& counts = stats.integrity;
  return {
      {"level", level_key(stats.fraud_level)},
      {"type", stats.fraud_type ? ordered_json(type_key(*stats.fraud_type)) : ordered_json(nullptr)},
      {"survival_rate", stats.survival_rate},
      {"estimated_real_capacity", optional_value(stats.estimated_real_capacity)},
      {"total_blocks", stats.total_blocks},
      {"unique_blocks", stats.unique_blocks},
      {"duplicate_blocks", stats.duplicate_blocks},
      {"first_duplicate_at", block_position(stats.first_duplicate_at)},
      {"claimed_capacity", optional_value(stats.claimed_bytes)},
      {"damaged_in_place", stats.damaged_in_place},
      {"verifiable", stats.verifiable},
      {"integrity", stats.verifiable
                        ? ordered_json{{"intact", counts.intact},
                                       {"copies", counts.copies},
                                       {"corrupted", counts.corrupted},
                                       {"slightly_changed", counts.slightly_changed},
                                       {"blank", counts.blank},
                                       {"foreign", counts.foreign},
                                       {"unreadable", counts.unreadable},
                                       {"refused", counts.refused},
                                       {"unwritten", counts.unwritten},
                                       {"first_damaged_at", block_position(counts.first_damaged_at)}}
                        : ordered_json(nullptr)},
      {"taken_by_others", optional_value(stats.taken_by_others)},
  };
}

}  // namespace

// These strings are what scripts compare against, so changing one changes the output format.
std::string_view level_key(FraudLevel level) {
  switch (level) {
    case FraudLevel::Genuine: return "genuine";
    case FraudLevel::Suspicious: return "suspicious";
    case FraudLevel::ModerateFraud: return "moderate_fraud";
    case FraudLevel::SevereFraud: return "severe_fraud";
    case FraudLevel::TotalFraud: return "total_fraud";
  }
  return "genuine";
}

std::string_view type_key(FraudType type) {
  switch (type) {
    case FraudType::Common32GB: return "loop_32gb";
    case FraudType::Common64GB: return "loop_64gb";
    case FraudType::Common128GB: return "loop_128gb";
    case FraudType::CustomLoop: return "custom_loop";
    case FraudType::RandomErrors: return "random_errors";
    case FraudType::UnknownPattern: return "unknown_pattern";
    case FraudType::LostWrites: return "lost_writes";
    case FraudType::FailingFlash: return "failing_flash";
  }
  return "unknown_pattern";
}

std::string results_json(const RunRecord& record) {
  ordered_json doc = {
      {"schema_version", RESULTS_SCHEMA_VERSION},
      {"tool", {{"name", "capsleuth"}, {"version", CAPSLEUTH_VERSION}}},
      {"command_line", record.command_line},
      {"mode", record.mode},
      {"target", drive_json(record)},
      {"requested_size", optional_value(record.requested_size)},
      {"free_space_at_start", optional_value(record.free_at_start)},
      {"phases", {{"write", phase_json(record.write, false)}, {"read", phase_json(record.read, true)}}},
      {"verdict", record.verdict ? verdict_json(*record.verdict) : ordered_json(nullptr)},
      {"error", record.error
                    ? ordered_json{{"kind", kind_name(record.error->kind)},
                                   {"text", record.error->text},
                                   {"os_code", record.error->os_code ? ordered_json(record.error->os_code)
                                                                     : ordered_json(nullptr)}}
                    : ordered_json(nullptr)},
      {"early_loss_at", optional_value(record.early_loss_at)},
      {"files_left", record.files_left},
      {"outcome", outcome_name(record.outcome)},
      {"exit_status", record.exit_status},
  };
  // Replacing invalid UTF-8 keeps dump() from throwing on a path's raw bytes.
  std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  for (const bool reads : {false, true}) {
    const std::string value = "\"" + samples_placeholder(reads) + "\"";
    // The match includes the newline, so "samples" has to stay the last key of its profile object:
    // a key after it would put a comma there and the placeholder would stay in the output.
    const std::string line = "\"samples\": " + value + "\n";
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      const std::size_t line_start = text.rfind('\n', at) + 1;
      // Accepts a match only if nothing but spaces precedes it on its line; otherwise the search
      // goes on from the next character.
      if (text.find_first_not_of(' ', line_start) != at) continue;
      // Points at the value's opening quote: for the write phase the line is 27 characters and the
      // value 15, so 27 - 1 - 15 = 11, just past the key, colon and space. The newline stays, and
      // the rows get the line's own indentation.
      text.replace(at + line.size() - 1 - value.size(), value.size(),
                   sample_rows(reads ? record.read : record.write, reads, std::string(at - line_start, ' ')));
      break;
    }
  }
  return text;
}

}  // namespace capsleuth
