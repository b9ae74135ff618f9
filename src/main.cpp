#include <csignal>

#include "analysis/report.h"
#include "driver.h"
#include "verify/cleanup.h"
#include "verify/verifier.h"
#include "write/writer.h"

int main(int argc, char** argv) {
  using namespace capsleuth;
  // A reader that goes away (capsleuth ... | head) must not kill the run
  // before it cleans up: writes then fail with EPIPE, which ends the run.
  std::signal(SIGPIPE, SIG_IGN);
  // Casts pick the real-system overloads (the others take test seams).
  const Phases phases{
      .open_series = [](const std::string& file_path) { return open_series(file_path); },
      .write = run_write_phase,
      .verify = static_cast<Result<VerifyStats> (*)(TestSeries&, InterruptFlag, bool)>(run_verification),
      .report = analyze_and_report,
      .cleanup = cleanup_test_files,
      .install_interrupt = install_interrupt_handler,
  };
  return run(argc, argv, phases);
}
