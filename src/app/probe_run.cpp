#include "app/probe_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "app/driver.h"
#include "app/interrupt.h"
#include "core/block.h"
#include "core/sector_format.h"
#include "core/text.h"
#include "core/units.h"
#include "device/aligned_buffer.h"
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

// The room the undo journal asks for, for a device larger than this: a drive
// with no flaw is proven with twice the cache bound of filler, past the
// edges and the samples.
constexpr std::uint64_t JOURNAL_ROOM = 2 * CACHE_BOUND_BYTES + 256 * MIB;

int fail_with(const std::string& text) {
  err("Error: " + text + "\n");
  return EXIT_FAILED;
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

// The sectors where the probe saw the flash itself fail to keep data: past
// the real capacity of a drive that drops writes, the sampled sectors that
// were lost or unreadable, and those whose requests failed.
IsDamagedSector damaged_sectors_of(const ProbeOutcome& outcome) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failed;  // [first, end)
  for (const SampleRun& run : outcome.samples)
    if (run.state == SampleState::Lost || run.state == SampleState::Unreadable)
      failed.emplace_back(run.first, run.first + run.count);
  for (const IoErrorRun& run : outcome.io_error_runs) failed.emplace_back(run.first, run.first + run.count);
  std::ranges::sort(failed);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : failed)
    if (!merged.empty() && range.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  const std::uint64_t lost_from = outcome.exact && outcome.pattern == CapacityPattern::Drop
                                      ? outcome.real_sectors
                                      : std::numeric_limits<std::uint64_t>::max();
  return [merged = std::move(merged), lost_from](std::uint64_t sector) {
    if (sector >= lost_from) return true;
    const auto it = std::ranges::upper_bound(merged, std::pair{sector, std::numeric_limits<std::uint64_t>::max()});
    return it != merged.begin() && sector < std::prev(it)->second;
  };
}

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
          printable(identity.path), printable(identity.path));
  if (!journal->damaged.empty() && !request.own && !request.anyway) {
    std::uint64_t sound = 0;
    for (const JournalRecord& record : journal->records) sound += record.length;
    return std::unexpected(make_error(
        ErrorKind::InvalidData,
        fmt("the undo journal {} is damaged: {}. Its {} sound record(s) ({:.1f} MiB) can be written back, "
            "the damaged ones cannot. Nothing was written and the journal stays until you choose: {}",
            printable(path), damage_text(*journal), journal->records.size(),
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
            restored->state.changed, restored->state.sectors, restored->state.first_changed, printable(path),
            choices)));
  if (!restored->restored()) {
    const RangeProblem& first = restored->problems.front();
    return std::unexpected(make_error(
        ErrorKind::InvalidData,
        fmt("{} of {} saved range(s) did not come back (the first at byte {}: {}){}; the journal stays at {}",
            restored->problems.size(), restored->ranges, first.first_bad, problem_text(first),
            restored->cache_unproven ? ", and the drive's write cache may have answered the read-back" : "",
            printable(path))));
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

int status_of(const ProbeVerdict& verdict) {
  if (!verdict.given) return EXIT_FAILED;
  if (verdict.level == FraudLevel::Genuine) return EXIT_GENUINE;
  if (verdict.level == FraudLevel::Suspicious) return EXIT_SUSPICIOUS;
  return EXIT_FAILED;
}

// The run's last line on stdout, and for anything but a clean verdict the
// error on stderr, as a file-level run ends.
void print_last_lines(const ProbeOutcome& outcome, const ProbeVerdict& verdict, const OutputStyle& style) {
  const auto last = [&](std::string_view line, Look look) {
    say(style, {.label = line, .look = look}, "\n");
  };
  if (outcome.status == ProbeStatus::WriteProtected) {
    last("Test ended: the drive is write-protected - no verdict", YELLOW | BOLD);
    err("Error: " +
        render_error(make_error(ErrorKind::ReadOnlyFilesystem,
                                "the drive is write-protected: it takes no writes, so it cannot be probed")) +
        "\n");
  } else if (!verdict.given) {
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

// What a drive the kernel says is read-only shows: nothing written, nothing read.
ProbeOutcome write_protected_outcome(const SectorDevice& device) {
  ProbeOutcome outcome;
  outcome.status = ProbeStatus::WriteProtected;
  outcome.claimed_bytes = device.size();
  outcome.sector_size = device.sector_size();
  return outcome;
}

// Whether every range the journal at `path` saved still reads as saved: then
// a drive that took no write needs no restore, which would only try to write
// the same bytes to a drive that refuses them. False when it cannot tell.
bool journal_unchanged(const std::string& path, SectorDevice& device) {
  const Result<JournalContents> journal = read_journal(path);
  if (!journal) return false;
  AlignedBuffer saved(RECORD_MAX_BYTES);
  AlignedBuffer now(RECORD_MAX_BYTES);
  for (const JournalRecord& record : journal->records) {
    const auto was = saved.span().first(record.length);
    const auto is = now.span().first(record.length);
    if (!read_record(*journal, record, was) || !device.read(record.offset, is) ||
        !std::ranges::equal(was, is))
      return false;
  }
  return true;
}

}  // namespace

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
  // Memory does not outlive a power cut: only a place the user named is taken there.
  if (const std::optional<std::string_view> memory = memory_file_system(setup.directory)) {
    if (args.journal_dir.empty())
      return std::unexpected(make_error(
          ErrorKind::InvalidInput,
          fmt("the undo journal's place {} is in memory ({}): a power loss would lose it, and with it what "
              "the probe overwrote; choose a directory on a disk with --journal DIR",
              printable(setup.directory), *memory)));
    say(style, {.mark = Tag::Warn},
        " The undo journal is in memory ({}, {}): a power loss loses it, and with it what the probe "
        "overwrote\n",
        *memory, printable(setup.directory));
  }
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
          printable(path));
      continue;
    }
    say(style, {.mark = Tag::Warn}, " An earlier probe of this drive did not finish: restoring {}\n",
        printable(path));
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
        printable(own_name));
  }
  if (!found->needs_path.empty())
    return std::unexpected(make_error(
        ErrorKind::AlreadyExists,
        fmt("the undo journal {} may belong to this drive, which has no serial "
            "number; if it is the drive it was made for, restore it with: sudo "
            "capsleuth --restore {}, or delete it with: sudo capsleuth "
            "--discard-journal {}",
            printable(found->needs_path.front()), printable(identity.path), printable(identity.path))));

  // What the probe overwrites, at most the whole device: on a drive with no
  // flaw, twice the cache bound past its edges. Measured once the journals
  // of an earlier run are restored and gone.
  const std::uint64_t needed = std::min(device.size(), JOURNAL_ROOM);
  if (const std::optional<std::uint64_t> free = free_space_of(setup.directory); free && *free < needed)
    return std::unexpected(make_error(
        ErrorKind::StorageFull, fmt("the undo journal needs {:.0f} MiB in {} and {:.0f} MiB are free: choose "
                                    "another place with --journal DIR",
                                    bytes_to_mib(static_cast<double>(needed)), printable(setup.directory),
                                    bytes_to_mib(static_cast<double>(*free)))));

  const std::span<const std::byte> run_bytes(run.bytes.data(), run.bytes.size());
  Result<UndoJournal> journal = create_journal(setup.directory, identity, run_bytes);
  if (!journal) return std::unexpected(journal.error());
  setup.journal = std::move(*journal);
  say(style, {.mark = Tag::Ok}, " Undo journal: {}\n", printable(setup.journal->path));
  return setup;
}

