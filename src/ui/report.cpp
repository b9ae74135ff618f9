#include "ui/report.h"

#include <string>
#include <string_view>

#include "core/block.h"
#include "core/fraud.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/count.h"
#include "ui/message.h"
#include "ui/style.h"

namespace capsleuth {

namespace {

constexpr std::size_t SEPARATOR_WIDTH = 70;

// A body line: three blanks, then the mark, then the rest of the line.
void item(const OutputStyle& style, Mark mark, std::string_view rest) {
  say(style, {.lead = "   ", .mark = mark}, "{}", rest);
}

// A section heading: the title alone, or the bold title and its tag's icon.
void heading(const OutputStyle& style, std::string_view title, Tag icon) {
  say(style, {.lead = "\n", .label = title, .look = BOLD, .after = icon}, "\n");
}

void print_statistics(const VerifyStats& stats, const OutputStyle& style) {
  heading(style, "STATISTICS:", Tag::Figures);
  item(style, {Tag::Arrow, GREEN}, fmt(" Blocks written: {}\n", format_count(stats.total_blocks)));
  item(style, {Tag::Arrow, GREEN}, fmt(" Unique blocks found: {}\n", format_count(stats.unique_blocks)));
  item(style, {Tag::Arrow, YELLOW}, fmt(" Duplicate blocks: {}\n", format_count(stats.duplicate_blocks)));
  item(style, {Tag::Arrow, CYAN}, fmt(" Survival rate: {:.4f}%\n", stats.survival_rate));
}

void print_capacities(const VerifyStats& stats, const OutputStyle& style) {
  const double total_written_gb = blocks_to_gb(stats.total_blocks);
  const double unique_capacity_gb = blocks_to_gb(stats.unique_blocks);
  heading(style, "CAPACITIES:", Tag::Drive);
  item(style, {Tag::Arrow, BLUE}, fmt(" Total written: {:.2f} GB\n", total_written_gb));
  item(style, {Tag::Arrow, BLUE}, fmt(" Unique capacity: {:.2f} GB\n", unique_capacity_gb));
  if (!stats.estimated_real_capacity) return;
  const double estimated_real_gb = bytes_to_gb(*stats.estimated_real_capacity);
  // The claim is the drive's own size where it is known, else what was written.
  const double claimed_gb = stats.claimed_bytes ? bytes_to_gb(*stats.claimed_bytes) : total_written_gb;
  const double fraud_percentage = (1.0 - estimated_real_gb / claimed_gb) * 100.0;
  item(style, {Tag::Arrow, MAGENTA}, fmt(" Estimated real capacity: {:.2f} GB\n", estimated_real_gb));
  item(style, {Tag::Arrow, MAGENTA},
       fmt(" Advertised vs Real: {:.1f} GB vs {:.1f} GB\n", claimed_gb, estimated_real_gb));
  item(style, {Tag::Arrow, RED}, fmt(" Fraud percentage: {:.1f}%\n", fraud_percentage));
}

// One class of blocks: its count and size, left out when there is none.
void integrity_line(const OutputStyle& style, Tag tag, std::string_view label, std::uint64_t blocks) {
  if (blocks == 0) return;
  const double mb = bytes_to_mib(static_cast<double>(blocks) * BLOCK_SIZE);
  item(style, tag, fmt(" {}: {} blocks ({:.1f} MiB)\n", label, blocks, mb));
}

// What happened to the data, class by class (verifiable files only).
void print_integrity(const VerifyStats& stats, const OutputStyle& style) {
  const IntegrityCounts& c = stats.integrity;
  heading(style, "DATA INTEGRITY:", Tag::Integrity);
  integrity_line(style, Tag::Intact, "Intact", c.intact);
  integrity_line(style, Tag::Copy, "Copies of other blocks", c.copies);
  integrity_line(style, Tag::Corrupted, "Corrupted", c.corrupted - c.slightly_changed);
  integrity_line(style, Tag::Changed, "Slightly changed (fewer than 8 bits)", c.slightly_changed);
  integrity_line(style, Tag::Blank, "Blank (never written)", c.blank);
  integrity_line(style, Tag::Foreign, "Foreign (not written by this run)", c.foreign);
  integrity_line(style, Tag::Lost, "Unreadable", c.unreadable);
  integrity_line(style, Tag::Lost, "Not written, refused by the drive", c.refused);
  if (c.unwritten > 0)
    item(style, Tag::Unwritten,
         fmt(" Not written, loss already proven: {:.2f} GB\n", blocks_to_gb(c.unwritten)));
  if (c.first_damaged_at) {
    item(style, {Tag::Arrow, RED},
         fmt(" First damaged block at: {:.2f} GB\n", blocks_to_gb(*c.first_damaged_at)));
  }
}

// The first line of the level section: the mark and the title, each painted.
void verdict(const OutputStyle& style, Mark mark, std::string_view title, Look title_look) {
  say(style, {.lead = "   ", .mark = mark, .label = title, .look = title_look}, "\n");
}

// "LEVEL - what it means", the level named as everywhere else.
std::string titled(FraudLevel level, std::string_view meaning) {
  return std::string(level_name(level)) + " - " + std::string(meaning);
}

// The survival the level grades: intact blocks among all the run should have
// written, those the drive refused or a proven loss left unwritten included.
double graded_survival(const VerifyStats& stats) {
  return planned_survival(stats.unique_blocks,
                          stats.total_blocks + stats.integrity.refused + stats.integrity.unwritten);
}

// "Only 25.0% of blocks survived", or, when the drive did not take all it
// should have, the same of those and of the blocks written.
std::string survival_text(const VerifyStats& stats) {
  const double graded = graded_survival(stats);
  if (stats.integrity.refused + stats.integrity.unwritten == 0) return fmt("{:.1f}% of blocks", graded);
  return fmt("{:.1f}% of the blocks it should hold ({:.1f}% of those written)", graded, stats.survival_rate);
}

void print_level(const VerifyStats& stats, const OutputStyle& style) {
  // A warning sign over a clean verdict would say the opposite of the verdict.
  heading(style, "FRAUD LEVEL:", stats.fraud_level == FraudLevel::Genuine ? Tag::Ok : Tag::Warn);
  switch (stats.fraud_level) {
    case FraudLevel::Genuine:
      verdict(style, Tag::Ok, titled(FraudLevel::Genuine, "Storage device appears authentic"), BOLD | GREEN);
      item(style, Tag::Ok, " All blocks are unique, no duplication detected.\n");
      if (stats.untested_of) {
        const double tested = blocks_to_gb(stats.total_blocks);
        const double whole = bytes_to_gb(*stats.untested_of);
        item(style, Tag::Warn,
             fmt(" GENUINE for the {:.2f} GB tested ({:.2f} GB of the drive's {:.2f} GB not tested)\n",
                 tested, std::max(whole - tested, 0.0), whole));
      }
      break;
    case FraudLevel::Suspicious:
      verdict(style, Tag::Warn, titled(FraudLevel::Suspicious, "Minor issues detected"), YELLOW);
      if (stats.verifiable) {
        item(style, Tag::Question, " Some blocks came back damaged or missing: this drive loses data.\n");
      } else {
        item(style, Tag::Question, " Some duplications found, could be cache issues or minor defects.\n");
      }
      break;
    case FraudLevel::ModerateFraud: {
      if (stats.damaged_in_place) {
        verdict(style, Tag::Alert, titled(FraudLevel::ModerateFraud, "Drive damages data"), RED);
        item(style, Tag::Bang,
             fmt(" Survival rate {:.1f}% - the damage lies where the data was written: failing or faulty "
                 "flash, not missing capacity\n",
                 graded_survival(stats)));
        break;
      }
      // The claim over what the drive really holds, where both are known.
      const std::uint64_t real = stats.estimated_real_capacity.value_or(stats.unique_blocks * BLOCK_SIZE);
      const double shrink_factor = stats.claimed_bytes && real > 0
                                       ? static_cast<double>(*stats.claimed_bytes) / static_cast<double>(real)
                                       : 100.0 / graded_survival(stats);
      verdict(style, Tag::Alert, titled(FraudLevel::ModerateFraud, "Capacity likely exaggerated"), RED);
      item(style, Tag::Bang,
           fmt(" Survival rate {:.1f}% - Capacity may be {:.1f}x less than advertised\n",
               graded_survival(stats), shrink_factor));
      break;
    }
    case FraudLevel::SevereFraud:
      if (stats.damaged_in_place) {
        verdict(style, Tag::Fire, titled(FraudLevel::SevereFraud, "Most data came back damaged"), BOLD | RED);
        item(style, Tag::DoubleBang,
             fmt(" Only {} survived! The flash or its controller is failing.\n", survival_text(stats)));
        break;
      }
      verdict(style, Tag::Fire, titled(FraudLevel::SevereFraud, "Fake capacity detected"), BOLD | RED);
      item(style, Tag::DoubleBang, fmt(" Only {} survived!\n", survival_text(stats)));
      break;
    case FraudLevel::TotalFraud:
      if (stats.damaged_in_place) {
        verdict(style, {Tag::Skull, BOLD | RED}, titled(FraudLevel::TotalFraud, "No data kept intact!"),
                BOLD | RED);
        item(style, Tag::DoubleBang,
             " Almost no block came back as written: failing or faulty flash, or none at all.\n");
        break;
      }
      verdict(style, {Tag::Skull, BOLD | RED}, titled(FraudLevel::TotalFraud, "Completely fake USB drive!"),
              BOLD | RED);
      if (stats.integrity.copies > 0 || !stats.verifiable) {
        item(style, Tag::Loop, " Almost no unique blocks - Complete looping detected!\n");
      } else {
        item(style, Tag::DoubleBang, " Almost nothing written came back: the drive holds next to nothing.\n");
      }
      break;
  }
}

void print_type(const VerifyStats& stats, const OutputStyle& style) {
  heading(style, "FRAUD TYPE DETECTION:", Tag::Search);
  const std::optional<double> loop_gb =
      stats.first_duplicate_at ? std::optional(blocks_to_gb(*stats.first_duplicate_at)) : std::nullopt;
  switch (*stats.fraud_type) {
    case FraudType::Common32GB:
      verdict(style, Tag::TypeFound, type_name(FraudType::Common32GB), BOLD | MAGENTA);
      item(style, {Tag::Arrow, MAGENTA}, " Typical pattern: 32GB real capacity sold as larger size\n");
      if (loop_gb) item(style, {Tag::Loop, CYAN}, fmt(" Loop detected at: {:.2f} GB\n", *loop_gb));
      break;
    case FraudType::Common64GB:
    case FraudType::Common128GB: {
      const FraudType type = *stats.fraud_type;
      verdict(style, Tag::TypeFound, type_name(type), MAGENTA);
      item(style, {Tag::Arrow, MAGENTA},
           fmt(" Typical pattern: {} real capacity\n", type == FraudType::Common64GB ? "64GB" : "128GB"));
      break;
    }
    case FraudType::CustomLoop: {
      verdict(style, Tag::TypeFound, type_name(FraudType::CustomLoop), MAGENTA);
      // Copies that never repeat a number still show how much the loop holds.
      const std::optional<double> size = loop_gb ? loop_gb
                                         : stats.estimated_real_capacity
                                             ? std::optional(bytes_to_gb(*stats.estimated_real_capacity))
                                             : std::nullopt;
      if (size) item(style, {Tag::Arrow, MAGENTA}, fmt(" Custom loop size: {:.2f} GB\n", *size));
      break;
    }
    case FraudType::RandomErrors:
      verdict(style, Tag::RandomType, type_name(FraudType::RandomErrors), YELLOW);
      item(style, {Tag::Arrow, YELLOW},
           " Duplications appear random, may indicate bad controller or defective media\n");
      break;
    case FraudType::UnknownPattern:
      verdict(style, Tag::Question, type_name(FraudType::UnknownPattern), YELLOW);
      item(style, {Tag::Arrow, YELLOW}, " Unusual duplication pattern detected\n");
      break;
    case FraudType::LostWrites:
      verdict(style, Tag::LostWritesType, type_name(FraudType::LostWrites), MAGENTA);
      item(style, {Tag::Arrow, MAGENTA}, " Data written past the real capacity vanished\n");
      if (stats.estimated_real_capacity) {
        const double real_gb = bytes_to_gb(*stats.estimated_real_capacity);
        item(style, {Tag::Arrow, MAGENTA}, fmt(" Real capacity: {:.2f} GB\n", real_gb));
      }
      break;
    case FraudType::FailingFlash:
      verdict(style, Tag::FailingFlashType, type_name(FraudType::FailingFlash), YELLOW);
      item(style, {Tag::Arrow, YELLOW},
           " Blocks damaged where they were written (unreadable, changed or never stored): the drive "
           "does not keep data, whatever its capacity\n");
      break;
  }
}

void print_recommendations(const VerifyStats& stats, const OutputStyle& style) {
  heading(style, "RECOMMENDATIONS:", Tag::Advice);
  switch (stats.fraud_level) {
    case FraudLevel::Genuine:
      item(style, Tag::ThumbsUp, " Storage device appears authentic and functional.\n");
      item(style, Tag::Ok, " Device can be trusted for data storage.\n");
      break;
    case FraudLevel::Suspicious:
      item(style, Tag::Watch, " Monitor the device, perform additional tests.\n");
      item(style, Tag::Tool, " Run extended diagnostics with tools like badblocks.\n");
      item(style, Tag::Warn, " Do not store critical data without further testing.\n");
      break;
    case FraudLevel::ModerateFraud:
      item(style, Tag::No, " DO NOT USE for important data!\n");
      item(style, {Tag::Arrow, RED}, " Return the product if possible.\n");
      if (!stats.damaged_in_place) {
        item(style, Tag::Drive, " Format and use only for non-critical temporary storage.\n");
      } else {
        item(style, {Tag::Tool, RED}, " Failing flash gets worse: copy off what it holds now.\n");
      }
      break;
    case FraudLevel::SevereFraud:
    case FraudLevel::TotalFraud:
      item(style, Tag::StopSign, " STOP USING IMMEDIATELY!\n");
      item(style, Tag::Trash, " Format and dispose of the device.\n");
      if (!stats.damaged_in_place) {
        item(style, Tag::Police, " Report the seller if recently purchased.\n");
      } else {
        item(style, {Tag::Arrow, RED}, " Claim a replacement if it is under warranty.\n");
      }
      item(style, Tag::Skull, " Data loss is guaranteed with this device.\n");
      break;
  }
}

}  // namespace

void print_report(VerifyStats stats, OutputStyle style) {
  // The styled form always draws "─"; the ASCII form follows --ascii-only.
  const std::string separator =
      ruler(OutputStyle{.styled = false, .ascii_only = !style.styled && style.ascii_only}, SEPARATOR_WIDTH);
  say(style, {.lead = "\n", .label = separator, .look = CYAN}, "\n");
  say(style, {.label = "  FRAUD ANALYSIS REPORT", .look = BOLD | WHITE}, "\n");
  say(style, {.label = separator, .look = CYAN}, "\n");

  print_statistics(stats, style);
  print_capacities(stats, style);
  if (stats.verifiable) print_integrity(stats, style);
  print_level(stats, style);
  if (stats.fraud_type) print_type(stats, style);
  print_recommendations(stats, style);

  say(style, {.lead = "\n", .label = separator, .look = CYAN}, "\n");
}

}  // namespace capsleuth
