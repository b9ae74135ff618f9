/*
 * Prints what a device probe does while it runs, and the fraud report once it is over. During the
 * run, ConsoleProbeEvents receives phases, byte counts and findings; it keeps the latest phase and
 * counts for one status line, and remembers which messages it has printed so that later rounds
 * don't repeat them. The report is a chain of section printers that share no state and read from
 * the same outcome, verdict and context. Two questions steer the capacity, level and
 * recommendation sections: whether a verdict was given, and whether the fault is failing flash,
 * where talk of missing capacity would mislead.
 */
#include "ui/probe_report.h"

#include <algorithm>
#include <vector>
#include <string_view>
#include <utility>

#include "core/fraud.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/count.h"
#include "ui/message.h"
#include "ui/report_parts.h"

namespace capsleuth {

namespace {

// "4.29 GB (4294967296 bytes, 8388608 sectors)"
std::string capacity_text(std::uint64_t bytes, std::uint32_t sector_size) {
  // A sector size of 0 gives 0 sectors rather than a division by zero.
  return fmt("{:.2f} GB ({} bytes, {} sectors)", bytes_to_gb(static_cast<double>(bytes)), bytes,
             sector_size ? bytes / sector_size : 0);
}

// The texts finish the sentence "those sectors ..." in print_type, so they start with a plural
// verb. None leaves the switch and shares the closing text with values outside the enum.
std::string_view lost_read_text(LostRead read) {
  switch (read) {
    case LostRead::Zeros: return "read back as zeros";
    case LostRead::Garbage: return "read back as garbage";
    case LostRead::Stale: return "read back what they held before";
    case LostRead::IoError: return "fail to read";
    case LostRead::None: break;
  }
  return "do not keep their data";
}

void print_device(const ProbeReportContext& context, const OutputStyle& style) {
  const BlockTarget& t = context.target;
  report_heading(style, "DEVICE:", Tag::DeviceHeading);
  report_item(style, {Tag::Arrow, CYAN}, fmt(" Device: {}\n", printable(t.path)));
  if (t.vendor) report_item(style, {Tag::Arrow, CYAN}, fmt(" Vendor: {}\n", printable(*t.vendor)));
  if (t.model) report_item(style, {Tag::Arrow, CYAN}, fmt(" Model: {}\n", printable(*t.model)));
  if (t.serial) report_item(style, {Tag::Arrow, CYAN}, fmt(" Serial: {}\n", printable(*t.serial)));
  if (t.usb_id) report_item(style, {Tag::Arrow, CYAN}, fmt(" USB id: {}\n", printable(*t.usb_id)));
  if (t.loop_backing)
    report_item(style, {Tag::Arrow, CYAN}, fmt(" Loop device over: {}\n", printable(*t.loop_backing)));
}

void print_statistics(const ProbeOutcome& o, const ProbeReportContext& context, const OutputStyle& style) {
  report_heading(style, "STATISTICS:", Tag::Figures);
  report_item(style, {Tag::Arrow, GREEN}, fmt(" Positions sampled: {}\n", format_count(o.positions_sampled)));
  report_item(
      style, {Tag::Arrow, GREEN},
      fmt(" Written: {:.1f} MiB, read: {:.1f} MiB\n", bytes_to_mib(static_cast<double>(o.bytes_written)),
          bytes_to_mib(static_cast<double>(o.bytes_read))));
  // Above zero the green arrow gives way to the Lost mark, so errors stand out; the line is
  // printed even at 0.
  report_item(style, o.io_errors ? Mark{Tag::Lost} : Mark{Tag::Arrow, GREEN},
              fmt(" I/O errors: {}\n", format_count(o.io_errors)));
  if (context.restore)
    report_item(style, {Tag::Arrow, CYAN},
                fmt(" Time taken: {:.1f} seconds (restore {:.1f} seconds)\n", context.elapsed.count(),
                    context.restore->count()));
  else
    report_item(style, {Tag::Arrow, CYAN}, fmt(" Time taken: {:.1f} seconds\n", context.elapsed.count()));
}

// The middle of this section takes one of four forms: failing flash with good sectors past the
// failures, a real capacity, a write-protected drive, or a probe that did not finish. The lines on
// caches and failing sectors can follow any of them.
void print_capacities(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  report_heading(style, "CAPACITIES:", Tag::Drive);
  report_item(style, {Tag::Arrow, BLUE},
              fmt(" Claimed capacity: {}\n", capacity_text(o.claimed_bytes, o.sector_size)));
  // Here real_sectors marks where failures begin, with good sectors beyond it, so it can't be
  // shown as a capacity. Failing flash with a Genuine pattern falls to the next branch and does
  // get its real capacity.
  if (v.given && v.type == FraudType::FailingFlash && o.pattern != CapacityPattern::Genuine) {
    report_item(
        style, Tag::Lost,
        fmt(" Failing sectors from sector {}, and good ones past them: the capacity is not where they "
            "are\n",
            o.real_sectors));
  } else if (v.given) {
    report_item(style, {Tag::Arrow, MAGENTA},
                fmt(" Real capacity: {}\n", capacity_text(o.real_bytes, o.sector_size)));
    // real_share is a percentage of the claim: 12.5 prints as 87.5% fraud.
    if (o.pattern != CapacityPattern::Genuine)
      report_item(style, {Tag::Arrow, RED}, fmt(" Fraud percentage: {:.1f}%\n", 100.0 - v.real_share));
    // Both passes must agree before the boundary counts as confirmed; one alone gives the warning.
    // A Genuine pattern has no boundary to confirm and prints neither line.
    const bool both = o.boundary_confirmed && o.second_pass_agrees;
    if (o.pattern != CapacityPattern::Genuine)
      report_item(style, both ? Tag::Ok : Tag::Warn,
                  both ? " Boundary confirmed by a dense pass and a second independent pass\n"
                       : " Boundary not confirmed by every pass: probe the drive again\n");
  } else if (o.status == ProbeStatus::WriteProtected) {
    // Told apart from an unfinished probe, whose "at least" would read as a measurement of a drive
    // that was not tested.
    report_item(style, {Tag::Locked, YELLOW},
                " Real capacity: not tested - the drive takes no writes, so none could be made\n");
  } else {
    report_item(style, {Tag::Warn, YELLOW},
                fmt(" Real capacity: at least {} (the probe did not finish)\n",
                    capacity_text(o.real_bytes, o.sector_size)));
  }
  if (o.cache_bytes)
    report_item(style, {Tag::Arrow, CYAN},
                fmt(" Drive cache pushed out: up to {:.1f} MiB\n",
                    bytes_to_mib(static_cast<double>(*o.cache_bytes))));
  // From 1 GiB up the bound is shown in GiB with one decimal, below that in whole MiB: 1536 MiB
  // reads 1.5 GiB, 512 MiB stays 512 MiB.
  if (o.exact && o.cache_bound_bytes > 0) {
    const double bound = static_cast<double>(o.cache_bound_bytes);
    report_item(style, {Tag::Arrow, CYAN},
                o.cache_bound_bytes >= GIB
                    ? fmt(" Proven against drive caches up to {:.1f} GiB\n", bound / static_cast<double>(GIB))
                    : fmt(" Proven against drive caches up to {:.0f} MiB\n", bytes_to_mib(bound)));
  }
  if (o.failing_sectors > 0) {
    // The first few of them, lowest first, for the user who wants to look.
    std::vector<std::uint64_t> where;
    // A run adds just its first sector, whatever its length, and only if that lies below the real
    // capacity: losses past it are missing capacity, not failures in place.
    for (const SampleRun& run : o.samples)
      if ((run.state == SampleState::Lost || run.state == SampleState::Unreadable) && run.first < o.real_sectors)
        where.push_back(run.first);
    // unique drops equal neighbours only, so duplicates must be sorted together first.
    std::ranges::sort(where);
    where.erase(std::ranges::unique(where).begin(), where.end());
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(where.size(), 5); ++i)
      first += fmt("{}{}", i == 0 ? "" : ", ", where[i]);
    // The count comes from the outcome and not from this list, so the two can differ. An empty
    // list drops the brackets; seven sectors show five and ", ...".
    report_item(style, {Tag::Warn, YELLOW},
                fmt(" Sampled sectors that failed in place, below the real capacity: {}{}\n", o.failing_sectors,
                    first.empty() ? "" : fmt(" (at sector {}{})", first, where.size() > 5 ? ", ..." : "")));
  }
}

// Settles the cases without a fraud level first, write protection and then any other missing
// verdict, so v.level is read only once v.given holds.
void print_level(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  if (o.status == ProbeStatus::WriteProtected) {
    report_heading(style, "FRAUD LEVEL:", Tag::Warn);
    report_verdict(style, {Tag::Locked, YELLOW}, "NO VERDICT - the drive is write-protected", YELLOW);
    report_item(style, {Tag::Arrow, YELLOW},
                " It refuses every write: its lock switch is on, or its flash has gone read-only (worn "
                "out). That says nothing about its capacity.\n");
    return;
  }
  if (!v.given) {
    report_heading(style, "FRAUD LEVEL:", Tag::Warn);
    const std::string_view why = o.status == ProbeStatus::DriveStopped  ? "the drive stopped answering"
                                 : o.status == ProbeStatus::Interrupted ? "the probe was interrupted"
                                                                        : "the boundary was not found";
    report_verdict(style, {Tag::Warn, YELLOW}, fmt("NO VERDICT - {}", why), YELLOW);
    return;
  }
  report_heading(style, "FRAUD LEVEL:", v.level == FraudLevel::Genuine ? Tag::Ok : Tag::Warn);
  // Failing flash at any level but Suspicious ends here, since the switch below words the fraud
  // levels as missing capacity. Suspicious goes on, as its case has a text of its own for failing
  // flash.
  if (v.type == FraudType::FailingFlash && v.level != FraudLevel::Suspicious) {
    report_verdict(style, {Tag::Alert, RED}, titled(v.level, "Drive damages data"), RED);
    report_item(style, {Tag::Bang, RED},
                " Sectors fail where the data is written: failing or faulty flash, not missing capacity\n");
    return;
  }
  switch (v.level) {
    case FraudLevel::Genuine:
      report_verdict(style, {Tag::Ok, BOLD | GREEN}, titled(v.level, "Storage device appears authentic"),
                     BOLD | GREEN);
      report_item(style, {Tag::Ok, GREEN}, " Every sampled sector kept its data, across the whole device.\n");
      break;
    case FraudLevel::Suspicious:
      report_verdict(
          style, {Tag::Warn, YELLOW},
          titled(v.level, v.type == FraudType::FailingFlash ? "Minor issues detected"
                                                            : "Slightly less capacity than claimed"),
          YELLOW);
      report_item(style, {Tag::Question, YELLOW},
                  " Some sectors do not keep their data: this drive loses data.\n");
      break;
    case FraudLevel::ModerateFraud:
      report_verdict(style, {Tag::Alert, RED}, titled(v.level, "Capacity exaggerated"), RED);
      // A real share of 25.0 prints as 4.0x less, from 100 / 25.
      report_item(style, {Tag::Bang, RED},
                  fmt(" Real share {:.1f}% - Capacity is {:.1f}x less than advertised\n", v.real_share,
                      100.0 / v.real_share));
      break;
    case FraudLevel::SevereFraud:
      report_verdict(style, {Tag::Fire, BOLD | RED}, titled(v.level, "Fake capacity detected"), BOLD | RED);
      report_item(style, {Tag::DoubleBang, RED},
                  fmt(" Only {:.1f}% of the claimed capacity is real!\n", v.real_share));
      break;
    case FraudLevel::TotalFraud:
      report_verdict(style, {Tag::Skull, BOLD | RED}, titled(v.level, "Completely fake USB drive!"),
                     BOLD | RED);
      report_item(style, {Tag::DoubleBang, RED}, " Almost none of the claimed capacity is real.\n");
      break;
  }
}

void print_type(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  if (!v.type) return;
  report_heading(style, "FRAUD TYPE DETECTION:", Tag::Search);
  const double real_gb = bytes_to_gb(static_cast<double>(o.real_bytes));
  switch (*v.type) {
    case FraudType::CustomLoop:
      report_verdict(style, {Tag::TypeFound, MAGENTA}, type_name(FraudType::CustomLoop), MAGENTA);
      // With real_sectors at 1000 and N at 5, a write to sector 1005 lands on sector 5.
      report_item(style, {Tag::Loop, CYAN},
                  fmt(" Wraps at {:.2f} GB: sector {} + N lands on sector N\n", real_gb, o.real_sectors));
      break;
    case FraudType::LostWrites:
      report_verdict(style, {Tag::LostWritesType, MAGENTA}, type_name(FraudType::LostWrites), MAGENTA);
      report_item(
          style, {Tag::Arrow, MAGENTA},
          fmt(" Writes past {:.2f} GB vanish: those sectors {}\n", real_gb, lost_read_text(o.lost_read)));
      break;
    default:
      report_verdict(style, {Tag::FailingFlashType, YELLOW}, type_name(*v.type), YELLOW);
      report_item(style, {Tag::Arrow, YELLOW},
                  fmt(" {} sector(s) failed to read or write: the flash or its controller fails\n",
                      format_count(o.io_errors)));
      break;
  }
}

// Write protection, a missing verdict and a Genuine level return with their own advice. The
// remaining levels break out of the switch instead, to reach the partition advice they share.
void print_recommendations(const ProbeOutcome& o, const ProbeVerdict& v, const ProbeReportContext& context,
                           const OutputStyle& style) {
  const std::string& path = context.target.path;
  const bool fixing = context.fixing;
  report_heading(style, "RECOMMENDATIONS:", Tag::Advice);
  if (o.status == ProbeStatus::WriteProtected) {
    report_item(style, {Tag::Arrow, YELLOW},
                " A memory card: slide its lock switch away from LOCK, put it back and probe it again.\n");
    report_item(style, {Tag::Arrow, YELLOW},
                " A drive that stays read-only has worn out: copy off what it holds while it still reads.\n");
    return;
  }
  if (!v.given) {
    report_item(style, {Tag::Arrow, YELLOW}, " Probe the drive again to get a verdict.\n");
    return;
  }
  switch (v.level) {
    case FraudLevel::Genuine:
      report_item(style, {Tag::ThumbsUp, GREEN}, " Storage device appears authentic and functional.\n");
      report_item(style, {Tag::Ok, GREEN}, " Device can be trusted for data storage.\n");
      return;
    case FraudLevel::Suspicious:
      report_item(style, {Tag::Warn, YELLOW}, " Do not store critical data without further testing.\n");
      break;
    case FraudLevel::ModerateFraud:
      report_item(style, {Tag::No, RED}, " DO NOT USE for important data!\n");
      report_item(style, {Tag::Arrow, RED}, " Return the product if possible.\n");
      break;
    case FraudLevel::SevereFraud:
    case FraudLevel::TotalFraud:
      report_item(style, {Tag::StopSign, BOLD | RED}, " STOP USING IMMEDIATELY!\n");
      report_item(style, {Tag::Police, RED}, " Report the seller if recently purchased.\n");
      break;
  }
  // A smaller partition helps only where the good sectors form one stretch from the start, so
  // failing flash is left out, as is a drive with no real sectors. When a fix follows, the hint
  // would tell the user to do what is about to happen. An empty v.type compares unequal to
  // FailingFlash and passes.
  if (v.type != FraudType::FailingFlash && o.pattern != CapacityPattern::Genuine && o.real_sectors > 0 &&
      !fixing) {
    report_item(
        style, {Tag::Drive, CYAN},
        fmt(" To use what is real: sudo capsleuth --fix {} makes one partition that ends before sector {} "
            "({} sectors of {} bytes)\n",
            printable(path), o.real_sectors, o.real_sectors, o.sector_size));
    report_item(
        style, {Tag::Warn, YELLOW},
        " Formatting the drive to its full claimed size in another tool brings the data loss back.\n");
  }
}

}  // namespace

