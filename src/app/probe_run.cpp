#include "app/probe_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "app/driver.h"
#include "app/interrupt.h"
#include "core/block.h"
#include "core/sector_format.h"
#include "core/text.h"
#include "core/units.h"
#include "device/block_device.h"
#include "device/block_target.h"
#include "device/drive.h"
#include "device/journal_place.h"
#include "device/journal_search.h"
#include "device/journaled_device.h"
#include "device/undo_journal.h"
#include "device/undo_restore.h"
#include "probe/probe.h"
#include "probe/verdict.h"
#include "results/probe_results.h"
#include "results/results_output.h"
#include "ui/confirm.h"
#include "ui/message.h"
#include "ui/probe_report.h"
#include "ui/style.h"
#include "ui/tags.h"

namespace capsleuth {

namespace {

using Clock = std::chrono::steady_clock;

// The room the undo journal asks for, for a device larger than this.
constexpr std::uint64_t JOURNAL_ROOM = std::uint64_t{1} << 30;

int fail_with(const std::string& text) {
  err("Error: " + text + "\n");
  return EXIT_FAILED;
}

// The identity a journal is matched by: a loop device's serial is the file
// behind it, so that the same image attached again is the same drive.
DeviceIdentity identity_of(const BlockTarget& target, const SectorDevice& device) {
  DeviceIdentity identity;
  identity.size = device.size();
  identity.sector_size = device.sector_size();
  if (target.serial)
    identity.serial = *target.serial;
  else if (target.loop_backing)
    identity.serial = "loop:" + *target.loop_backing;
  identity.model = target.model.value_or("");
  identity.path = target.path;
  return identity;
}

IsTestSector test_sectors_of(const std::vector<std::byte>& run_bytes) {
  RunId run;
  std::copy_n(run_bytes.begin(), std::min(run_bytes.size(), run.bytes.size()), run.bytes.begin());
  return [run](std::span<const std::byte> sector) { return is_test_sector(run, sector); };
}

// How a journal is to be applied.
struct RestoreRequest {
  /// The run's own journal, at its end: it is the device the run opened,
  /// serial or not, and nobody wrote to it meanwhile.
  bool own = false;
  /// --restore: a device without a serial found by its path, and the
  /// journal applied even when the drive moved on or it is damaged.
  bool anyway = false;
  std::uint64_t cache_bound_bytes = DEFAULT_CACHE_BOUND_BYTES;
  IsDamagedSector damaged = {};
};

// "bytes A-B, C-D" for up to a few ranges.
std::string ranges_text(const std::vector<Extent>& ranges) {
  std::string text;
  for (std::size_t i = 0; i < ranges.size() && i < 4; ++i)
    text += fmt("{}{}-{}", i == 0 ? "" : ", ", ranges[i].offset, ranges[i].offset + ranges[i].length - 1);
  if (ranges.size() > 4) text += fmt(" and {} more", ranges.size() - 4);
  return text;
}

// What a damaged journal lost: each damaged batch and the device bytes it covered.
std::string damage_text(const JournalContents& journal) {
  std::string text;
  for (const DamagedBatch& batch : journal.damaged) {
    text +=
        fmt("{}batch {} (at byte {} of the journal", text.empty() ? "" : "; ", batch.batch, batch.position);
    if (!batch.ranges.empty()) text += ", device bytes " + ranges_text(batch.ranges);
    if (batch.ranges_unknown) text += batch.ranges.empty() ? ", device bytes unknown" : ", and more unknown";
    text += ")";
  }
  return text;
}

// What went wrong with a range, in a few words.
std::string problem_text(const RangeProblem& problem) {
  switch (problem.check) {
    case RangeCheck::Different: return "it reads otherwise than saved";
    case RangeCheck::StillOurs: return "it still holds the probe's test data";
    case RangeCheck::WriteFailed: return "it could not be written back: " + problem.error.text;
    case RangeCheck::ReadFailed: return "it could not be read back: " + problem.error.text;
    case RangeCheck::Equal:
    case RangeCheck::NoLongerOurs: break;
  }
  return "it came back";
}

// Restores the journal at `path` onto `device`; deletes it once every range
// came back (but for sectors the flash itself cannot keep). Says what it
// did either way. A journal the drive no longer matches, or a damaged one,
// is kept unapplied unless the request says to apply it anyway.
Result<void> restore_from(const std::string& path, SectorDevice& device, const DeviceIdentity& identity,
                          const RestoreRequest& request, const OutputStyle& style) {
  Result<JournalContents> journal = read_journal(path);
  if (!journal) return std::unexpected(journal.error());
  const std::string choices =
      fmt("sudo capsleuth --restore {} applies it anyway, sudo capsleuth "
          "--discard-journal {} deletes it",
          lossy_utf8(identity.path), lossy_utf8(identity.path));
  if (!journal->damaged.empty() && !request.own && !request.anyway) {
    std::uint64_t sound = 0;
    for (const JournalRecord& record : journal->records) sound += record.length;
    return std::unexpected(make_error(
        ErrorKind::InvalidData,
        fmt("the undo journal {} is damaged: {}. Its {} sound record(s) ({:.1f} MiB) can be written back, "
            "the damaged ones cannot. Nothing was written and the journal stays until you choose: {}",
            lossy_utf8(path), damage_text(*journal), journal->records.size(),
            bytes_to_mib(static_cast<double>(sound)), choices)));
  }
  RestoreTarget target;
  target.identity = identity;
  target.by_path = request.own || request.anyway;
  target.ours = test_sectors_of(journal->header.run_id);
  target.cache_bound_bytes = request.cache_bound_bytes;
  target.damaged = request.damaged;
  target.apply_anyway = request.own || request.anyway;
  const Result<RestoreOutcome> restored = restore_journal(*journal, device, target);
  if (!restored) return std::unexpected(restored.error());
  if (!restored->applied)
    return std::unexpected(make_error(
        ErrorKind::InvalidData,
        fmt("the drive no longer holds what the unfinished probe left on it ({} of {} saved sectors changed, "
            "the first at byte {}): it may have been reformatted or refilled, or be another card with the "
            "same serial number. Nothing was written back and the journal stays at {}. If this is the drive "
            "it was made for: {}",
            restored->state.changed, restored->state.sectors, restored->state.first_changed, lossy_utf8(path),
            choices)));
  if (!restored->restored()) {
    const RangeProblem& first = restored->problems.front();
    return std::unexpected(make_error(
        ErrorKind::InvalidData,
        fmt("{} of {} saved range(s) did not come back (the first at byte {}: {}){}; the journal stays at {}",
            restored->problems.size(), restored->ranges, first.first_bad, problem_text(first),
            restored->cache_unproven ? ", and the drive's write cache may have answered the read-back" : "",
            lossy_utf8(path))));
  }
  if (const Result<void> removed = remove_journal(path); !removed) return removed;
  say(style, {.mark = Tag::Ok}, " Restored {} saved range(s), {:.1f} MiB: every one reads back as saved{}\n",
      restored->ranges, bytes_to_mib(static_cast<double>(restored->bytes)),
      restored->lost_sectors > 0 ? ", but where the flash is damaged" : "");
  if (restored->lost_sectors > 0) {
    std::string where;
    for (const std::uint64_t at : restored->first_lost) where += fmt("{}{}", where.empty() ? "" : ", ", at);
    say(style, {.mark = Tag::Warn},
        " {} sector(s), {:.1f} MiB, do not keep what is written to them (the first at byte {}): the flash "
        "itself destroys that data, and no one can save it\n",
        restored->lost_sectors, bytes_to_mib(static_cast<double>(restored->lost_bytes)), where);
  }
  if (!journal->damaged.empty())
    say(style, {.mark = Tag::Warn},
        " The journal was damaged: what it saved of {} could not be written back and is lost\n",
        damage_text(*journal));
  if (restored->cache_unproven)
    say(style, {.mark = Tag::Warn},
        " The write-back was smaller than the drive's write cache may be ({:.0f} MiB): the read-back may "
        "have come from the cache, not the flash\n",
        bytes_to_mib(static_cast<double>(request.cache_bound_bytes)));
  return {};
}

struct JournalSetup {
  std::string directory;
  std::optional<UndoJournal> journal;
};

// Finds where journals go, restores what an earlier run left there for this
// drive, and starts this run's journal.
Result<JournalSetup> set_up_journal(const Args& args, dev_t rdev, SectorDevice& device,
                                    const DeviceIdentity& identity, const RunId& run,
                                    const OutputStyle& style) {
  JournalSetup setup;
  if (!args.journal_dir.empty()) {
    setup.directory = args.journal_dir;
  } else {
    Result<std::string> directory = default_journal_directory();
    if (!directory) return std::unexpected(directory.error());
    setup.directory = *directory;
  }
  if (const Result<void> ready = prepare_journal_directory(setup.directory); !ready)
    return std::unexpected(ready.error());
  if (const Result<void> off = check_journal_off_device(rdev, setup.directory); !off)
    return std::unexpected(off.error());
  const bool by_path = args.restore || args.discard_journal;
  const Result<JournalSearch> found = find_journals(setup.directory, identity, by_path);
  if (!found) return std::unexpected(found.error());
  for (const std::string& path : found->same) {
    if (args.discard_journal) {
      if (const Result<void> removed = remove_journal(path); !removed)
        return std::unexpected(removed.error());
      say(style, {.mark = Tag::Warn},
          " Deleted the undo journal {} without applying it (--discard-journal): what it saved is gone\n",
          lossy_utf8(path));
      continue;
    }
    say(style, {.mark = Tag::Warn}, " An earlier probe of this drive did not finish: restoring {}\n",
        lossy_utf8(path));
    if (const Result<void> restored = restore_from(path, device, identity, {.anyway = args.restore}, style);
        !restored)
      return std::unexpected(restored.error());
  }
  // A journal of this drive's name whose header is damaged names no drive;
  // --discard-journal deletes it too, as it stands in the way of this run's.
  if (const std::string own_name = setup.directory + "/" + journal_file_name(identity);
      args.discard_journal && ::access(own_name.c_str(), F_OK) == 0) {
    if (const Result<void> removed = remove_journal(own_name); !removed)
      return std::unexpected(removed.error());
    say(style, {.mark = Tag::Warn}, " Deleted the unreadable undo journal {} (--discard-journal)\n",
        lossy_utf8(own_name));
  }
  if (!found->needs_path.empty())
    return std::unexpected(make_error(
        ErrorKind::AlreadyExists,
        fmt("the undo journal {} may belong to this drive, which has no serial "
            "number; if it is the drive it was made for, restore it with: sudo "
            "capsleuth --restore {}, or delete it with: sudo capsleuth "
            "--discard-journal {}",
            lossy_utf8(found->needs_path.front()), lossy_utf8(identity.path), lossy_utf8(identity.path))));

  // What the probe overwrites, at most the whole device: it writes some
  // hundreds of MiB whatever the device's size. Measured once the journals
  // of an earlier run are restored and gone.
  const std::uint64_t needed = std::min(device.size(), JOURNAL_ROOM);
  if (const std::optional<std::uint64_t> free = free_space_of(setup.directory); free && *free < needed)
    return std::unexpected(make_error(
        ErrorKind::StorageFull, fmt("the undo journal needs {:.0f} MiB in {} and {:.0f} MiB are free: choose "
                                    "another place with --journal DIR",
                                    bytes_to_mib(static_cast<double>(needed)), lossy_utf8(setup.directory),
                                    bytes_to_mib(static_cast<double>(*free)))));

  const std::span<const std::byte> run_bytes(run.bytes.data(), run.bytes.size());
  Result<UndoJournal> journal = create_journal(setup.directory, identity, run_bytes);
  if (!journal) return std::unexpected(journal.error());
  setup.journal = std::move(*journal);
  say(style, {.mark = Tag::Ok}, " Undo journal: {}\n", lossy_utf8(setup.journal->path));
  return setup;
}

int status_of(const ProbeVerdict& verdict) {
  if (!verdict.given) return EXIT_FAILED;
  if (verdict.level == FraudLevel::Genuine) return EXIT_GENUINE;
  if (verdict.level == FraudLevel::Suspicious) return EXIT_SUSPICIOUS;
  return EXIT_FAILED;
}

// The run's last line on stdout, and for anything but a clean verdict the
// error on stderr, as a file-level run ends.
void print_last_lines(const ProbeVerdict& verdict, const OutputStyle& style) {
  const auto last = [&](std::string_view line, Look look) {
    say(style, {.label = line, .look = look}, "\n");
  };
  if (!verdict.given) {
    last("Test interrupted - no verdict", YELLOW | BOLD);
    err("Error: " + render_error(make_error(ErrorKind::Interrupted, "the probe did not finish")) + "\n");
  } else if (verdict.level == FraudLevel::Genuine) {
    last("Test completed successfully", GREEN | BOLD);
  } else if (verdict.level == FraudLevel::Suspicious) {
    last("Test completed: SUSPICIOUS - the drive lost or changed data", YELLOW | BOLD);
    err("Error: " +
        render_error(make_error(ErrorKind::InvalidData, "Suspicious drive: data lost or changed")) + "\n");
  } else if (verdict.type == FraudType::FailingFlash) {
    last("Test completed: DATA DAMAGED - the drive does not keep what is written to it", RED | BOLD);
    err("Error: " + render_error(make_error(ErrorKind::InvalidData, "Faulty drive: data damaged")) + "\n");
  } else {
    last("Test completed: FRAUD DETECTED - the drive is not authentic", RED | BOLD);
    err("Error: " + render_error(make_error(ErrorKind::InvalidData, "USB fraud detected")) + "\n");
  }
}

}  // namespace

std::optional<int> confirm_erase(bool yes, const std::string& refusal, const std::string& question,
                                 const ProbeRunSystem& system) {
  if (yes) return std::nullopt;
  if (!system.confirm && !::isatty(STDIN_FILENO)) return fail_with(refusal);
  const auto confirm = system.confirm ? system.confirm : confirm_on_terminal;
  if (confirm(question)) return std::nullopt;
  out("Nothing written.\n");
  return EXIT_FAILED;
}

int write_probe_results(ResultsOutput& output, ProbeResults& results, int status) {
  results.exit_status = status;
  if (output.plot.get() >= 0)
    if (const Result<void> w = write_result(output.plot, output.plot_name, render_probe_plot(results)); !w)
      status = fail_with(render_error(w.error()));
  results.exit_status = status;
  if (output.json.get() >= 0)
    if (const Result<void> w = write_result(output.json, output.json_name, probe_results_json(results)); !w)
      status = fail_with(render_error(w.error()));
  return status;
}

std::optional<StopFlag> start_stoppable_run(const ProbeRunSystem& system) {
  const StopFlag flag = make_stop_flag();
  stop_when_output_closes(flag);
  if (const Result<void> installed = system.install_interrupt(flag); !installed) {
    err("Error setting Ctrl-C handler: " + installed.error().text + "\n");
    return std::nullopt;
  }
  out("Press Ctrl+C at any time to interrupt...\n\n");
  return flag;
}

bool names_block_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

int run_probe(const Args& args, const ProbeRunSystem& system) {
  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  Result<ResultsOutput> output = open_results_output(args.json_path, args.plot_path);
  if (!output) return fail_with(render_error(output.error()));
  print_banner(style);

  const Result<dev_t> rdev = block_device_number(args.file_path);
  if (!rdev) return fail_with(render_error(rdev.error()));
  const Result<BlockTarget> target = check_block_target(args.file_path, *rdev, real_block_checks(args.force));
  if (!target) return fail_with(target.error().text);
  Result<std::unique_ptr<BlockDevice>> opened = open_block_device(args.file_path);
  if (!opened) return fail_with(render_error(opened.error()));
  BlockDevice& device = **opened;
  const DeviceIdentity identity = identity_of(*target, device);
  say(style, {.mark = Tag::Target}, " Device: {} ({:.2f} GB claimed, {} sectors of {} bytes)\n",
      lossy_utf8(args.file_path), bytes_to_gb(static_cast<double>(device.size())),
      device.size() / device.sector_size(), device.sector_size());

  if (args.destructive)
    if (const std::optional<int> ended = confirm_erase(
            args.yes, "--destructive erases the drive: confirm it with --yes when not on a terminal",
            fmt("--destructive erases everything on {}. Type yes to go on: ", lossy_utf8(args.file_path)),
            system))
      return *ended;
  const std::optional<StopFlag> stoppable = start_stoppable_run(system);
  if (!stoppable) return EXIT_NO_HANDLER;
  const StopFlag& flag = *stoppable;

  const RunId run = new_run_id();
  std::optional<JournalSetup> journal;
  if (!args.destructive) {
    Result<JournalSetup> setup = set_up_journal(args, *rdev, device, identity, run, style);
    if (!setup) return fail_with(setup.error().text);
    journal = std::move(*setup);
    set_forced_exit_note(fmt("The undo journal stays at {}: the next run on the drive restores it",
                             lossy_utf8(journal->journal->path)));
  }

  std::optional<JournaledDevice> journaled;
  if (journal) journaled.emplace(device, *journal->journal);
  SectorDevice& probed = journaled ? static_cast<SectorDevice&>(*journaled) : device;

  ConsoleProbeEvents events(style, device.sector_size(), journal.has_value());
  ProbeOptions options;
  options.run = run;
  // A journal that cannot take more (its disk is full) ends the probe as a
  // stop does: nothing more may be written that could not be undone.
  const auto journal_failed = [&journal] { return journal && journal->journal->broken; };
  options.stop_requested = [&flag, &journal_failed] { return stop_requested(flag) || journal_failed(); };
  std::uint64_t seed = 0;
  std::copy_n(reinterpret_cast<const unsigned char*>(run.bytes.data()), sizeof seed,
              reinterpret_cast<unsigned char*>(&seed));
  options.seed = seed;
  const Clock::time_point start = Clock::now();
  const Result<ProbeOutcome> outcome = probe_device(probed, options, events);
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  int status = EXIT_FAILED;
  std::optional<Error> restore_error;
  if (journal) {
    say(style, {.lead = "\n", .mark = Tag::Restoring}, " Restoring what the probe overwrote...\n");
    // The run's own journal, matched by the device it opened (one without
    // a serial too), and read back past the cache the probe saw.
    RestoreRequest request{.own = true};
    if (outcome && outcome->cache_bytes) request.cache_bound_bytes = *outcome->cache_bytes;
    if (const Result<void> restored = restore_from(journal->journal->path, device, identity, request, style);
        !restored)
      restore_error = restored.error();
  }
  if (journal_failed())
    err("Error: the undo journal " + lossy_utf8(journal->journal->path) +
        " could not take more (is its disk full?): the probe stopped before its end\n");
  std::optional<ProbeVerdict> verdict;
  if (!outcome) {
    fail_with(render_error(outcome.error()));
  } else {
    verdict = judge_probe(*outcome);
    print_probe_report(*outcome, *verdict, ProbeReportContext{*target, elapsed}, style);
    status = status_of(*verdict);
    ProbeResults results;
    results.outcome = *outcome;
    results.verdict = *verdict;
    results.target = *target;
    results.seconds = elapsed.count();
    results.journaled = journal.has_value();
    results.restored = !restore_error;
    status = write_probe_results(*output, results, status);
  }
  close_interrupt_messages();
  if (restore_error) {
    say(style, {.label = "Test failed - the drive was not restored", .look = RED | BOLD}, "\n");
    err("Error: the drive was not restored: " + restore_error->text + "\n");
    return EXIT_FAILED;
  }
  // Results that could not be written end the run on that error instead.
  if (verdict && status == status_of(*verdict)) print_last_lines(*verdict, style);
  return status;
}

}  // namespace capsleuth
