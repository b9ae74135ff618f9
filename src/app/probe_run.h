#pragma once
// A run on a block device: the checks, the undo journal (a journal left by an
// earlier run restored first), the probe, the restore, the report and the
// results files.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "app/args.h"
#include "app/interrupt.h"
#include "core/block.h"
#include "core/error.h"
#include "device/block_target.h"
#include "device/journal_search.h"
#include "device/sector_device.h"
#include "device/undo_journal.h"
#include "results/probe_results.h"
#include "results/results_output.h"
#include "ui/style.h"

namespace capsleuth {

/// True when `path` names a block device: the run probes it instead of
/// writing files.
bool names_block_device(const std::string& path);

/// What the probe run asks of the process; tests hand in their own.
struct ProbeRunSystem {
  Result<void> (*install_interrupt)(StopFlag flag) = install_interrupt_handler;
  /// Asks the user to confirm on the terminal; false when the answer is not yes.
  bool (*confirm)(const std::string& question) = nullptr;
};

/// Asks the user to confirm what erases the drive, unless `yes`: on the
/// terminal, or with `refusal` as the error off it. The exit status of a
/// run that must end here; nullopt to go on.
std::optional<int> confirm_erase(bool yes, const std::string& refusal, const std::string& question,
                                 const ProbeRunSystem& system);

/// The stop flag of a device run, with the Ctrl-C handler installed and the
/// line that says so printed; nullopt, the error printed, when the handler
/// could not be installed (the run ends with EXIT_NO_HANDLER).
std::optional<StopFlag> start_stoppable_run(const ProbeRunSystem& system);

/// The results files of `request`, opened before anything is tested. A path
/// that is refused ends the run as a usage error (EXIT_USAGE), one that
/// cannot be created with EXIT_FAILED; either is said on stderr.
std::expected<ResultsOutput, int> open_results(const ResultsRequest& request);

/// Writes the results files asked for (the plot, then the JSON, which holds
/// the final status); the status, or EXIT_FAILED, said, when one fails.
int write_probe_results(ResultsOutput& output, ProbeResults& results, int status);

/// The identity a journal is matched by: a loop device's serial is the file
/// behind it, so that the same image attached again is the same drive.
DeviceIdentity identity_of(const BlockTarget& target, const SectorDevice& device);

/// Where a run's undo journal lives, and the journal itself.
struct JournalSetup {
  std::string directory;
  std::optional<UndoJournal> journal;
};

/// Finds where journals go (--journal, else the default place, refused when
/// it is in memory; a named one in memory is taken with a warning), restores
/// what an earlier run left there for this drive, checks the room the probe
/// needs and starts this run's journal. The errors say what to do.
Result<JournalSetup> set_up_journal(const Args& args, dev_t rdev, SectorDevice& device,
                                    const DeviceIdentity& identity, const RunId& run,
                                    const OutputStyle& style);

/// Ends the run's own journal at `path` once the probe gave `outcome`: deleted
/// when the drive took no write and reads as saved (Unneeded), else written
/// back onto `device` and deleted once every range came back (Restored).
/// Says what it did; fails with why the drive was not restored, the journal kept.
Result<JournalEnd> end_own_journal(const std::string& path, SectorDevice& device,
                                   const DeviceIdentity& identity, const Result<ProbeOutcome>& outcome,
                                   const OutputStyle& style);

/// How a probe run ends, once its undo journal is dealt with.
struct ProbeEnding {
  ProbeOutcome outcome{};
  JournalEnd journal = JournalEnd::None;
  std::string journal_path{};               // where a Kept journal stays
  std::optional<Error> restore_error{};     // why the drive was not restored
  std::chrono::duration<double> elapsed{};  // the whole run, the restore included
  std::optional<std::chrono::duration<double>> restore{};
};

/// The report, the results files and the last lines of a probe run, once the
/// status the process exits with is known; returns it. The JSON holds that
/// status: a drive that was not restored fails the run whatever the verdict.
int end_probe_run(const ProbeEnding& ending, const BlockTarget& target, ResultsOutput& output,
                  const OutputStyle& style);

/// The whole run on the block device `args.file_path`; returns the exit status.
int run_probe(const Args& args, const ProbeRunSystem& system = {});

}  // namespace capsleuth