// Builds the status text from the stored phase and counts, so phase_started and progress can both
// call it, in any order. Without a journal the Saving phase goes by the name Writing.
void ConsoleProbeEvents::show_line() {
  std::string_view name = "Writing";
  switch (phase_) {
    case ProbePhase::Saving: name = journaled_ ? "Saving" : "Writing"; break;
    case ProbePhase::Writing: name = "Writing"; break;
    case ProbePhase::Reading: name = "Reading"; break;
    case ProbePhase::Confirming: name = "Confirming"; break;
  }
  // No time left is shown: how much the probe writes depends on what the
  // drive does (its cache, the rounds of the search), so none can be told.
  line_.show(fmt("{} | written {:.1f} MiB | read {:.1f} MiB", name,
                 bytes_to_mib(static_cast<double>(written_)), bytes_to_mib(static_cast<double>(read_))));
}

// The counts replace the stored ones and are not added up, so callers pass totals since the start.
void ConsoleProbeEvents::progress(std::uint64_t bytes_written, std::uint64_t bytes_read) {
  written_ = bytes_written;
  read_ = bytes_read;
  show_line();
}

// phase_ is set before anything is printed, so the status line that comes back below the message
// names the new phase.
void ConsoleProbeEvents::phase_started(ProbePhase phase) {
  phase_ = phase;
  show_line();
  // Each phase comes back round after round: it is named the first time.
  const unsigned bit = 1U << static_cast<unsigned>(phase);
  // Each phase has one bit in told_phases_: a phase with value 2 has bit 4, and its second start
  // finds that bit set and stops here.
  if ((told_phases_ & bit) != 0) return;
  told_phases_ |= bit;
  switch (phase) {
    case ProbePhase::Saving:
      if (!journaled_) break;
      say(style_, {.mark = Mark{Tag::Saving, CYAN}},
          " Saving what the probe overwrites to the undo journal...\n");
      break;
    case ProbePhase::Writing:
      say(style_, {.mark = Mark{Tag::Writing, CYAN}}, " Writing test sectors...\n");
      break;
    case ProbePhase::Reading:
      say(style_, {.mark = Mark{Tag::Reading, CYAN}}, " Reading them back...\n");
      break;
    case ProbePhase::Confirming:
      say(style_, {.mark = Mark{Tag::Confirming, CYAN}}, " Confirming the boundary...\n");
      break;
  }
}

