/*
 * Turns a drive probe into console text in two stages: one-line notices while it runs, then a
 * sectioned report once a verdict exists. The notices come from an events object that remembers
 * what it has told, so repeated phases and findings do not flood the terminal. The report is
 * stateless: the outcome supplies the measurements, the verdict supplies the judgement, and each
 * section reads both without changing them. Almost every line is built twice, as plain text with a
 * bracketed tag and as styled text with a coloured icon, and the output style goes along with
 * both.
 */
#include "app/probe_report.h"

#include <string_view>
#include <utility>

#include "core/fraud.h"
#include "core/text.h"
#include "core/units.h"
#include "ui/count.h"

namespace capsleuth {

namespace {

constexpr std::size_t SEPARATOR_WIDTH = 70;

// Builds an indented line in both forms around the same `rest`, which must bring its own leading
// space and its closing newline because nothing is added here. Only the icon is coloured; the text
// after it stays unpainted.
void item(const OutputStyle& style, std::string_view tag, std::string_view icon, Look look,
          std::string_view rest) {
  say(style, fmt("   {}{}", tag, rest), fmt("   {}{}", paint(icon, look), rest));
}

// The icon goes into the styled form alone, so the plain form needs no tag for it. Both begin with
// a newline, which gives the blank line between sections.
void heading(const OutputStyle& style, std::string_view title, std::string_view icon) {
  say(style, fmt("\n{}\n", title), fmt("\n{} {}\n", paint(title, BOLD), icon));
}

// "4.29 GB (4294967296 bytes, 8388608 sectors)"
std::string capacity_text(std::uint64_t bytes, std::uint32_t sector_size) {
  // A sector size of zero, as in an outcome that was never filled in, shows 0 sectors instead of
  // dividing by zero.
  return fmt("{:.2f} GB ({} bytes, {} sectors)", bytes_to_gb(static_cast<double>(bytes)), bytes,
             sector_size ? bytes / sector_size : 0);
}

// Each phrase finishes the sentence "those sectors ..." in print_type, so it must stay a plural
// verb phrase. None has no phrase of its own and falls through to the general one at the end.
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
  heading(style, "DEVICE:", "🔌");
  item(style, "->", "→", CYAN, fmt(" Device: {}\n", lossy_utf8(t.path)));
  // The identity fields are optional, and an absent one leaves out its whole line rather than
  // printing an empty value.
  if (t.vendor) item(style, "->", "→", CYAN, fmt(" Vendor: {}\n", *t.vendor));
  if (t.model) item(style, "->", "→", CYAN, fmt(" Model: {}\n", *t.model));
  if (t.serial) item(style, "->", "→", CYAN, fmt(" Serial: {}\n", *t.serial));
  if (t.usb_id) item(style, "->", "→", CYAN, fmt(" USB id: {}\n", *t.usb_id));
  if (t.loop_backing)
    item(style, "->", "→", CYAN, fmt(" Loop device over: {}\n", lossy_utf8(*t.loop_backing)));
}

void print_statistics(const ProbeOutcome& o, const ProbeReportContext& context, const OutputStyle& style) {
  heading(style, "STATISTICS:", "📊");
  item(style, "->", "→", GREEN, fmt(" Positions sampled: {}\n", format_count(o.positions_sampled)));
  item(style, "->", "→", GREEN,
       fmt(" Written: {:.1f} MiB, read: {:.1f} MiB\n", bytes_to_mib(static_cast<double>(o.bytes_written)),
           bytes_to_mib(static_cast<double>(o.bytes_read))));
  // An error count above zero changes only the icon and colour; the tag is the same, so plain
  // output shows the difference by the number alone.
  item(style, "->", o.io_errors ? "⛔" : "→", o.io_errors ? RED : GREEN,
       fmt(" I/O errors: {}\n", format_count(o.io_errors)));
  // run_probe takes this time after the undo journal has been written back, so it covers the
  // restore as well as the probing.
  item(style, "->", "→", CYAN, fmt(" Time taken: {:.1f} seconds\n", context.elapsed.count()));
}

// With a verdict the real capacity is stated as a fact; without one the same field is only a lower
// bound. The fraud share and the boundary check are left out when the pattern is genuine, as there
// is no false capacity to measure.
void print_capacities(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  heading(style, "CAPACITIES:", "💾");
  item(style, "->", "→", BLUE, fmt(" Claimed capacity: {}\n", capacity_text(o.claimed_bytes, o.sector_size)));
  if (v.given) {
    item(style, "->", "→", MAGENTA, fmt(" Real capacity: {}\n", capacity_text(o.real_bytes, o.sector_size)));
    // real_share is a percentage, not a fraction: a share of 25.0 prints as 75.0% fraud.
    if (o.pattern != CapacityPattern::Genuine)
      item(style, "->", "→", RED, fmt(" Fraud percentage: {:.1f}%\n", 100.0 - v.real_share));
    // Both checks have to hold for the green line; if either one fails, the reader is told to
    // probe again even though a verdict was given.
    const bool both = o.boundary_confirmed && o.second_pass_agrees;
    if (o.pattern != CapacityPattern::Genuine)
      item(style, both ? "[OK]" : "[!]", both ? "✓" : "⚠️", both ? GREEN : YELLOW,
           both ? " Boundary confirmed by a dense pass and a second independent pass\n"
                : " Boundary not confirmed by every pass: probe the drive again\n");
  } else {
    item(style, "[!]", "⚠️", YELLOW,
         fmt(" Real capacity: at least {} (the probe did not finish)\n",
             capacity_text(o.real_bytes, o.sector_size)));
  }
  if (o.cache_bytes)
    item(style, "->", "→", CYAN,
         fmt(" Drive cache pushed out: up to {:.1f} MiB\n",
             bytes_to_mib(static_cast<double>(*o.cache_bytes))));
}

// Unlike item, this paints the title as well as the icon and adds the space and newline itself, so
// callers pass the bare title.
void verdict_line(const OutputStyle& style, std::string_view tag, std::string_view icon, Look look,
                  std::string_view title) {
  say(style, fmt("   {} {}\n", tag, title), fmt("   {} {}\n", paint(icon, look), paint(title, look)));
}

// Both parts are copied into strings first, since a string and a string_view cannot be joined with
// + in the C++ standards before C++26.
std::string titled(FraudLevel level, std::string_view meaning) {
  return std::string(level_name(level)) + " - " + std::string(meaning);
}

// Without a verdict the level is not read at all: the section gives the reason and returns before
// the switch.
void print_level(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  if (!v.given) {
    heading(style, "FRAUD LEVEL:", "⚠️");
    // Statuses other than the two named here end up as "the boundary was not found".
    const std::string_view why = o.status == ProbeStatus::DriveStopped  ? "the drive stopped answering"
                                 : o.status == ProbeStatus::Interrupted ? "the probe was interrupted"
                                                                        : "the boundary was not found";
    verdict_line(style, "[!]", "⚠️", YELLOW, fmt("NO VERDICT - {}", why));
    return;
  }
  heading(style, "FRAUD LEVEL:", v.level == FraudLevel::Genuine ? "✓" : "⚠️");
  switch (v.level) {
    case FraudLevel::Genuine:
      verdict_line(style, "[OK]", "✓", BOLD | GREEN, titled(v.level, "Storage device appears authentic"));
      item(style, "[OK]", "✓", GREEN, " Every sampled sector kept its data, across the whole device.\n");
      break;
    case FraudLevel::Suspicious:
      // This level is reached in two ways, told apart by the pattern: the full capacity is there
      // but some sectors misbehave, or the capacity itself falls a little short.
      verdict_line(
          style, "[!]", "⚠️", YELLOW,
          titled(v.level, o.pattern == CapacityPattern::Genuine ? "Minor issues detected"
                                                                : "Slightly less capacity than claimed"));
      item(style, "[?]", "❓", YELLOW, " Some sectors do not keep their data: this drive loses data.\n");
      break;
    case FraudLevel::ModerateFraud:
      verdict_line(style, "[ALERT]", "🚨", RED, titled(v.level, "Capacity exaggerated"));
      // The factor is the inverse of the percentage: a real share of 25.0 gives 100 / 25 = 4.0x.
      item(style, "!", "!", RED,
           fmt(" Real share {:.1f}% - Capacity is {:.1f}x less than advertised\n", v.real_share,
               100.0 / v.real_share));
      break;
    case FraudLevel::SevereFraud:
      verdict_line(style, "[FIRE]", "🔥", BOLD | RED, titled(v.level, "Fake capacity detected"));
      item(style, "[!!]", "‼️", RED,
           fmt(" Only {:.1f}% of the claimed capacity is real!\n", v.real_share));
      break;
    case FraudLevel::TotalFraud:
      verdict_line(style, "[SKULL]", "💀", BOLD | RED, titled(v.level, "Completely fake USB drive!"));
      item(style, "[!!]", "‼️", RED, " Almost none of the claimed capacity is real.\n");
      break;
  }
}

void print_type(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  // A verdict without a type drops the whole section, heading included; past this line the
  // optional can be dereferenced.
  if (!v.type) return;
  heading(style, "FRAUD TYPE DETECTION:", "🔍");
  const double real_gb = bytes_to_gb(static_cast<double>(o.real_bytes));
  switch (*v.type) {
    case FraudType::CustomLoop:
      verdict_line(style, "[TYPE]", "🎯", MAGENTA, type_name(FraudType::CustomLoop));
      // real_sectors is the wrap length: with 1000 real sectors, sector 1005 lands on sector 5.
      item(style, "[LOOP]", "↻", CYAN,
           fmt(" Wraps at {:.2f} GB: sector {} + N lands on sector N\n", real_gb, o.real_sectors));
      break;
    case FraudType::LostWrites:
      verdict_line(style, "[TYPE]", "🕳️", MAGENTA, type_name(FraudType::LostWrites));
      item(style, "->", "→", MAGENTA,
           fmt(" Writes past {:.2f} GB vanish: those sectors {}\n", real_gb, lost_read_text(o.lost_read)));
      break;
    // Types without a case above are described as failing flash, so a new type that means
    // something else needs its own case.
    default:
      verdict_line(style, "[TYPE]", "🩹", YELLOW, type_name(*v.type));
      item(style, "->", "→", YELLOW,
           fmt(" {} sector(s) failed to read or write: the flash or its controller fails\n",
               format_count(o.io_errors)));
      break;
  }
}

void print_recommendations(const ProbeOutcome& o, const ProbeVerdict& v, const OutputStyle& style) {
  heading(style, "RECOMMENDATIONS:", "💡");
  if (!v.given) {
    item(style, "->", "→", YELLOW, " Probe the drive again to get a verdict.\n");
    return;
  }
  switch (v.level) {
    // Returning here skips the partition advice below the switch; the other levels break so that
    // they can reach it.
    case FraudLevel::Genuine:
      item(style, "[+]", "👍", GREEN, " Storage device appears authentic and functional.\n");
      item(style, "[OK]", "✓", GREEN, " Device can be trusted for data storage.\n");
      return;
    case FraudLevel::Suspicious:
      item(style, "[!]", "⚠️", YELLOW, " Do not store critical data without further testing.\n");
      break;
    case FraudLevel::ModerateFraud:
      item(style, "[NO]", "🚫", RED, " DO NOT USE for important data!\n");
      item(style, "->", "→", RED, " Return the product if possible.\n");
      break;
    case FraudLevel::SevereFraud:
    case FraudLevel::TotalFraud:
      item(style, "[STOP]", "🛑", BOLD | RED, " STOP USING IMMEDIATELY!\n");
      item(style, "[POLICE]", "👮", RED, " Report the seller if recently purchased.\n");
      break;
  }
  // A drive of full capacity has nothing to cut off, and one with no real sectors has nothing to
  // keep, so neither gets this advice. Sectors count from zero, which is why one number serves as
  // both limit and count: 1000 real sectors are 0 to 999, and the partition ends before 1000.
  if (o.pattern != CapacityPattern::Genuine && o.real_sectors > 0) {
    item(style, "[DRIVE]", "💾", CYAN,
         fmt(" To use what is real: one partition that ends before sector {} ({} sectors of {} bytes)\n",
             o.real_sectors, o.real_sectors, o.sector_size));
    item(style, "[!]", "⚠️", YELLOW,
         " Formatting the drive to its full claimed size in another tool brings the data loss back.\n");
  }
}

}  // namespace

