#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/driver.h"
#include "app/interrupt.h"
#include "device/cleanup.h"
#include "device/target.h"
#include "ui/report.h"
#include "verify/verifier.h"
#include "write/writer.h"

namespace {

// A standard stream closed by the parent (`<&- >&-`) would hand its number to
// the first file opened, the messages meant for the terminal would land in a
// test file or the results, and a genuine drive would read back as damaged.
void reopen_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace capsleuth;
  reopen_closed_standard_streams();
  // Every test file is held open until it is deleted: as many descriptors as allowed.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A reader that goes away (capsleuth ... | head) must not kill the run
  // before it cleans up: writes then fail with EPIPE, which ends the run.
  std::signal(SIGPIPE, SIG_IGN);
  // The cast picks the real-system overload (the other takes test seams).
  const Phases phases{
      .open_series = [](const std::string& file_path) { return open_series(file_path); },
      .write = run_write_phase,
      .verify = static_cast<Result<VerifyStats> (*)(TestSeries&, const VerifyOptions&, VerifyEvents&,
                                                    PhaseProfile&)>(run_verification),
      .report = print_report,
      .cleanup = cleanup_test_files,
      .check_target = check_series_target,
      .install_interrupt = install_interrupt_handler,
  };
  return run(argc, argv, phases);
}
