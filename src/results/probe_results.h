#pragma once
// The results files of a device probe: JSON with every sampled position, and
// an SVG map of the device.

#include <optional>
#include <string>

#include "device/block_target.h"
#include "fix/fix.h"
#include "probe/outcome.h"
#include "probe/verdict.h"

namespace capsleuth {

/// What a fix run did after its probe.
struct FixRecord {
  std::optional<FixPlan> plan;        // none when the run stopped before planning
  std::optional<FixOutcome> outcome;  // none when no step ran
  std::string error;                  // why no step ran
};

/// What became of the probe's undo journal.
enum class JournalEnd : std::uint8_t {
  None,      // none was kept (--destructive, a fix, a read-only drive)
  Restored,  // every saved range was written back and read back as saved; the journal is gone
  Unneeded,  // the drive took no write and every saved range reads as saved; the journal is gone
  Kept,      // the drive is not restored: the journal stays for the next run
};

struct ProbeResults {
  ProbeOutcome outcome;
  ProbeVerdict verdict;
  BlockTarget target;
  double seconds = 0.0;          // the whole run, the restore included
  double restore_seconds = 0.0;  // the restore's share
  JournalEnd journal = JournalEnd::None;
  std::string journal_path;      // where it stays, when Kept
  int exit_status = 0;           // the status the process exits with
  std::optional<FixRecord> fix;  // a fix run's steps
};

/// The results as JSON: the device, the claim and the real capacity (bytes,
/// sectors), the pattern, the verdict, and every sampled run of sectors with
/// its outcome ("good", "lost", "aliased" with the sector it held, "unreadable").
std::string probe_results_json(const ProbeResults& results);

/// A map of the device as SVG: the claimed capacity left to right, each
/// sampled run drawn at its position in the colour of its outcome as the
/// verdict reads it, the real capacity marked, a legend item a kind drawn.
/// Green is only for sectors that keep their data: past the real capacity
/// of a capacity fake a run that read back as written did so through the
/// sector it lands on ("aliased", a wrap) or the drive's cache ("lost", a
/// drop); past what an unfinished probe proved it is "unproven".
std::string render_probe_plot(const ProbeResults& results);

}  // namespace capsleuth
