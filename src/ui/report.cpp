/*
 * Turns the finished statistics of a run into the printed report: figures, capacities, damage by
 * class, fraud level, fraud type and advice. print_report fixes the order of the sections and
 * decides which optional ones appear, while each section picks its wording from the same
 * VerifyStats. Two flags steer much of that wording: damaged_in_place moves the blame from missing
 * capacity to bad flash, and verifiable tells whether blocks could be classed beyond unique and
 * duplicate. Nothing is graded here; fraud_level and fraud_type arrive already decided.
 */
#include "ui/report.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/block.h"
#include "core/fraud.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/count.h"
#include "ui/message.h"
#include "ui/report_parts.h"
#include "ui/style.h"

namespace capsleuth {

namespace {

// The survival the level grades, and the only one the report shows: intact
// blocks among all the run should have written, those the drive refused or
// a proven loss left unwritten included.
double graded_survival(const VerifyStats& stats) {
  // With 60 blocks written, 30 refused and 10 left unwritten the base is 100, not 60, so a run
  // that stopped early cannot look better than it was.
  return planned_survival(stats.unique_blocks,
                          stats.total_blocks + stats.integrity.refused + stats.integrity.unwritten);
}

void print_statistics(const VerifyStats& stats, const OutputStyle& style) {
  report_heading(style, "STATISTICS:", Tag::Figures);
  report_item(style, {Tag::Arrow, GREEN}, fmt(" Blocks written: {}\n", format_count(stats.total_blocks)));
  report_item(style, {Tag::Arrow, GREEN},
              fmt(" Unique blocks found: {}\n", format_count(stats.unique_blocks)));
  report_item(style, {Tag::Arrow, YELLOW},
              fmt(" Duplicate blocks: {}\n", format_count(stats.duplicate_blocks)));
  // Can be lower than unique over written blocks as printed above, because its base also holds the
  // blocks that were never stored.
  report_item(style, {Tag::Arrow, CYAN}, fmt(" Survival rate: {:.4f}%\n", graded_survival(stats)));
}

void print_capacities(const VerifyStats& stats, const OutputStyle& style) {
  const double total_written_gb = blocks_to_gb(stats.total_blocks);
  const double unique_capacity_gb = blocks_to_gb(stats.unique_blocks);
  report_heading(style, "CAPACITIES:", Tag::Drive);
  report_item(style, {Tag::Arrow, BLUE}, fmt(" Total written: {:.2f} GB\n", total_written_gb));
  report_item(style, {Tag::Arrow, BLUE}, fmt(" Unique capacity: {:.2f} GB\n", unique_capacity_gb));
  // Without an estimate there is nothing to compare the claim with, so the section ends after the
  // two measured sizes. The dereference below relies on this return.
  if (!stats.estimated_real_capacity) return;
  const double estimated_real_gb = bytes_to_gb(*stats.estimated_real_capacity);
  // The claim is the drive's own size where it is known, else what was written.
  const double claimed_gb = stats.claimed_bytes ? bytes_to_gb(*stats.claimed_bytes) : total_written_gb;
  // The share of the claim that is missing: 16 GB real out of 64 GB claimed gives (1 - 0.25) * 100
  // = 75.0%.
  const double fraud_percentage = (1.0 - estimated_real_gb / claimed_gb) * 100.0;
  report_item(style, {Tag::Arrow, MAGENTA}, fmt(" Estimated real capacity: {:.2f} GB\n", estimated_real_gb));
  report_item(style, {Tag::Arrow, MAGENTA},
              fmt(" Advertised vs Real: {:.1f} GB vs {:.1f} GB\n", claimed_gb, estimated_real_gb));
  report_item(style, {Tag::Arrow, RED}, fmt(" Fraud percentage: {:.1f}%\n", fraud_percentage));
}

// One class of blocks: its count and size, left out when there is none.
void integrity_line(const OutputStyle& style, Tag tag, std::string_view label, std::uint64_t blocks) {
  if (blocks == 0) return;
  // The count becomes a double before the multiplication, so a large number of blocks cannot
  // overflow an integer. 16 blocks print as 1.0 MiB.
  const double mb = bytes_to_mib(static_cast<double>(blocks) * BLOCK_SIZE);
  report_item(style, tag, fmt(" {}: {} blocks ({:.1f} MiB)\n", label, blocks, mb));
}

// What happened to the data, class by class (verifiable files only).
void print_integrity(const VerifyStats& stats, const OutputStyle& style) {
  const IntegrityCounts& c = stats.integrity;
  report_heading(style, "DATA INTEGRITY:", Tag::Integrity);
  integrity_line(style, Tag::Intact, "Intact", c.intact);
  integrity_line(style, Tag::Copy, "Copies of other blocks", c.copies);
  // Slightly changed blocks are a part of the corrupted ones and get their own line, so they are
  // taken out here: 10 corrupted with 3 slightly changed print as 7 and 3. The result goes on as
  // an unsigned count, so slightly_changed must never exceed corrupted.
  integrity_line(style, Tag::Corrupted, "Corrupted", c.corrupted - c.slightly_changed);
  integrity_line(style, Tag::Changed, "Slightly changed (fewer than 8 bits)", c.slightly_changed);
  integrity_line(style, Tag::Blank, "Blank (never written)", c.blank);
  integrity_line(style, Tag::Foreign, "Foreign (not written by this run)", c.foreign);
  integrity_line(style, Tag::Lost, "Unreadable", c.unreadable);
  integrity_line(style, Tag::Lost, "Not written, refused by the drive", c.refused);
  // Shown as a size alone, unlike the classes above, and left out at zero in the same way.
  if (c.unwritten > 0)
    report_item(style, Tag::Unwritten,
                fmt(" Not written, loss already proven: {:.2f} GB\n", blocks_to_gb(c.unwritten)));
  // Holds a block number; converted as if it were a count, it gives the distance from the start of
  // the data. Block 0 is a valid place, so the test is for presence, not for zero.
  if (c.first_damaged_at) {
    report_item(style, {Tag::Arrow, RED},
                fmt(" First damaged block at: {:.2f} GB\n", blocks_to_gb(*c.first_damaged_at)));
  }
}

// "Only 25.0% of blocks survived", or, when the drive did not take all it
// should have, of the blocks it should hold.
std::string survival_text(const VerifyStats& stats) {
  const double graded = graded_survival(stats);
  // Tests the block counts rather than the percentage, so the wording changes as soon as a single
  // block was refused or left unwritten.
  if (stats.integrity.refused + stats.integrity.unwritten == 0) return fmt("{:.1f}% of blocks", graded);
  return fmt("{:.1f}% of the blocks it should hold", graded);
}

// Prints the verdict for the level with a line or more explaining it. In the three fraud levels
// damaged_in_place is tested first and leaves the switch early, so a drive with failing flash is
// never told that its capacity is fake.
void print_level(const VerifyStats& stats, const OutputStyle& style) {
  // A warning sign over a clean verdict would say the opposite of the verdict.
  report_heading(style, "FRAUD LEVEL:", stats.fraud_level == FraudLevel::Genuine ? Tag::Ok : Tag::Warn);
  switch (stats.fraud_level) {
    case FraudLevel::Genuine:
      report_verdict(style, Tag::Ok, titled(FraudLevel::Genuine, "Storage device appears authentic"),
                     BOLD | GREEN);
      report_item(style, Tag::Ok, " All blocks are unique, no duplication detected.\n");
      // Limits the verdict to the part that was tested: 16 GB out of a 64 GB drive leaves 48 GB
      // open. The clamp keeps that remainder from going negative when the blocks written add up to
      // more than the drive's size.
      if (stats.untested_of) {
        const double tested = blocks_to_gb(stats.total_blocks);
        const double whole = bytes_to_gb(*stats.untested_of);
        report_item(style, Tag::Warn,
                    fmt(" GENUINE for the {:.2f} GB tested ({:.2f} GB of the drive's {:.2f} GB not tested)\n",
                        tested, std::max(whole - tested, 0.0), whole));
      }
      break;
    case FraudLevel::Suspicious:
      report_verdict(style, Tag::Warn, titled(FraudLevel::Suspicious, "Minor issues detected"), YELLOW);
      // Verifiable data shows damage and loss directly; otherwise duplicates are the only
      // evidence, and the text claims no more than that.
      if (stats.verifiable) {
        report_item(style, Tag::Question,
                    " Some blocks came back damaged or missing: this drive loses data.\n");
      } else {
        report_item(style, Tag::Question,
                    " Some duplications found, could be cache issues or minor defects.\n");
      }
      break;
    case FraudLevel::ModerateFraud: {
      // The break inside this block leaves the switch, so the capacity estimate below is not
      // reached for damage in place.
      if (stats.damaged_in_place) {
        report_verdict(style, Tag::Alert, titled(FraudLevel::ModerateFraud, "Drive damages data"), RED);
        report_item(
            style, Tag::Bang,
            fmt(" Survival rate {:.1f}% - the damage lies where the data was written: failing or faulty "
                "flash, not missing capacity\n",
                graded_survival(stats)));
        break;
      }
      // The claim over what the drive really holds, where both are known.
      const std::uint64_t real = stats.estimated_real_capacity.value_or(stats.unique_blocks * BLOCK_SIZE);
      // 128 GB claimed over 32 GB real gives 4.0x. Without a known claim, or with nothing real to
      // divide by, the survival rate is used instead: 50% gives 2.0x.
      const double shrink_factor = stats.claimed_bytes && real > 0
                                       ? static_cast<double>(*stats.claimed_bytes) / static_cast<double>(real)
                                       : 100.0 / graded_survival(stats);
      report_verdict(style, Tag::Alert, titled(FraudLevel::ModerateFraud, "Capacity likely exaggerated"),
                     RED);
      report_item(style, Tag::Bang,
                  fmt(" Survival rate {:.1f}% - Capacity may be {:.1f}x less than advertised\n",
                      graded_survival(stats), shrink_factor));
      break;
    }
    case FraudLevel::SevereFraud:
      // The same survival figure in both branches, but here the cause named is the flash or its
      // controller, not a false size.
      if (stats.damaged_in_place) {
        report_verdict(style, Tag::Fire, titled(FraudLevel::SevereFraud, "Most data came back damaged"),
                       BOLD | RED);
        report_item(
            style, Tag::DoubleBang,
            fmt(" Only {} survived! The flash or its controller is failing.\n", survival_text(stats)));
        break;
      }
      report_verdict(style, Tag::Fire, titled(FraudLevel::SevereFraud, "Fake capacity detected"), BOLD | RED);
      report_item(style, Tag::DoubleBang, fmt(" Only {} survived!\n", survival_text(stats)));
      break;
    case FraudLevel::TotalFraud:
      if (stats.damaged_in_place) {
        report_verdict(style, {Tag::Skull, BOLD | RED},
                       titled(FraudLevel::TotalFraud, "No data kept intact!"), BOLD | RED);
        report_item(style, Tag::DoubleBang,
                    " Almost no block came back as written: failing or faulty flash, or none at all.\n");
        break;
      }
      report_verdict(style, {Tag::Skull, BOLD | RED},
                     titled(FraudLevel::TotalFraud, "Completely fake USB drive!"), BOLD | RED);
      // Looping needs evidence of copies. When blocks could not be classed, the lack of unique
      // ones is itself that evidence; when they could and no copy was found, the data vanished
      // instead.
      if (stats.integrity.copies > 0 || !stats.verifiable) {
        report_item(style, Tag::Loop, " Almost no unique blocks - Complete looping detected!\n");
      } else {
        report_item(style, Tag::DoubleBang,
                    " Almost nothing written came back: the drive holds next to nothing.\n");
      }
      break;
  }
  // Placed after the switch so that a failed write is reported whatever the level. The value is a
  // byte offset, not a block number.
  if (stats.failed_write_at)
    report_item(style, Tag::Lost,
                fmt(" The drive failed a write at {:.1f} MiB\n",
                    bytes_to_mib(static_cast<double>(*stats.failed_write_at))));
  // Explains a test that covered less than planned, so that the missing part is not taken for a
  // fault of the drive.
  if (stats.taken_by_others)
    report_item(
        style, Tag::Warn,
        fmt(" The test was shortened: other programs took {:.2f} GB of this drive's space while it ran\n",
            bytes_to_gb(static_cast<double>(*stats.taken_by_others))));
}

// Needs fraud_type to be set, since it is dereferenced without a test; print_report calls it only
// then.
void print_type(const VerifyStats& stats, const OutputStyle& style) {
  report_heading(style, "FRAUD TYPE DETECTION:", Tag::Search);
  // The first duplicate marks where the drive began to repeat itself, so its block number
  // converted to GB gives the size of the loop. Empty when no duplicate position is known.
  const std::optional<double> loop_gb =
      stats.first_duplicate_at ? std::optional(blocks_to_gb(*stats.first_duplicate_at)) : std::nullopt;
  // There is no default case: a type added to the enum but not here would print the heading and
  // nothing under it.
  switch (*stats.fraud_type) {
    case FraudType::Common32GB:
      report_verdict(style, Tag::TypeFound, type_name(FraudType::Common32GB), BOLD | MAGENTA);
      report_item(style, {Tag::Arrow, MAGENTA}, " Typical pattern: 32GB real capacity sold as larger size\n");
      if (loop_gb) report_item(style, {Tag::Loop, CYAN}, fmt(" Loop detected at: {:.2f} GB\n", *loop_gb));
      break;
    case FraudType::Common64GB:
    case FraudType::Common128GB: {
      // Both sizes share this branch, so the type is read again to choose the name and the figure.
      const FraudType type = *stats.fraud_type;
      report_verdict(style, Tag::TypeFound, type_name(type), MAGENTA);
      report_item(
          style, {Tag::Arrow, MAGENTA},
          fmt(" Typical pattern: {} real capacity\n", type == FraudType::Common64GB ? "64GB" : "128GB"));
      break;
    }
    case FraudType::CustomLoop: {
      report_verdict(style, Tag::TypeFound, type_name(FraudType::CustomLoop), MAGENTA);
      // Copies that never repeat a number still show how much the loop holds.
      const std::optional<double> size = loop_gb ? loop_gb
                                         : stats.estimated_real_capacity
                                             ? std::optional(bytes_to_gb(*stats.estimated_real_capacity))
                                             : std::nullopt;
      // Left out when neither a first duplicate nor an estimate is known; the type's name then
      // stands alone.
      if (size) report_item(style, {Tag::Arrow, MAGENTA}, fmt(" Custom loop size: {:.2f} GB\n", *size));
      break;
    }
    case FraudType::RandomErrors:
      report_verdict(style, Tag::RandomType, type_name(FraudType::RandomErrors), YELLOW);
      report_item(style, {Tag::Arrow, YELLOW},
                  " Duplications appear random, may indicate bad controller or defective media\n");
      break;
    case FraudType::UnknownPattern:
      report_verdict(style, Tag::Question, type_name(FraudType::UnknownPattern), YELLOW);
      report_item(style, {Tag::Arrow, YELLOW}, " Unusual duplication pattern detected\n");
      break;
    case FraudType::LostWrites:
      report_verdict(style, Tag::LostWritesType, type_name(FraudType::LostWrites), MAGENTA);
      report_item(style, {Tag::Arrow, MAGENTA}, " Data written past the real capacity vanished\n");
      // The type can be known without an estimate, so the figure is optional here too.
      if (stats.estimated_real_capacity) {
        const double real_gb = bytes_to_gb(*stats.estimated_real_capacity);
        report_item(style, {Tag::Arrow, MAGENTA}, fmt(" Real capacity: {:.2f} GB\n", real_gb));
      }
      break;
    // No capacity is printed for this type, because the blocks were lost where they were written
    // and the drive's size explains nothing.
    case FraudType::FailingFlash:
      report_verdict(style, Tag::FailingFlashType, type_name(FraudType::FailingFlash), YELLOW);
      report_item(style, {Tag::Arrow, YELLOW},
                  " Blocks damaged where they were written (unreadable, changed or never stored): the drive "
                  "does not keep data, whatever its capacity\n");
      break;
  }
}

// A word of a command line as a shell reads it: as it is when it holds no
// character a shell treats specially, else in single quotes; escaped for the terminal.
std::string shell_word(std::string_view word) {
  constexpr std::string_view PLAIN = "/._-+:@,=%";
  // An empty word must be quoted as well, or it would vanish from the command. The cast is needed
  // because isalnum is undefined for negative char values, which the bytes of non-ASCII names can
  // be.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || PLAIN.find(c) != std::string_view::npos;
  });
  if (plain) return printable(word);
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return printable(quoted + "'");
}