void ConsoleProbeEvents::found(const ProbeFinding& f) {
  // The sector becomes a double before the multiplication, so a large number can't overflow an
  // integer; sector 8388608 at 512 bytes gives 4.29.
  const double gb = bytes_to_gb(static_cast<double>(f.sector) * sector_size_);
  switch (f.kind) {
    case ProbeFinding::Kind::Cache:
      say(style_, {.lead = "  ", .mark = Mark{Tag::Warn, YELLOW}},
          " The drive caches writes: pushed out {:.1f} MiB\n", bytes_to_mib(static_cast<double>(f.bytes)));
      break;
    case ProbeFinding::Kind::Aliasing:
      // exchange sets the flag and returns its old value: false the first time, so the line
      // prints, and true from then on. Loss and I/O errors pass the same gate with flags of their
      // own; cache and boundary findings are shown whenever they come.
      if (std::exchange(told_aliasing_, true)) break;
      say(style_, {.lead = "  ", .mark = Mark{Tag::Loop, RED}},
          " Sector {} ({:.2f} GB) read back as sector {}\n", f.sector, gb, f.other);
      break;
    case ProbeFinding::Kind::Loss:
      if (std::exchange(told_loss_, true)) break;
      say(style_, {.lead = "  ", .mark = Mark{Tag::Corrupted, RED}}, " Sector {} ({:.2f} GB) lost its data\n",
          f.sector, gb);
      break;
    case ProbeFinding::Kind::Boundary:
      // A boundary finding carries the first sector past the real ones; as sectors count from 0,
      // that is also how many are real.
      say(style_, {.lead = "  ", .mark = Mark{Tag::Arrow, MAGENTA}},
          " Real capacity: {} sectors ({:.2f} GB)\n", f.sector, gb);
      break;
    case ProbeFinding::Kind::IoError:
      if (std::exchange(told_io_error_, true)) break;
      say(style_, {.lead = "  ", .mark = Mark{Tag::Lost, RED}},
          " A request at sector {} ({:.2f} GB) failed\n", f.sector, gb);
      break;
  }
}

// The verdict must be the one judged from this outcome: the sections mix fields of both, such as
// real_sectors beside v.level, and would contradict each other otherwise.
void print_probe_report(const ProbeOutcome& outcome, const ProbeVerdict& verdict,
                        const ProbeReportContext& context, OutputStyle style) {
  report_banner(style);
  print_device(context, style);
  print_statistics(outcome, context, style);
  print_capacities(outcome, verdict, style);
  print_level(outcome, verdict, style);
  print_type(outcome, verdict, style);
  print_recommendations(outcome, verdict, context, style);
  report_end(style);
}

}  // namespace capsleuth
