#include "device/series.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/classify.h"
#include "core/naming.h"
#include "core/text.h"

namespace capsleuth {

namespace {

// A first block number at or above this is no block number of ours: 2^40
// blocks are 64 PiB of test data.
constexpr std::uint64_t PLAUSIBLE_BLOCK_LIMIT = std::uint64_t{1} << 40;

// Opening for a look never follows a link, never blocks on a FIFO or a
// device and never makes a terminal ours.
constexpr int LOOK_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string leaf_of(std::string_view path) { return std::string(final_component(path)); }

std::optional<std::string> canonical(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// How much of a path exists: its nearest existing ancestor (the path itself
// when it exists), found by the rule of series_directory, and the final
// components of the ones below it, outermost first.
struct Ancestry {
  std::optional<std::string> existing;
  bool directory = false;  // `existing` is one
  std::vector<std::string> missing;
  // The first failure of a look other than ENOENT; ENOENT when nothing exists.
  int error = 0;
};

Ancestry ancestry_of(std::string path) {
  Ancestry found;
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      found.existing = std::move(path);
      found.directory = S_ISDIR(st.st_mode);
      return found;
    }
    if (found.error == 0 && errno != ENOENT) found.error = errno;
    std::string parent = series_directory(path);
    if (parent == path) {
      if (found.error == 0) found.error = ENOENT;
      return found;
    }
    found.missing.insert(found.missing.begin(), leaf_of(path));
    path = std::move(parent);
  }
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The path's components, empty ones and "." dropped.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Result<DriveIdentity> identity_of_fd(int fd) {
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return fail(last_os_error());
  DriveIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.fs_type = static_cast<long>(fs.f_type);
  id.fs_id[0] = fs.f_fsid.__val[0];
  id.fs_id[1] = fs.f_fsid.__val[1];
  return id;
}

Result<DriveIdentity> identity_of_path(const std::string& path) {
  if (has_nul(path)) return fail(os_error(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  const UniqueFd dir(fd);
  return identity_of_fd(dir.get());
}

// Reads 8 bytes at `offset`; false on a short or failed read.
bool read_header(int fd, off_t offset, std::array<std::byte, 8>& header) {
  return read_exactly(fd, offset, header);
}

// True when `bytes` read at the start of block `number` of `run` are exactly
// what the writer puts there.
bool is_block_prefix(const RunId& run, std::uint64_t number, std::span<const std::byte> bytes) {
  std::vector<std::byte> block(BLOCK_SIZE);
  make_test_block(run, number, std::span<std::byte, BLOCK_SIZE>(block.data(), BLOCK_SIZE));
  return std::equal(bytes.begin(), bytes.end(), block.begin());
}

// An old-format file: two whole blocks or more whose headers count up from a
// plausible first number. One header alone is too weak a proof: any file
// with three bytes in the right place has one.
bool holds_old_format_blocks(int fd, std::uint64_t size) {
  if (size % BLOCK_SIZE != 0 || size < 2 * BLOCK_SIZE) return false;
  std::array<std::byte, 8> header{};
  if (!read_header(fd, 0, header)) return false;
  const std::uint64_t first = decode_block_number(header);
  if (first >= PLAUSIBLE_BLOCK_LIMIT) return false;
  for (std::uint64_t k = 1; k < size / BLOCK_SIZE; ++k) {
    if (!read_header(fd, static_cast<off_t>(k * BLOCK_SIZE), header) ||
        decode_block_number(header) != first + k)
      return false;
  }
  return true;
}

bool is_created(const TestSeries& series, const struct stat& st) {
  return std::ranges::any_of(series.created,
                             [&](const CreatedFile& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
}

// Opens an entry found to be a regular file, for a look at its content.
UniqueFd open_regular(const TestSeries& series, const std::string& leaf, const struct stat& expected) {
  UniqueFd file(series.ops->openat(series.dir_fd.get(), leaf.c_str(), LOOK_FLAGS, 0));
  if (file.get() < 0) return file;
  struct stat st {};
  // The entry may have changed between the look and the open.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.st_dev ||
      st.st_ino != expected.st_ino)
    return UniqueFd();
  ::fcntl(file.get(), F_SETFL, O_RDONLY);  // blocking reads from here on
  return file;
}

}  // namespace

bool read_exactly(int fd, off_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string test_base_path(std::string_view file_path) {
  const std::string path(file_path);
  struct stat st {};
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  std::string base(trim_trailing_separators(path));
  if (base != "/") base += '/';
  return base + std::string(DEFAULT_FILE_NAME);
}

std::string series_directory(std::string_view base_path) {
  const std::string_view trimmed = trim_trailing_separators(base_path);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(trimmed.substr(0, slash));
}

std::string resolve_target_dir(std::string_view path) {
  return series_directory(test_base_path(canonical(std::string(path)).value_or(std::string(path))));
}

std::optional<std::string> nearest_existing(std::string path) {
  if (path.empty() || has_nul(path)) path = ".";
  return ancestry_of(std::move(path)).existing;
}

Result<TestSeries> open_series(std::string_view file_path) {
  TestSeries series;
  series.file_path = test_base_path(file_path);
  const std::string spelled = series_directory(series.file_path);
  if (has_nul(spelled)) return fail(file_error("open directory", printable(spelled), os_error(EINVAL)));
  // The directory, or the nearest ancestor that exists, resolved once: what
  // is measured, checked, written and deleted is all in the same place.
  const Ancestry found = ancestry_of(spelled);
  if (found.error != 0) return fail(file_error("open directory", printable(spelled), os_error(found.error)));
  const std::string& existing = *found.existing;
  const std::vector<std::string>& missing = found.missing;
  if (!found.directory) {
    return fail(make_error(ErrorKind::NotADirectory,
                           fmt("{} is not a directory: FILE_PATH names the drive's mount point or a "
                               "test file in a directory on it",
                               printable(existing))));
  }
  const std::optional<std::string> resolved = canonical(existing);
  if (!resolved) return fail(file_error("open directory", printable(existing), last_os_error()));
  series.dir = *resolved;
  for (const std::string& part : missing) series.dir = joined(series.dir, part);
  if (!missing.empty()) {
    series.anchor = *resolved;
    return series;  // made by the write phase
  }
  if (Result<void> made = make_series_directory(series); !made) return fail(made.error());
  return series;
}

Result<void> make_series_directory(TestSeries& series) {
  if (series.dir_fd.get() >= 0) return {};
  const std::string shown = printable(series.dir);
  if (has_nul(series.dir)) return fail(file_error("open directory", shown, os_error(EINVAL)));
  UniqueFd dir;
  if (series.anchor.empty()) {
    dir = UniqueFd(::open(series.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(file_error("open directory", shown, last_os_error()));
  } else {
    // Made one level at a time below the anchor, never through a link.
    std::string at = series.anchor;
    dir = UniqueFd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(file_error("open directory", printable(at), last_os_error()));
    const std::string_view below = std::string_view(series.dir).substr(series.anchor.size());
    for (const std::string& part : components_of(below)) {
      const std::string path = joined(at, part);
      const bool made = series.ops->mkdirat(dir.get(), part.c_str(), 0777) == 0;  // 0777 before the umask
      if (!made && errno != EEXIST)
        return fail(file_error("create directory", printable(path), last_os_error()));
      UniqueFd next(
          series.ops->openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (next.get() < 0) return fail(file_error("open directory", printable(path), last_os_error()));
      struct stat st {};
      // The directory that holds a made one stays open: it is removed through that.
      if (made && ::fstat(next.get(), &st) == 0)
        series.created_dirs.push_back(
            CreatedDir{UniqueFd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 3)), part, st.st_dev, st.st_ino});
      dir = std::move(next);
      at = path;
    }
    series.anchor.clear();
  }
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return fail(make_error(
        ErrorKind::ResourceBusy,
        fmt("Another capsleuth run is testing {}; wait for it to end or test another directory", shown)));
  }
  // Any other refusal (a file system without locks) leaves the run unlocked.
  Result<DriveIdentity> identity = identity_of_fd(dir.get());
  if (!identity) return fail(file_error("examine directory", shown, identity.error()));
  series.identity = *identity;
  series.dir_fd = std::move(dir);
  return {};
}

Result<void> check_drive(const TestSeries& series) {
  if (series.dir_fd.get() < 0) return {};
  const Result<DriveIdentity> now = identity_of_path(series.dir);
  if (now && *now == series.identity) return {};
  return fail(make_error(ErrorKind::NotConnected,
                         fmt("The drive under test is gone: {} is no longer the directory this run "
                             "started on (drive removed or unmounted?)",
                             printable(series.dir))));
}

bool holds_test_blocks(int fd, std::uint64_t size) {
  if (size == 0) return false;
  const std::uint64_t whole = size / BLOCK_SIZE;
  const std::size_t tail = static_cast<std::size_t>(size % BLOCK_SIZE);
  std::vector<std::byte> bytes(BLOCK_SIZE);
  if (whole == 0) {
    // Less than a block: the header, the marker and the run id at least, and
    // the rest exactly as the writer makes that block.
    if (tail < PAYLOAD_OFFSET || !read_exactly(fd, 0, std::span(bytes).first(tail))) return false;
    const std::optional<PayloadCipher> cipher = cipher_of_marker(load_u64(bytes, MARKER_OFFSET));
    if (!cipher) return false;
    RunId run;
    run.cipher = *cipher;
    std::copy_n(bytes.begin() + RUN_ID_OFFSET, run.bytes.size(), run.bytes.begin());
    const std::uint64_t number = decode_block_number(std::span(bytes).first<8>());
    return number < PLAUSIBLE_BLOCK_LIMIT && is_block_prefix(run, number, std::span(bytes).first(tail));
  }
  if (!read_exactly(fd, 0, bytes)) return false;
  const std::optional<RunId> run =
      run_of_block(std::span<const std::byte, BLOCK_SIZE>(bytes.data(), BLOCK_SIZE));
  // A block with the marker that fails its check is damaged, not old.
  if (!run) return !cipher_of_marker(load_u64(bytes, MARKER_OFFSET)) && holds_old_format_blocks(fd, size);
  if (tail == 0) return true;
  const std::uint64_t next = decode_block_number(std::span(bytes).first<8>()) + whole;
  return read_exactly(fd, static_cast<off_t>(whole * BLOCK_SIZE), std::span(bytes).first(tail)) &&
         is_block_prefix(*run, next, std::span(bytes).first(tail));
}

namespace {

// What stands at `leaf` in the series' directory.
EntryKind examine_leaf(const TestSeries& series, const std::string& leaf) {
  struct stat st {};
  if (has_nul(leaf) || series.ops->fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (!S_ISREG(st.st_mode)) return EntryKind::Foreign;
  if (st.st_size == 0 || is_created(series, st)) return EntryKind::Ours;
  const UniqueFd file = open_regular(series, leaf, st);
  if (file.get() < 0) return EntryKind::Foreign;
  return holds_test_blocks(file.get(), static_cast<std::uint64_t>(st.st_size)) ? EntryKind::Ours
                                                                               : EntryKind::Foreign;
}

// True while `fd` leaves enough descriptors below the limit for the files the
// run still has to open (descriptors are handed out lowest first).
bool descriptors_to_spare(int fd) {
  constexpr rlim_t SPARE_DESCRIPTORS = 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  return files.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) + SPARE_DESCRIPTORS < files.rlim_cur;
}

// A name no other program uses, for a test file on its way out.
std::string private_name(std::uint64_t index) {
  return fmt(".capsleuth-{}-{}.deleting", static_cast<long>(::getpid()), index);
}

// rename(2) that never replaces an entry: renameat2's RENAME_NOREPLACE, or,
// where the file system lacks it, a look first (the private names are ours alone).
int rename_no_replace(const TestSeries& series, const std::string& from, const std::string& to) {
  const int dir_fd = series.dir_fd.get();
  const DirOps& ops = *series.ops;
  if (ops.rename(dir_fd, from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  struct stat st {};
  if (ops.fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ops.rename(dir_fd, from.c_str(), to.c_str(), 0);
}

enum class Removal { Removed, Gone, NotOurs, Failed };

// Deletes test file `index` when it is ours. The name is moved to a private
// one first and judged there: a file that another program puts at the name
// after the move is not touched, and one put there before it is judged
// itself and moved back.
Removal remove_if_ours(TestSeries& series, std::uint64_t index, std::string& stranded) {
  const int dir = series.dir_fd.get();
  const DirOps& ops = *series.ops;
  const std::string leaf = leaf_of(test_file_name(series.file_path, index));
  switch (examine_leaf(series, leaf)) {
    case EntryKind::Missing: return Removal::Gone;
    case EntryKind::Link:
    case EntryKind::Foreign: return Removal::NotOurs;
    case EntryKind::Ours: break;
  }
  const std::string held = private_name(index);
  if (rename_no_replace(series, leaf, held) != 0) {
    if (errno == ENOENT) return Removal::Gone;
    // A file system that cannot rename at all: the look above has to do.
    if (errno == ENOSYS || errno == EPERM)
      return ops.unlinkat(dir, leaf.c_str(), 0) == 0 ? Removal::Removed : Removal::Failed;
    return Removal::Failed;
  }
  // Judged again at the private name: what the rename moved may have been
  // put at the test file's name after the look above.
  if (examine_leaf(series, held) == EntryKind::Ours) {
    if (ops.unlinkat(dir, held.c_str(), 0) == 0) return Removal::Removed;
    const int error = errno;
    rename_no_replace(series, held, leaf);
    errno = error;
    return Removal::Failed;
  }
  // Not ours after all: back where it was. Should the name be taken again
  // meanwhile, it stays at the private name, and the run says where.
  if (rename_no_replace(series, held, leaf) != 0) stranded = joined(series.dir, held);
  return Removal::NotOurs;
}

}  // namespace

namespace {

// Something stands at test file `index`'s name: a look at the entry alone,
// its content is judged where it is removed.
bool entry_exists(const TestSeries& series, std::uint64_t index) {
  const std::string leaf = leaf_of(test_file_name(series.file_path, index));
  struct stat st {};
  return !has_nul(leaf) &&
         series.ops->fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

EntryKind examine_entry(const TestSeries& series, std::uint64_t index) {
  if (series.dir_fd.get() < 0) return EntryKind::Missing;
  const std::string leaf = leaf_of(test_file_name(series.file_path, index));
  return examine_leaf(series, leaf);
}

Result<UniqueFd> create_series_file(TestSeries& series, std::uint64_t index) {
  const std::string path = test_file_name(series.file_path, index);
  const std::string shown = printable(path);
  if (series.dir_fd.get() < 0) return fail(file_error("create file", shown, os_error(ENOENT)));
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  const std::string leaf = leaf_of(path);
  if (has_nul(leaf)) return fail(file_error("create file", shown, os_error(EINVAL)));

  switch (examine_entry(series, index)) {
    case EntryKind::Link:
    case EntryKind::Foreign: return fail(foreign_entry(series, index));
    case EntryKind::Ours:
      if (series.ops->unlinkat(series.dir_fd.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return fail(file_error("replace", shown, last_os_error()));
      std::erase_if(series.created, [&](const CreatedFile& f) { return f.index == index; });
      break;
    case EntryKind::Missing: break;
  }

  UniqueFd file(series.ops->openat(series.dir_fd.get(), leaf.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(file_error("create file", shown, last_os_error()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(file_error("create file", shown, last_os_error()));
  // Held until the file is deleted; without a descriptor to spare, the
  // inode number recorded here is the only proof.
  UniqueFd held(::fcntl(file.get(), F_DUPFD_CLOEXEC, 3));
  if (held.get() >= 0 && !descriptors_to_spare(held.get())) held = UniqueFd();
  series.created.push_back(CreatedFile{index, path, st.st_dev, st.st_ino, 0, std::move(held)});
  return file;
}

void discard_created_file(TestSeries& series, std::uint64_t index) {
  const auto found = std::ranges::find(series.created, index, &CreatedFile::index);
  if (found == series.created.end()) return;
  // Only the very file this run created: the name may have been taken over.
  std::string stranded;
  remove_if_ours(series, index, stranded);
  std::erase_if(series.created, [&](const CreatedFile& f) { return f.index == index; });
}

std::vector<SeriesFile> list_series_files(const TestSeries& series) {
  std::vector<SeriesFile> files;
  if (series.dir_fd.get() < 0) return files;
  for (std::uint64_t index = 1;; ++index) {
    std::string path = test_file_name(series.file_path, index);
    const std::string leaf = leaf_of(path);
    struct stat st {};
    if (has_nul(leaf) ||
        series.ops->fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      break;
    files.push_back(SeriesFile{index, std::move(path), 0, st.st_dev, st.st_ino});
  }
  return files;
}

std::vector<SeriesFile> files_to_verify(const TestSeries& series) {
  if (!series.written) return list_series_files(series);
  std::vector<SeriesFile> files;
  for (const CreatedFile& f : series.created) files.push_back(SeriesFile{f.index, f.path, f.blocks, f.dev, f.ino});
  return files;
}

Result<UniqueFd> open_series_file(const TestSeries& series, const SeriesFile& file, bool direct) {
  const std::string shown = printable(file.path);
  if (series.dir_fd.get() < 0) return fail(file_error("open", shown, os_error(ENOENT)));
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  const std::string leaf = leaf_of(file.path);
  if (has_nul(leaf)) return fail(file_error("open", shown, os_error(EINVAL)));
  UniqueFd fd(series.ops->openat(series.dir_fd.get(), leaf.c_str(), LOOK_FLAGS | (direct ? O_DIRECT : 0), 0));
  if (fd.get() < 0) return fail(file_error("open", shown, last_os_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("open", shown, last_os_error()));
  // The file the series holds for this number, judged on what was opened:
  // whatever carries the name now is read only when it is that file.
  auto [dev, ino] = held_identity(series, file.index);
  if (ino == 0) std::tie(dev, ino) = std::pair(file.dev, file.ino);
  // Anything else at the name is another file, whatever its inode number: a
  // directory or a FIFO made at once may take the number the file had.
  if (ino != 0 && (st.st_dev != dev || st.st_ino != ino || !S_ISREG(st.st_mode)))
    return fail(replaced_file(file.path));
  if (!S_ISREG(st.st_mode))
    return fail(make_error(ErrorKind::InvalidInput, fmt("Failed to open {}: not a regular file", shown)));
  ::fcntl(fd.get(), F_SETFL, O_RDONLY | (direct ? O_DIRECT : 0));  // blocking reads from here on
  return fd;
}

void sync_series_file_system(const TestSeries& series) {
  if (series.dir_fd.get() >= 0) ::syncfs(series.dir_fd.get());
}

RemovalReport remove_series_files(TestSeries& series) {
  RemovalReport report;
  if (series.dir_fd.get() < 0) return report;
  // The names up to the first missing one, then the files this run created beyond it.
  std::vector<std::uint64_t> indexes;
  for (std::uint64_t index = 1; entry_exists(series, index); ++index) indexes.push_back(index);
  for (const CreatedFile& f : series.created)
    if (std::ranges::find(indexes, f.index) == indexes.end()) indexes.push_back(f.index);
  std::ranges::sort(indexes);

  for (const std::uint64_t index : indexes) {
    const std::string path = test_file_name(series.file_path, index);
    std::string stranded;
    switch (remove_if_ours(series, index, stranded)) {
      case Removal::Gone: break;
      case Removal::NotOurs: report.left_alone.push_back(stranded.empty() ? path : stranded); break;
      case Removal::Removed:
        ++report.removed;
        std::erase_if(series.created, [&](const CreatedFile& f) { return f.index == index; });
        break;
      case Removal::Failed: {
        const Error error = last_os_error();  // before anything else can touch errno
        report.failures.push_back(fmt("Failed to delete {}: {}", printable(path), error.text));
        break;
      }
    }
  }
  return report;
}

void remove_created_directories(TestSeries& series) {
  const DirOps& ops = *series.ops;
  for (auto dir = series.created_dirs.rbegin(); dir != series.created_dirs.rend(); ++dir) {
    const int parent = dir->parent.get();
    struct stat st {};
    if (parent < 0 || ops.fstatat(parent, dir->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != dir->dev || st.st_ino != dir->ino)
      continue;
    ops.unlinkat(parent, dir->name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
  }
  series.created_dirs.clear();
}

Error foreign_entry(const TestSeries& series, std::uint64_t index) {
  return make_error(ErrorKind::AlreadyExists,
                    fmt("{} already exists and is not a test file; choose another FILE_PATH",
                        printable(test_file_name(series.file_path, index))));
}

Error replaced_file(std::string_view path) {
  return make_error(ErrorKind::AlreadyExists,
                    fmt("{} was replaced by another file during the test; that file was left alone, "
                        "and no verdict is drawn from it",
                        printable(path)));
}

std::pair<dev_t, ino_t> held_identity(const TestSeries& series, std::uint64_t index) {
  if (!series.written) return {0, 0};
  const auto found = std::ranges::find(series.created, index, &CreatedFile::index);
  if (found == series.created.end()) return {0, 0};
  return {found->dev, found->ino};
}

}  // namespace capsleuth
