/*
 * Turns a drive that claims more than it holds into one with a partition that fits its real
 * capacity, and proves the result with a file test. run_fix drives it all: arguments, drive and
 * tools are checked first, then the user confirms, and the probe writes through an undo journal.
 * Its outcome feeds plan_fix, and until that plan is accepted a refusal restores the drive from
 * the journal. After that the journal is deleted, the device closed, and the fix steps run, with
 * prove_on as their last word. The results structure collects the probe, the plan and the outcome
 * along the way.
 */
#include "app/fix_run.h"

#include <sys/statvfs.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/interrupt.h"
#include "app/size.h"
#include "core/block.h"
#include "core/file_system_kind.h"
#include "core/partition_plan.h"
#include "core/text.h"
#include "core/units.h"
#include "device/block_device.h"
#include "device/block_target.h"
#include "device/journaled_device.h"
#include "device/make_fs.h"
#include "device/private_mount.h"
#include "device/undo_journal.h"
#include "fix/device_steps.h"
#include "fix/fix.h"
#include "probe/probe.h"
#include "probe/verdict.h"
#include "results/probe_results.h"
#include "results/results_output.h"
#include "ui/fix_console.h"
#include "ui/message.h"
#include "ui/probe_report.h"
#include "ui/style.h"

namespace capsleuth {

namespace {

using Clock = std::chrono::steady_clock;

// For ends that need no closing line on stdout: before the probe starts, the error on stderr is
// enough.
int fail_with(const std::string& text) {
  err("Error: " + text + "\n");
  return EXIT_FAILED;
}

// The last line on stdout, and the error on stderr.
int end_failed(const OutputStyle& style, std::string_view line, const std::string& error) {
  // The interrupt thread prints while holding the same mutex this call takes, so its message comes
  // either before the closing line or not at all.
  close_interrupt_messages();
  say(style, {.lead = "\n", .label = line, .look = RED | BOLD}, "\n");
  err("Error: " + error + "\n");
  return EXIT_FAILED;
}

// What was asked for, checked before the drive is touched.
struct FixRequest {
  LabelKind label = LabelKind::Dos;
  // Empty when the user named none: plan_fix then picks by the size of the planned partition.
  std::optional<FsKind> fs;
  // In bytes, and an upper limit for the partition; empty means all of the real capacity.
  std::optional<std::uint64_t> size;
};

Result<FixRequest> read_request(const Args& args) {
  FixRequest request;
  // A label that does not parse leaves the Dos default in place.
  if (const std::optional<LabelKind> label = parse_label(args.label)) request.label = *label;
  if (!args.fs.empty()) request.fs = parse_fs(args.fs);
  if (!args.fix_size.empty()) {
    request.size = parse_size(args.fix_size);
    // Zero is refused together with text that does not parse, so a size that is present is at
    // least one byte.
    if (!request.size || *request.size == 0)
      return fail(
          make_error(ErrorKind::InvalidInput,
                     "--fix-size takes the partition's size, such as 7.5G: " + printable(args.fix_size)));
  }
  // The label rules depend on the file system. When none was named, this check has to wait for
  // plan_fix, which knows the default.
  if (request.fs)
    if (const Result<void> label = check_fs_label(*request.fs, args.fs_label); !label)
      return fail(label.error());
  return request;
}

// A partition of the first `usable` sectors of the drive the probe found.
PartitionRequest partition_request(const ProbeOutcome& outcome, std::uint64_t usable, LabelKind label) {
  PartitionRequest request;
  // The claimed sector count, not the real one: the table describes the drive as the kernel sees
  // it, while usable_sectors keeps the partition within what really stores data.
  request.device_sectors = outcome.claimed_bytes / outcome.sector_size;
  request.sector_size = outcome.sector_size;
  request.usable_sectors = usable;
  request.label = label;
  // Taken from the real capacity even when --fix-size lowers `usable`, because the wrap is a
  // property of the drive. With 300 real sectors, claimed sector 999 lands on 999 mod 300 = 99.
  // Zero stands for a drive that does not wrap.
  request.wrap_modulus = outcome.pattern == CapacityPattern::Wrap ? outcome.real_sectors : 0;
  return request;
}

// The plan for what the probe found: the partition of the real capacity (or
// of the size asked for, never past it) and its file system.
Result<FixPlan> plan_fix(const Args& args, dev_t disk, const FixRequest& request,
                         const ProbeOutcome& outcome) {
  std::uint64_t usable = outcome.real_sectors;
  if (request.size) {
    // Rounds down to whole sectors: 1,000,000 bytes at 512 a sector give 1953. The comparison is
    // in sectors too, so with 1000 real sectors (512,000 bytes) a request for 512,300 bytes still
    // passes, as 1000.
    const std::uint64_t asked = *request.size / outcome.sector_size;
    if (asked > usable)
      return fail(
          make_error(ErrorKind::InvalidInput,
                     fmt("--fix-size {} is past the real capacity the probe found, {} bytes ({:.2f} GB)",
                         printable(args.fix_size), outcome.real_bytes,
                         bytes_to_gb(static_cast<double>(outcome.real_bytes)))));
    usable = asked;
  }
  Result<PartitionPlan> planned = plan_partition(partition_request(outcome, usable, request.label));
  if (!planned) return fail(planned.error());
  FixPlan plan;
  plan.disk_path = args.file_path;
  plan.disk_device = disk;
  plan.partition = *planned;
  const std::uint64_t bytes = partition_bytes(*planned);
  // The default goes by the bytes of the planned partition, which can be far fewer than the drive
  // claims, so it may differ from what the claimed size would suggest.
  plan.fs = request.fs.value_or(default_fs(bytes));
  plan.fs_label = args.fs_label;
  // Makes up for the check read_request skipped when no file system was named; a named one has
  // already passed it.
  if (!request.fs)
    if (const Result<void> label = check_fs_label(plan.fs, plan.fs_label); !label) return fail(label.error());
  if (bytes < min_partition_bytes(plan.fs))
    return fail(
        make_error(ErrorKind::InvalidInput,
                   fmt("a {} file system needs at least {:.0f} MiB and the partition holds {:.1f} MiB",
                       fs_name(plan.fs), bytes_to_mib(static_cast<double>(min_partition_bytes(plan.fs))),
                       bytes_to_mib(static_cast<double>(bytes)))));
  return plan;
}

// The proof: the file-level test of the mounted file system, all of it.
Result<ProofResult> prove_on(const std::string& directory, std::uint64_t size_bytes, const Args& args,
                             const Phases& phases, const StopFlag& flag) {
  // A fresh Args rather than a copy: only the display choices carry over, so the fix's own size,
  // file system and result paths do not reach the test.
  Args test;
  test.file_path = directory;
  test.no_color = args.no_color;
  test.ascii_only = args.ascii_only;
  // A file system that tells no size (fusefat says 0 blocks) is written up
  // to the partition's size, which it cannot exceed, until it takes no more.
  if (struct statvfs fs{}; ::statvfs(directory.c_str(), &fs) == 0 && fs.f_blocks == 0) {
    // Args carries sizes as text. If statvfs itself fails, neither this nor `force` is set and the
    // test runs with its defaults.
    test.size = std::to_string(size_bytes);
    test.force = true;
  }
  const FileTest done = run_file_test(test, phases, flag);
  // Asked before the verdict is read, so a test cut short is never taken for a proof. run_fix
  // looks for this error kind to tell an interruption from a failure.
  if (stop_requested(flag)) return fail(make_error(ErrorKind::Interrupted, "the proof was interrupted"));
  ProofResult proof;
  // Both must agree: a Genuine level with another exit status does not count as proof, and the
  // summary then says why.
  proof.genuine = done.status == EXIT_GENUINE && done.level == FraudLevel::Genuine;
  proof.summary = done.level ? std::string(level_name(*done.level)) : "no verdict";
  if (done.level == FraudLevel::Genuine && !proof.genuine)
    proof.summary += ", but the test did not end cleanly";
  return proof;
}

// What a dos table would give when a GPT's backup costs the partition room
// (on a wrapping drive it lands inside the real capacity); nullopt otherwise.
std::optional<double> larger_with_dos(const ProbeOutcome& outcome, const FixPlan& plan) {
  if (plan.partition.label != LabelKind::Gpt || outcome.pattern != CapacityPattern::Wrap) return std::nullopt;
  // Plans again with the full real capacity and a dos table, leaving --fix-size out. That is why
  // run_fix shows the comparison only when no size was asked for.
  const Result<PartitionPlan> other =
      plan_partition(partition_request(outcome, outcome.real_sectors, LabelKind::Dos));
  // This plan serves only for a hint, so its failure is no error, and an equal or smaller
  // partition gives nothing to report.
  if (!other || other->count <= plan.partition.count) return std::nullopt;
  return bytes_to_gb(static_cast<double>(partition_bytes(*other)));
}

// The file systems the fix may end up making: the one asked for, else the
// default for the largest partition the drive could hold, and FAT32 for a
// smaller real capacity.
std::vector<FsKind> possible_file_systems(const FixRequest& request, std::uint64_t claimed_bytes) {
  if (request.fs) return {*request.fs};
  // Before the probe the real capacity is unknown, so the claimed size, or the size asked for,
  // stands as the upper bound.
  const FsKind largest = default_fs(request.size.value_or(claimed_bytes));
  if (largest == FsKind::Vfat) return {FsKind::Vfat};
  return {largest, FsKind::Vfat};
}

// What the fix needs after its probe, checked while the drive is as it was:
// a kernel that reads its partitions, and the programs and drivers that make
// and mount the file system.
Result<void> check_fix_ready(const BlockTarget& target, const FixRequest& request,
                             std::uint64_t claimed_bytes) {
  if (!target.partitions)
    return fail(make_error(
        ErrorKind::InvalidInput,
        target.loop ? fmt("the kernel reads no partitions on {}: it was attached without partition scanning "
                          "(attach it with losetup -P)",
                          printable(target.path))
                    : fmt("the kernel reads no partitions on {}: it cannot hold a partition table",
                          printable(target.path))));
  for (const FsKind fs : possible_file_systems(request, claimed_bytes)) {
    // The mount check runs only if the mkfs check passed, and the first failure ends the loop.
    // With two candidates both must be ready, since the probe has yet to decide between them.
    Result<void> ready = check_mkfs_program(fs);
    if (ready) ready = check_mountable(fs);
    if (ready) continue;
    // The default may be one of two, by the real capacity: the user can choose.
    if (!request.fs)
      ready.error().text += fmt(" (the fix may make {}: --fs chooses the file system)", fs_name(fs));
    return ready;
  }
  return {};
}

int status_of(const FixOutcome& fixed) { return fixed.fixed() ? EXIT_GENUINE : EXIT_FAILED; }

}  // namespace

int run_fix(const Args& args, const Phases& phases, const ProbeRunSystem& system) {
  const OutputStyle style = decide_output_style(args.no_color, args.ascii_only);
  // Read once: the checks, the opening, the journal and the plan are all given this same number
  // beside the path.
  const Result<dev_t> rdev = block_device_number(args.file_path);
  if (!rdev) return fail_with(render_error(rdev.error()));
  std::expected<ResultsOutput, int> output =
      open_results({.json_path = args.json_path, .plot_path = args.plot_path, .device = *rdev});
  // The error side is already an exit status, so it is returned as it is.
  if (!output) return output.error();
  print_banner(style);
  const Result<FixRequest> request = read_request(args);
  if (!request) return fail_with(request.error().text);

  BlockChecks checks = real_block_checks(args.force);
  checks.command = "capsleuth --fix";
  const Result<BlockTarget> target = check_block_target(args.file_path, *rdev, checks);
  if (!target) return fail_with(target.error().text);
  Result<std::unique_ptr<BlockDevice>> opened = open_block_device(args.file_path, *rdev);
  if (!opened) return fail_with(render_error(opened.error()));
  std::unique_ptr<BlockDevice> device = std::move(*opened);
  const std::uint32_t sector_size = device->sector_size();
  say(style, {.mark = Tag::Target}, " Device: {} ({:.2f} GB claimed, {} sectors of {} bytes)\n",
      printable(args.file_path), bytes_to_gb(static_cast<double>(device->size())),
      device->size() / sector_size, sector_size);
  // This is what the kernel knows up front; the probe can still end as WriteProtected, which is
  // handled after it.
  if (device->read_only())
    return end_failed(style, "Fix failed - the drive is write-protected",
                      "the kernel says the drive is read-only (a lock switch, or flash gone read-only): "
                      "nothing can be written to it");
  // A cheap early refusal against the claimed size. The stricter limit, the real capacity, is
  // applied by plan_fix once the probe has found it.
  if (request->size && *request->size > device->size())
    return fail_with(fmt("--fix-size {} is more than the {:.2f} GB the drive claims",
                         printable(args.fix_size), bytes_to_gb(static_cast<double>(device->size()))));

  // Whatever the fix needs later is checked while the drive is still as it was.
  if (const Result<void> ready = check_fix_ready(*target, *request, device->size()); !ready)
    return fail_with(ready.error().text + "; nothing was written");

  // Holds a value only when the run ends here; an empty result means go on. It comes after the
  // readiness checks, so nobody is asked to confirm a fix that could not start.
  if (const std::optional<int> ended = confirm_erase(
          args.yes, "--fix erases the drive: confirm it with --yes when not on a terminal",
          fmt("--fix erases everything on {} and gives it a new partition table. Type yes to go on: ",
              printable(args.file_path)),
          system))
    return *ended;
  // From here a first stop signal only sets the flag, which lets the code below restore the drive
  // before it ends.
  const std::optional<StopFlag> stoppable = start_stoppable_run(system);
  if (!stoppable) return EXIT_NO_HANDLER;
  const StopFlag& flag = *stoppable;

  // The probe keeps an undo journal until the plan for the drive is
  // accepted: a fix refused after the probe gives the drive back as it was.
  ProbeOptions options;
  // One id ties the run together: it goes to the journal and also yields the probe's seed below.
  options.run = new_run_id();
  const DeviceIdentity identity = identity_of(*target, *device);
  Result<JournalSetup> journal = set_up_journal(args, *rdev, *device, identity, options.run, style);
  if (!journal) return fail_with(journal.error().text);
  const std::string journal_path = journal->journal->path;
  // A forced exit skips give_back, so the note tells the user where the undo data remains. It is
  // replaced once the journal is gone.
  set_forced_exit_note(
      fmt("The undo journal stays at {}: the next run on the drive restores it", printable(journal_path)));
  ConsoleProbeEvents probe_events(style, sector_size, true);
  const auto journal_failed = [&journal] { return journal->journal->broken; };
  // A broken journal stops the probe just as a signal does: writes it could not record could not
  // be undone. The lambda reads the journal object, so it must not be called after that object is
  // reset.
  options.stop_requested = [&flag, &journal_failed] { return stop_requested(flag) || journal_failed(); };
  std::copy_n(reinterpret_cast<const unsigned char*>(options.run.bytes.data()), sizeof options.seed,
              reinterpret_cast<unsigned char*>(&options.seed));
  const Clock::time_point start = Clock::now();
  // The inner scope ends the journaling wrapper with the probe; restoring later works on the plain
  // device.
  Result<ProbeOutcome> outcome = [&] {
    JournaledDevice journaled(*device, *journal->journal);
    return probe_device(journaled, options, probe_events);
  }();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  probe_events.finish();
  if (journal_failed())
    err("Error: the undo journal " + printable(journal_path) +
        " could not take more (is its disk full?): the probe stopped before its end\n");

  // Ends a fix refused after the probe: the drive restored from the journal.
  // The error, with what became of the drive.
  const auto give_back = [&](const std::string& why) {
    // Needs the journal file and the open device, so it can be used only until both are given up
    // below. Callers pass its result to end_failed, so the restore is over before the closing line
    // is printed.
    const Result<JournalEnd> ended = end_own_journal(journal_path, *device, identity, outcome, style);
    if (ended) return why + "; the drive is as it was before the fix";
    return why + "; the drive was not restored: " + ended.error().text;
  };
  if (!outcome)
    return end_failed(style, "Fix failed - nothing fixed", give_back(render_error(outcome.error())));
  const ProbeVerdict verdict = judge_probe(*outcome);
  print_probe_report(*outcome, verdict, ProbeReportContext{*target, elapsed, true}, style);

  ProbeResults results;
  results.outcome = *outcome;
  results.verdict = verdict;
  results.target = *target;
  results.seconds = elapsed.count();
  // Must exist before the branches below, which write through results.fix without checking it.
  results.fix.emplace();
  const auto finish = [&](int status) { return write_probe_results(*output, results, status); };

  if (outcome->status == ProbeStatus::WriteProtected) {
    results.fix->error = "the drive is write-protected";
    return finish(end_failed(style, "Fix failed - the drive is write-protected",
                             give_back("the drive takes no writes (a lock switch, or flash gone read-only): "
                                       "nothing can be written to it")));
  }
  if (!verdict.given) {
    // Read before give_back, so a signal that arrives during the restore does not relabel a failed
    // probe as interrupted.
    const bool stopped = stop_requested(flag);
    results.fix->error = stopped ? "interrupted" : "the probe did not finish";
    // Restores while interrupt messages are still open: a stop signal during a long restore is
    // still acknowledged on screen.
    const std::string error = give_back("the probe did not finish: no partition table was written");
    close_interrupt_messages();
    say(style,
        {.lead = "\n",
         .label = stopped ? "Fix interrupted - nothing fixed" : "Fix failed - nothing fixed",
         .look = (stopped ? YELLOW : RED) | BOLD},
        "\n");
    err("Error: " + error + "\n");
    return finish(EXIT_FAILED);
  }
  // Any one of the three is enough: a single failing sector or I/O error refuses the fix, even
  // under another verdict type.
  if (verdict.type == FraudType::FailingFlash || outcome->failing_sectors > 0 || outcome->io_errors > 0) {
    results.fix->error = "the drive fails inside its real capacity";
    return finish(end_failed(style, "Fix failed - nothing fixed",
                             give_back("the drive fails inside its real capacity: no partition can avoid "
                                       "that; do not use it")));
  }
  Result<FixPlan> plan = plan_fix(args, *rdev, *request, *outcome);
  if (!plan) {
    results.fix->error = plan.error().text;
    return finish(end_failed(style, "Fix failed - nothing fixed",
                             give_back(plan.error().text + "; no partition table was written")));
  }
  // The plan is accepted: from here the drive's data is given up, as the user confirmed.
  if (const Result<void> removed = remove_journal(journal_path); !removed) {
    // The fix has written no table yet, so restoring is still attempted when the journal cannot be
    // removed.
    results.fix->error = removed.error().text;
    return finish(end_failed(style, "Fix failed - nothing fixed",
                             give_back(render_error(removed.error()) + "; no partition table was written")));
  }
  // After this neither journal_failed nor give_back may be called.
  journal.value().journal.reset();
  // Stored before the steps run, so the results hold the plan even if a step fails.
  results.fix->plan = *plan;
  if (const std::optional<double> dos_gb = larger_with_dos(*outcome, *plan); dos_gb && !request->size)
    say(style, {.lead = "\n", .mark = Tag::Warn},
        " On this drive a GPT's backup copy lands inside the real capacity: the partition ends before it, "
        "{:.2f} GB instead of the {:.2f} GB a dos table (--label dos) would give\n",
        bytes_to_gb(static_cast<double>(partition_bytes(plan->partition))), *dos_gb);

  // The partition table is written through a descriptor of its own, and the
  // new partition must be free to mount.
  device.reset();
  // Replaces the note about the undo journal, which no longer exists.
  set_forced_exit_note(fmt("The fix of {} did not finish: its partition and file system are not proven",
                           printable(args.file_path)));
  // Declared before `steps`, which is built on it by reference, so it is destroyed after them.
  DeviceSteps held;
  const FixSystem steps = device_fix_system(held, [&](const std::string& directory) {
    return prove_on(directory, partition_bytes(plan->partition), args, phases, flag);
  });
  ConsoleFixEvents fix_events(style);
  const FixOutcome fixed = run_fix_steps(*plan, steps, fix_events);
  results.fix->outcome = fixed;

  close_interrupt_messages();
  if (fixed.fixed()) {
    say(style, {.lead = "\n", .mark = Tag::Ok}, " Fixed: {}, {}, {:.2f} GB, proven GENUINE\n",
        printable(fixed.partition_path), fs_name(plan->fs),
        bytes_to_gb(static_cast<double>(partition_bytes(plan->partition))));
    say(style, {.mark = Tag::Warn},
        " Formatting the drive to its full claimed size in another tool brings the data loss back.\n");
    // finish can return a different status from the one passed in, so the completed line waits for
    // it and is printed only if the status is still EXIT_GENUINE.
    const int status = finish(status_of(fixed));
    if (status == EXIT_GENUINE)
      say(style, {.lead = "\n", .label = "Fix completed: the new partition is proven", .look = GREEN | BOLD},
          "\n");
    return status;
  }
  say(style, {.lead = "\n", .mark = Tag::Warn}, " The drive is left {}\n",
      drive_state_text(fixed.left, *plan, fixed.mount_path));
  // Decided by the error of the fix, not by the stop flag: a signal that comes after a real
  // failure leaves it reported as a failure.
  const bool stopped = fixed.error && fixed.error->kind == ErrorKind::Interrupted;
  const int status = finish(EXIT_FAILED);
  say(style,
      {.lead = "\n",
       .label = stopped ? "Fix interrupted - not fixed" : "Fix failed - not fixed",
       .look = (stopped ? YELLOW : RED) | BOLD},
      "\n");
  if (fixed.error) err("Error: the fix failed: " + render_error(*fixed.error) + "\n");
  return status;
}

}  // namespace capsleuth
