/*
 * Opens the destinations a run's results go to and later writes each finished text to its
 * descriptor. open_results_output runs check_results_request first, so a refused request leaves
 * both files untouched. The type test is then repeated on the open descriptor, because a path can
 * come to name something else between the two steps. Both passes word their refusals through the
 * same helpers. The caller hands each descriptor to write_result once, since that call closes it.
 */
#include "results/results_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/naming.h"
#include "core/text.h"
#include "device/series.h"

namespace capsleuth {

namespace {

constexpr std::string_view STANDARD_OUTPUT = "standard output";

// Borrows the path, so the request it was built from must outlive it.
struct Named {
  std::string_view option;
  const std::string& path;
};

Error refusal(const Named& named, std::string_view why) {
  return make_error(ErrorKind::InvalidInput, fmt("{} {} {}", named.option, printable(named.path), why));
}

// What a file of this type is, in a refusal; empty for a regular file.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return "is a symbolic link; name the file itself";
  if (S_ISDIR(mode)) return "is a directory; name a file to write the results to";
  if (S_ISBLK(mode)) return "is a block device, not a file; write the results to a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a file; write the results to a regular file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a file; write the results to a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a file; write the results to a regular file";
  return "is not a regular file; write the results to a regular file";
}

// The directory part of `path`, resolved when it exists; spelled as given otherwise.
std::string resolved_directory(const std::string& path) {
  // Only the directory is resolved, as the file itself may not exist yet. realpath allocates its
  // result with malloc, hence the free deleter.
  const std::string dir = series_directory(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : dir;
}

Result<void> check_one(const Named& named, const ResultsRequest& request) {
  if (named.path.empty() || named.path == "-") return {};
  struct stat st {};
  // A failed lstat is no refusal: the file may simply be new, and other errors surface when it is
  // opened.
  if (::lstat(named.path.c_str(), &st) == 0) {
    // st_rdev is the device a node stands for, so another node for the same drive matches too.
    // This has to precede kind_of, which would give the general block device message.
    if (S_ISBLK(st.st_mode) && request.device != 0 && st.st_rdev == request.device)
      return fail(refusal(named, "is the drive under test; write the results to a regular file"));
    if (const std::string_view why = kind_of(st.st_mode); !why.empty()) return fail(refusal(named, why));
  }
  if (request.test_base.empty()) return {};
  // Comparing resolved directories catches one directory spelled in two ways, such as a relative
  // path against an absolute one.
  if (resolved_directory(named.path) != resolved_directory(request.test_base)) return {};
  const std::string_view leaf = final_component(named.path);
  if (leaf == final_component(request.test_base) || is_test_file_leaf(request.test_base, leaf))
    return fail(refusal(named, "is a file the test itself uses; write the results elsewhere"));
  return {};
}

// Opens `path` for writing without following a link at its end, creating
// it when it does not exist, and keeps it only when its descriptor shows a
// regular file; emptied only then.
Result<UniqueFd> create(const Named& named) {
  // O_TRUNC is left out on purpose, so nothing is emptied before the type is known. O_NONBLOCK
  // keeps open from hanging on a FIFO that has no reader.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(::open(named.path.c_str(), flags | O_CREAT, 0666));
  if (fd.get() < 0) {
    const Error error = last_os_error();
    if (errno == ELOOP) return fail(refusal(named, kind_of(S_IFLNK)));
    return fail(file_error("create", printable(named.path), error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("create", printable(named.path), last_os_error()));
  if (const std::string_view why = kind_of(st.st_mode); !why.empty()) return fail(refusal(named, why));
  // Setting the flags to 0 drops O_NONBLOCK, which was needed only for the open; the access mode
  // is unaffected.
  if (::ftruncate(fd.get(), 0) != 0 || ::fcntl(fd.get(), F_SETFL, 0) != 0)
    return fail(file_error("create", printable(named.path), last_os_error()));
  return fd;
}

// A copy of stdout for the results; stdout itself then writes to stderr.
Result<UniqueFd> divert_standard_output() {
  // Text still buffered belongs to the old stdout; unflushed, it would come out on stderr after
  // the switch.
  std::fflush(stdout);
  // The copy must exist before dup2 replaces descriptor 1. The minimum of 3 keeps it clear of the
  // standard descriptors even if one of them is closed.
  UniqueFd original(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (original.get() < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    return fail(file_error("redirect", STANDARD_OUTPUT, last_os_error()));
  return original;
}

Result<void> open_one(const Named& named, UniqueFd& fd, std::string& name) {
  if (named.path.empty()) return {};
  Result<UniqueFd> opened = named.path == "-" ? divert_standard_output() : create(named);
  if (!opened) return fail(opened.error());
  fd = std::move(*opened);
  name = named.path == "-" ? std::string(STANDARD_OUTPUT) : printable(named.path);
  return {};
}

}  // namespace

Result<void> check_results_request(const ResultsRequest& request) {
  const Named json{"--json", request.json_path};
  const Named plot{"--plot", request.plot_path};
  const Error shared = make_error(ErrorKind::InvalidInput, fmt("--json and --plot both name {}; give each its own file",
                                                                printable(json.path)));
  if (!json.path.empty() && json.path == plot.path) return fail(shared);
  for (const Named& named : {json, plot})
    if (const Result<void> checked = check_one(named, request); !checked) return checked;
  // Equal strings were refused above; device and inode numbers also catch one existing file under
  // two names, such as hard links.
  if (!json.path.empty() && !plot.path.empty() && json.path != "-" && plot.path != "-") {
    struct stat a {};
    struct stat b {};
    if (::stat(json.path.c_str(), &a) == 0 && ::stat(plot.path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return fail(shared);
  }
  return {};
}

Result<ResultsOutput> open_results_output(const ResultsRequest& request) {
  if (const Result<void> checked = check_results_request(request); !checked) return fail(checked.error());
  ResultsOutput output;
  // The plot goes first, so if it fails to open, a JSON path of "-" has not yet diverted stdout.
  if (Result<void> plot = open_one({"--plot", request.plot_path}, output.plot, output.plot_name); !plot)
    return fail(plot.error());
  if (Result<void> json = open_one({"--json", request.json_path}, output.json, output.json_name); !json)
    return fail(json.error());
  return output;
}

Result<void> write_result(UniqueFd& fd, std::string_view name, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text: if 4 of 10 bytes go out, the next pass offers the
    // other 6.
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error("write", name, last_os_error()));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // release gives up ownership first, so the descriptor is not closed twice. The result of close
  // counts, because some file systems report a failed write only then.
  if (::close(fd.release()) != 0) return fail(file_error("write", name, last_os_error()));
  return {};
}

}  // namespace capsleuth
