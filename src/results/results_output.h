#pragma once
// Where the results of a run go: the JSON document and the speed plot. Both
// are opened when the run starts, so that a path that cannot be written ends
// the run before it tests anything, not after hours of it.

#include <string>
#include <string_view>

#include "core/error.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// The open results files; a descriptor is -1 when that result was not asked for.
struct ResultsOutput {
  UniqueFd json;
  std::string json_name;  // the path as given, or "standard output"
  UniqueFd plot;
  std::string plot_name;
};

/// Creates or replaces the files asked for (empty paths: none), as a shell's
/// redirection would. The path "-" (for one of them) takes the standard
/// output the run started with, and what the run prints on stdout goes to
/// stderr from then on. Fails with "Failed to create PATH: ..." and the
/// system's kind.
Result<ResultsOutput> open_results_output(const std::string& json_path, const std::string& plot_path);

/// Writes `text` whole to `fd` and closes it. Fails with "Failed to write NAME: ...".
Result<void> write_result(UniqueFd& fd, std::string_view name, std::string_view text);

}  // namespace capsleuth
