#pragma once

#include <optional>
#include <string>

#include "ui/progress.h"
#include "ui/style.h"
#include "write/write_events.h"

namespace capsleuth {

/// The write phase on the console: its messages on stdout in the run's
/// style, the progress line of the file being written on `terminal`.
class ConsoleWriteEvents final : public WriteEvents {
 public:
  explicit ConsoleWriteEvents(OutputStyle style, ProgressTerminal terminal = stderr_terminal())
      : style_(style), terminal_(std::move(terminal)) {}
  const OutputStyle& style() const { return style_; }

  void space_probe_started(std::string_view dir) override;
  void space_figures(std::uint64_t total, std::uint64_t used, std::uint64_t available) override;
  void statvfs_failed(int os_code) override;
  void df_figure(std::uint64_t available) override;

  void leftovers_removed(const RemovalReport& removal) override;
  void margin_clamped(double used, double given) override;
  void target_chosen(std::string_view dir, std::string_view placement) override;
  void max_mode_planned(double margin, std::uint64_t bytes) override;
  void max_mode_fallback() override;
  void space_checked(std::uint64_t required, std::uint64_t available) override;
  void planned(std::uint64_t bytes) override;

  void file_started(std::uint64_t number, std::string_view path, std::uint64_t bytes) override;
  void run_progress(std::uint64_t written, std::uint64_t free) override;
  void file_writing(const FileInPhase& file) override;
  void write_progress(std::uint64_t blocks, std::uint64_t bytes_queued) override;
  void file_written(std::uint64_t blocks) override;
  void file_closed() override;
  void file_created(double seconds, std::uint64_t bytes) override;
  void stopped_by_user() override;
  void write_failed(const Error& error) override;
  void file_skipped() override;
  void stopped_before(std::string_view path) override;

  void space_low(std::uint64_t free) override;
  void space_check_failed(const Error& error) override;
  void loss_proven(std::uint64_t at, bool stopping) override;

  void disk_full(std::uint64_t bytes_queued) override;
  void final_free_space(std::uint64_t free) override;
  void drive_filled(std::uint64_t written) override;
  void full_at_file(std::uint64_t number, std::uint64_t written) override;

  void summary_started(const WriteSummary& summary) override;
  void summary_ended(const WriteSummary& summary, std::optional<std::uint64_t> free,
                     const PhaseProfile& profile) override;

 private:
  OutputStyle style_;
  ProgressTerminal terminal_;
  std::optional<ProgressLine> bar_;          // of the file being written
  std::string target_dir_;                   // named by the target's line
  bool planned_ = false;                     // the plan stands: later space probes are quiet
  bool max_mode_ = false;                    // a MAX run: files go on until the drive is full
  std::optional<std::uint64_t> full_at_;     // a full drive met, said once its meaning is known
  std::optional<std::uint64_t> final_free_;  // what was free then
};

}  // namespace capsleuth
