#include "results/results_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.h"

namespace capsleuth {

namespace {

constexpr std::string_view STANDARD_OUTPUT = "standard output";

Result<UniqueFd> create(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return fail(file_error("create", lossy_utf8(path), last_os_error()));
  return fd;
}

// A copy of stdout for the results; stdout itself then writes to stderr.
Result<UniqueFd> divert_standard_output() {
  std::fflush(stdout);
  UniqueFd original(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (original.get() < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    return fail(file_error("redirect", STANDARD_OUTPUT, last_os_error()));
  return original;
}

}  // namespace

Result<ResultsOutput> open_results_output(const std::string& json_path, const std::string& plot_path) {
  ResultsOutput output;
  if (!plot_path.empty()) {
    Result<UniqueFd> plot = plot_path == "-" ? divert_standard_output() : create(plot_path);
    if (!plot) return fail(plot.error());
    output.plot = std::move(*plot);
    output.plot_name = plot_path == "-" ? std::string(STANDARD_OUTPUT) : lossy_utf8(plot_path);
  }
  if (!json_path.empty()) {
    Result<UniqueFd> json = json_path == "-" ? divert_standard_output() : create(json_path);
    if (!json) return fail(json.error());
    output.json = std::move(*json);
    output.json_name = json_path == "-" ? std::string(STANDARD_OUTPUT) : lossy_utf8(json_path);
  }
  return output;
}

Result<void> write_result(UniqueFd& fd, std::string_view name, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error("write", name, last_os_error()));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return fail(file_error("write", name, last_os_error()));
  return {};
}

}  // namespace capsleuth