Result<JournalEnd> end_own_journal(const std::string& path, SectorDevice& device,
                                   const DeviceIdentity& identity, const Result<ProbeOutcome>& outcome,
                                   const OutputStyle& style) {
  // Every write refused: what the journal saved is still on the drive.
  const bool untouched = outcome && outcome->status == ProbeStatus::WriteProtected &&
                         outcome->bytes_written == 0 && journal_unchanged(path, device);
  if (untouched) {
    if (const Result<void> removed = remove_journal(path); !removed) return std::unexpected(removed.error());
    say(style, {.lead = "\n", .mark = Tag::Ok},
        " Nothing to restore: the drive took no write, and what the journal saved reads back as it was\n");
    return JournalEnd::Unneeded;
  }
  say(style, {.lead = "\n", .mark = Tag::Restoring}, " Restoring what the probe overwrote...\n");
  // The run's own journal, matched by the device it opened (one without
  // a serial too), read back past the cache the probe proved, and
  // forgiven where the probe saw the flash itself lose data.
  RestoreRequest request{.own = true};
  if (outcome) {
    if (outcome->cache_bound_bytes > 0) request.cache_bound_bytes = outcome->cache_bound_bytes;
    // Flash proven to keep every sector it was given: a cache that
    // answers the read-back says what the flash holds anyway, so the
    // write-back is read at once, not written a second time.
    if (outcome->exact && outcome->pattern == CapacityPattern::Genuine && outcome->failing_sectors == 0 &&
        outcome->io_errors == 0)
      request.cache_bound_bytes = 0;
    request.damaged = damaged_sectors_of(*outcome);
  }
  if (const Result<void> restored = restore_from(path, device, identity, request, style); !restored)
    return std::unexpected(restored.error());
  return JournalEnd::Restored;
}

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

