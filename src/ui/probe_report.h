#pragma once
// What a device probe shows on the console: its progress as it goes and the
// fraud report at the end, under the headings of the file-level report.

#include <chrono>
#include <optional>
#include <string>

#include "device/block_target.h"
#include "probe/probe.h"
#include "probe/verdict.h"
#include "ui/progress.h"
#include "ui/style.h"

namespace capsleuth {

/// The probe's events as lines on standard output: each phase as it starts,
/// and each finding worth knowing at once (a cache pushed out, the first
/// aliasing or loss, the boundary); on a terminal, a status line below them
/// with the phase, the bytes written and read and the time so far.
class ConsoleProbeEvents final : public ProbeEvents {
 public:
  /// `journaled`: an undo journal saves what the probe overwrites, and the
  /// console says so when it starts.
  ConsoleProbeEvents(OutputStyle style, std::uint32_t sector_size, bool journaled,
                     ProgressTerminal terminal = stderr_terminal())
      : style_(style), sector_size_(sector_size), journaled_(journaled), line_(style, std::move(terminal)) {}
  void phase_started(ProbePhase phase) override;
  void progress(std::uint64_t bytes_written, std::uint64_t bytes_read) override;
  void found(const ProbeFinding& finding) override;
  /// Takes the status line away: the probe is over.
  void finish() { line_.end(); }

 private:
  void show_line();

  OutputStyle style_;
  std::uint32_t sector_size_;
  bool journaled_;
  StatusLine line_;
  ProbePhase phase_ = ProbePhase::Writing;
  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;
  unsigned told_phases_ = 0;
  bool told_aliasing_ = false;
  bool told_loss_ = false;
  bool told_io_error_ = false;
};

/// Everything the report shows besides the outcome.
struct ProbeReportContext {
  BlockTarget target{};
  std::chrono::duration<double> elapsed{};  // the whole run, the restore included
  bool fixing = false;                      // the fix follows: the report does not point to it
  /// The restore's share of elapsed, when there was one.
  std::optional<std::chrono::duration<double>> restore{};
};

/// The fraud report of a probe: the device, statistics, capacities, the
/// level, the pattern and what to do next (the sector a partition must end
/// before, on a fake).
void print_probe_report(const ProbeOutcome& outcome, const ProbeVerdict& verdict,
                        const ProbeReportContext& context, OutputStyle style);

}  // namespace capsleuth
