#pragma once
// Where the results of a run go: the JSON document and the speed plot. Both
// are opened when the run starts, so that a path that cannot be written ends
// the run before it tests anything, not after hours of it. A results file is
// a regular file the user named, or a new one: never a device, a FIFO, a
// directory, a link, one of the test's own files or the drive under test.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// The results files a run was asked for, and what they must not be.
struct ResultsRequest {
  std::string json_path{};  // empty: none; "-": standard output
  std::string plot_path{};
  /// The base of the test files' names (FILE_PATH, or DIR/testfile.dat) of a
  /// file-level run; empty for a run on a block device.
  std::string test_base{};
  /// The block device under test; 0 for a file-level run.
  dev_t device = 0;
};

/// The open results files; a descriptor is -1 when that result was not asked for.
struct ResultsOutput {
  UniqueFd json;
  std::string json_name;  // the path as given, or "standard output"
  UniqueFd plot;
  std::string plot_name;
};

/// The reasons a results path is refused, before anything is created or
/// truncated: both results on one file (standard output included), a path
/// that is not a regular file (checked without following a link at its
/// end), a test file of the run, the drive under test. The error's text names
/// the option, the path and the reason.
Result<void> check_results_request(const ResultsRequest& request);

/// Creates or empties the files asked for, each opened without following a
/// link and checked through its descriptor to be the regular file the check
/// saw. The path "-" takes the standard output the run started with, and
/// what the run prints on stdout goes to stderr from then on. Fails with
/// "Failed to create PATH: ..." and the system's kind, or with the refusal
/// when the path changed into something else since the check.
Result<ResultsOutput> open_results_output(const ResultsRequest& request);

/// Writes `text` whole to `fd` and closes it. Fails with "Failed to write NAME: ...".
Result<void> write_result(UniqueFd& fd, std::string_view name, std::string_view text);

}  // namespace capsleuth
