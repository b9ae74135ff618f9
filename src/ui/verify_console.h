#pragma once

#include <optional>

#include "ui/progress.h"
#include "ui/style.h"
#include "verify/verify_events.h"

namespace capsleuth {

/// The read-back pass on the console: its messages on stdout in the run's
/// style, the progress line of the file being read on `terminal`.
class ConsoleVerifyEvents final : public VerifyEvents {
 public:
  explicit ConsoleVerifyEvents(OutputStyle style, ProgressTerminal terminal = stderr_terminal())
      : style_(style), terminal_(std::move(terminal)) {}
  const OutputStyle& style() const { return style_; }

  void clearing_cache(CacheClearing clearing) override;
  void files_found(std::size_t count) override;
  void file_started(std::size_t number, std::size_t count, std::string_view path) override;
  void file_unreadable(const Error& error) override;
  void file_empty() override;
  void file_short(std::uint64_t missing) override;
  void file_reading(std::uint64_t bytes, const FileInPhase& file) override;
  void read_progress(std::uint64_t blocks, std::uint64_t unique, std::uint64_t damaged) override;
  void file_verified(std::uint64_t blocks) override;
  void file_closed() override;
  void loop_found(std::uint64_t number, std::uint64_t first_at, std::uint64_t at) override;
  void stopped_by_user() override;
  void pass_ended(const PhaseProfile& profile) override;

 private:
  OutputStyle style_;
  ProgressTerminal terminal_;
  std::optional<ProgressLine> bar_;  // of the file being read
};

}  // namespace capsleuth
