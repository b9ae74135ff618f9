#include "analysis/report.h"
#include "driver.h"
#include "verify/cleanup.h"
#include "verify/verifier.h"
#include "write/writer.h"

int main(int argc, char** argv) {
  using namespace capsleuth;
  // Casts pick the real-system overloads (the others take test seams).
  const Phases phases{
      .write = static_cast<Result<std::uint64_t> (*)(const std::string&, std::uint64_t, InterruptFlag, bool,
                                                     double, OutputStyle)>(run_write_phase),
      .verify =
          static_cast<Result<VerifyStats> (*)(const std::string&, InterruptFlag, bool)>(run_verification),
      .report = analyze_and_report,
      .cleanup = cleanup_test_files,
      .install_interrupt = install_interrupt_handler,
  };
  return run(argc, argv, phases);
}