void ConsoleProbeEvents::phase_started(ProbePhase phase) {
  // Each phase comes back round after round: it is named the first time.
  const unsigned bit = 1U << static_cast<unsigned>(phase);
  if ((told_phases_ & bit) != 0) return;
  told_phases_ |= bit;
  switch (phase) {
    case ProbePhase::Saving:
      say_tagged(style_, "", "[S]", "💾", CYAN, " Saving what the probe overwrites to the undo journal...\n");
      break;
    case ProbePhase::Writing:
      say_tagged(style_, "", "[W]", "✍️", CYAN, " Writing test sectors...\n");
      break;
    case ProbePhase::Reading: say_tagged(style_, "", "[R]", "📖", CYAN, " Reading them back...\n"); break;
    case ProbePhase::Confirming:
      say_tagged(style_, "", "[C]", "🔎", CYAN, " Confirming the boundary...\n");
      break;
  }
}

// Aliasing, loss and I/O errors can turn up at many sectors, so just the first of each kind is
// printed, while cache and boundary findings are printed whenever they arrive.
void ConsoleProbeEvents::found(const ProbeFinding& f) {
  // The sector is made a double before multiplying, so a large sector number cannot overflow an
  // integer product.
  const double gb = bytes_to_gb(static_cast<double>(f.sector) * sector_size_);
  switch (f.kind) {
    case ProbeFinding::Kind::Cache:
      say_tagged(style_, "  ", "[!]", "⚠️", YELLOW, " The drive caches writes: pushed out {:.1f} MiB\n",
                 bytes_to_mib(static_cast<double>(f.bytes)));
      break;
    case ProbeFinding::Kind::Aliasing:
      // exchange returns the old flag and sets it in one step: the first finding sees false and
      // prints, later ones see true and leave.
      if (std::exchange(told_aliasing_, true)) break;
      say_tagged(style_, "  ", "[LOOP]", "↻", RED, " Sector {} ({:.2f} GB) read back as sector {}\n",
                 f.sector, gb, f.other);
      break;
    case ProbeFinding::Kind::Loss:
      if (std::exchange(told_loss_, true)) break;
      say_tagged(style_, "  ", "[!]", "✗", RED, " Sector {} ({:.2f} GB) lost its data\n", f.sector, gb);
      break;
    case ProbeFinding::Kind::Boundary:
      say_tagged(style_, "  ", "->", "→", MAGENTA, " Real capacity: {} sectors ({:.2f} GB)\n", f.sector, gb);
      break;
    case ProbeFinding::Kind::IoError:
      if (std::exchange(told_io_error_, true)) break;
      say_tagged(style_, "  ", "[!]", "⛔", RED, " A request at sector {} ({:.2f} GB) failed\n", f.sector, gb);
      break;
  }
}

void print_probe_report(const ProbeOutcome& outcome, const ProbeVerdict& verdict,
                        const ProbeReportContext& context, OutputStyle style) {
  // One ruler serves both forms, so it is made unstyled and paint adds the colour later. ASCII is
  // kept only for plain output: with styled and ascii_only both set, the ruler is asked for with
  // ascii_only off.
  const std::string separator =
      ruler(OutputStyle{.styled = false, .ascii_only = !style.styled && style.ascii_only}, SEPARATOR_WIDTH);
  say(style, fmt("\n{}\n", separator), fmt("\n{}\n", paint(separator, CYAN)));
  say(style, "  FRAUD ANALYSIS REPORT\n", fmt("{}\n", paint("  FRAUD ANALYSIS REPORT", BOLD | WHITE)));
  say(style, fmt("{}\n", separator), fmt("{}\n", paint(separator, CYAN)));
  print_device(context, style);
  print_statistics(outcome, context, style);
  print_capacities(outcome, verdict, style);
  print_level(outcome, verdict, style);
  print_type(outcome, verdict, style);
  print_recommendations(outcome, verdict, style);
  say(style, fmt("\n{}\n", separator), fmt("\n{}\n", paint(separator, CYAN)));
}

}  // namespace capsleuth
