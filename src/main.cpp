#include "analysis/report.h"
#include "driver.h"
#include "verify/cleanup.h"
#include "verify/verifier.h"
#include "write/writer.h"

int main(int argc, char** argv) {
  using namespace capsleuth;
  const Phases phases{
      .write = run_write_phase,
      .verify = run_verification,
      .report = analyze_and_report,
      .cleanup = cleanup_test_files,
      .install_interrupt = install_interrupt_handler,
  };
  return run(argc, argv, phases);
}