// A capacity fraud found through the drive's file system, on a disk of its
// own: the probe of that disk finds the exact real capacity, and --fix makes
// what is real usable. Printed instead of the advice to format the drive.
void print_next_steps(const VerifyStats& stats, const OutputStyle& style) {
  const std::string disk = shell_word(stats.disk);
  // A mounted drive has to be released before the whole disk is probed, so the command starts with
  // umount: for /dev/sdb on /media/usb it reads "umount /media/usb, then sudo capsleuth /dev/sdb".
  // Without a mount point that part is empty.
  const std::string unmount =
      stats.mount_point.empty() ? std::string() : fmt("umount {}, then ", shell_word(stats.mount_point));
  report_item(style, {Tag::Search, CYAN},
              fmt(" The exact real capacity, in minutes: {}sudo capsleuth {}\n", unmount, disk));
  report_item(style, {Tag::Drive, CYAN},
              fmt(" To use what is real: sudo capsleuth --fix {} (it erases the drive)\n", disk));
}

void print_recommendations(const VerifyStats& stats, const OutputStyle& style) {
  // Probing for the real capacity helps only when the fault is a false size and the disk is known.
  // Damage in place rules it out, as no smaller size would make such a drive reliable.
  const bool next_steps = !stats.disk.empty() && !stats.damaged_in_place;
  report_heading(style, "RECOMMENDATIONS:", Tag::Advice);
  switch (stats.fraud_level) {
    case FraudLevel::Genuine:
      report_item(style, Tag::ThumbsUp, " Storage device appears authentic and functional.\n");
      report_item(style, Tag::Ok, " Device can be trusted for data storage.\n");
      break;
    case FraudLevel::Suspicious:
      report_item(style, Tag::Watch, " Monitor the device, perform additional tests.\n");
      report_item(style, Tag::Tool, " Run extended diagnostics with tools like badblocks.\n");
      report_item(style, Tag::Warn, " Do not store critical data without further testing.\n");
      break;
    case FraudLevel::ModerateFraud:
      report_item(style, Tag::No, " DO NOT USE for important data!\n");
      report_item(style, {Tag::Arrow, RED}, " Return the product if possible.\n");
      // Three outcomes: the disk is known, so show the commands; the size is false but the disk
      // unknown, so advise light use; the flash is failing, so urge copying the data off first.
      if (next_steps) {
        print_next_steps(stats, style);
      } else if (!stats.damaged_in_place) {
        report_item(style, Tag::Drive, " Format and use only for non-critical temporary storage.\n");
      } else {
        report_item(style, {Tag::Tool, RED}, " Failing flash gets worse: copy off what it holds now.\n");
      }
      break;
    case FraudLevel::SevereFraud:
    case FraudLevel::TotalFraud:
      report_item(style, Tag::StopSign, " STOP USING IMMEDIATELY!\n");
      // The commands replace the advice to throw the drive away, since its real part may still be
      // usable. Damage in place ends up in the other branch, because next_steps is then false.
      if (next_steps) {
        print_next_steps(stats, style);
      } else {
        report_item(style, Tag::Trash, " Format and dispose of the device.\n");
      }
      // A false size points to the seller, failing flash to the warranty.
      if (!stats.damaged_in_place) {
        report_item(style, Tag::Police, " Report the seller if recently purchased.\n");
      } else {
        report_item(style, {Tag::Arrow, RED}, " Claim a replacement if it is under warranty.\n");
      }
      report_item(style, Tag::Skull, " Data loss is guaranteed with this device.\n");
      break;
  }
}

}  // namespace

void print_report(VerifyStats stats, OutputStyle style) {
  report_banner(style);
  print_statistics(stats, style);
  print_capacities(stats, style);
  // A drive that kept every block has nothing to add here: the statistics say it.
  const IntegrityCounts& c = stats.integrity;
  // Refused and unwritten blocks are tested on their own: a drive may return everything it
  // accepted and still have turned some blocks away, and the section must then appear.
  const bool all_intact = c.damaged() == 0 && c.refused == 0 && c.unwritten == 0 && !c.first_damaged_at;
  // Without verifiable data the blocks have no classes, so the section is skipped rather than
  // printed without meaning.
  if (stats.verifiable && !all_intact) print_integrity(stats, style);
  print_level(stats, style);
  if (stats.fraud_type) print_type(stats, style);
  print_recommendations(stats, style);
  report_end(style);
}

}  // namespace capsleuth