int end_probe_run(const ProbeEnding& e, const BlockTarget& target, ResultsOutput& output,
                  const OutputStyle& style) {
  const ProbeVerdict verdict = judge_probe(e.outcome);
  ProbeReportContext context{target, e.elapsed};
  context.restore = e.restore;
  print_probe_report(e.outcome, verdict, context, style);
  ProbeResults results;
  results.outcome = e.outcome;
  results.verdict = verdict;
  results.target = target;
  results.seconds = e.elapsed.count();
  results.restore_seconds = e.restore ? e.restore->count() : 0.0;
  results.journal = e.journal;
  results.journal_path = e.journal_path;
  const int judged = e.restore_error ? EXIT_FAILED : status_of(verdict);
  const int status = write_probe_results(output, results, judged);
  close_interrupt_messages();
  if (e.restore_error) {
    say(style, {.label = "Test failed - the drive was not restored", .look = RED | BOLD}, "\n");
    err("Error: the drive was not restored: " + e.restore_error->text + "\n");
    return status;
  }
  // Results that could not be written end the run on that error instead.
  if (status == judged) print_last_lines(e.outcome, verdict, style);
  return status;
}

std::expected<ResultsOutput, int> open_results(const ResultsRequest& request) {
  if (const Result<void> checked = check_results_request(request); !checked) {
    err("Error: " + render_error(checked.error()) + "\n");
    return std::unexpected(EXIT_USAGE);
  }
  Result<ResultsOutput> output = open_results_output(request);
  if (!output) return std::unexpected(fail_with(render_error(output.error())));
  return std::move(*output);
}

bool names_block_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

int run_probe(const Args& args, const ProbeRunSystem& system) {
  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  const Result<dev_t> rdev = block_device_number(args.file_path);
  if (!rdev) return fail_with(render_error(rdev.error()));
  std::expected<ResultsOutput, int> output =
      open_results({.json_path = args.json_path, .plot_path = args.plot_path, .device = *rdev});
  if (!output) return output.error();
  print_banner(style);

  const Result<BlockTarget> target = check_block_target(args.file_path, *rdev, real_block_checks(args.force));
  if (!target) return fail_with(target.error().text);
  Result<std::unique_ptr<BlockDevice>> opened = open_block_device(args.file_path, *rdev);
  if (!opened) return fail_with(render_error(opened.error()));
  BlockDevice& device = **opened;
  const DeviceIdentity identity = identity_of(*target, device);
  say(style, {.mark = Tag::Target}, " Device: {} ({:.2f} GB claimed, {} sectors of {} bytes)\n",
      printable(args.file_path), bytes_to_gb(static_cast<double>(device.size())),
      device.size() / device.sector_size(), device.sector_size());
  // Before anything is saved or written: a drive that takes no writes cannot
  // be probed, and would otherwise look like one that loses them all.
  if (device.read_only()) {
    say(style, {.mark = Tag::Locked}, " The kernel says the drive is read-only: nothing is written to it\n");
    return end_probe_run({.outcome = write_protected_outcome(device)}, *target, *output, style);
  }

  if (args.destructive)
    if (const std::optional<int> ended = confirm_erase(
            args.yes, "--destructive erases the drive: confirm it with --yes when not on a terminal",
            fmt("--destructive erases everything on {}. Type yes to go on: ", printable(args.file_path)),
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
                             printable(journal->journal->path)));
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
  events.finish();
  const Clock::time_point probed_at = Clock::now();

  ProbeEnding ending;
  if (journal) {
    const std::string& path = journal->journal->path;
    const Result<JournalEnd> ended = end_own_journal(path, device, identity, outcome, style);
    ending.journal = ended ? *ended : JournalEnd::Kept;
    if (!ended) {
      ending.restore_error = ended.error();
      ending.journal_path = path;
    }
    ending.restore = Clock::now() - probed_at;
  }
  ending.elapsed = Clock::now() - start;
  if (journal_failed())
    err("Error: the undo journal " + printable(journal->journal->path) +
        " could not take more (is its disk full?): the probe stopped before its end\n");
  if (!outcome) {
    close_interrupt_messages();
    if (ending.restore_error) err("Error: the drive was not restored: " + ending.restore_error->text + "\n");
    return fail_with(render_error(outcome.error()));
  }
  ending.outcome = *outcome;
  return end_probe_run(ending, *target, *output, style);
}

}  // namespace capsleuth
