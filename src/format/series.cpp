/*
 * Finds, creates, checks and deletes the numbered test files of one run, working through a locked
 * descriptor of their directory. open_series works out the directory and, if it exists, has
 * make_series_directory open it, lock it and record its identity; otherwise dir_fd stays unset
 * until that function is called. Creating or opening a file first checks that the path still leads
 * to the recorded directory, then uses the leaf name relative to dir_fd. What may be replaced or
 * deleted is judged by examine_entry, from the device and inode kept in `created` or from block
 * headers.
 */
#include "format/series.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/text.h"
#include "format/block.h"
#include "format/naming.h"

namespace capsleuth {

namespace {

// A first block number at or above this is no block number of ours: 2^40
// blocks are 64 PiB of test data.
constexpr std::uint64_t PLAUSIBLE_BLOCK_LIMIT = std::uint64_t{1} << 40;

// Opening for a look never follows a link, never blocks on a FIFO or a
// device and never makes a terminal ours.
constexpr int LOOK_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// c_str() would end at an embedded NUL and the system call would act on a shorter name than the
// one given, so callers test for it first.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Keeps at least one character: "/mnt/usb//" becomes "/mnt/usb", but "//" becomes "/" and not an
// empty path.
std::string_view trim_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string leaf_of(std::string_view path) { return std::string(final_component(path)); }

// Both calls go through the descriptor, so the inode and the file system data belong to the same
// directory even if the path is remounted in between.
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

// Opens the path afresh to learn what it leads to now; a descriptor held since the start would go
// on describing the old directory.
Result<DriveIdentity> identity_of_path(const std::string& path) {
  if (has_nul(path)) return fail(os_error(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  const UniqueFd dir(fd);
  return identity_of_fd(dir.get());
}

// Reads 8 bytes at `offset`; false on a short or failed read.
bool read_header(int fd, off_t offset, std::array<std::byte, 8>& header) {
  ssize_t got = 0;
  do {
    // pread takes its own offset and leaves the file position alone. An interrupted call is
    // repeated; a short count, such as 3 bytes at the end of the file, is not completed and yields
    // false.
    got = ::pread(fd, header.data(), header.size(), offset);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(header.size());
}

// Compares device and inode, not names, so another file put under a name this run used does not
// pass as created by it.
bool is_created(const TestSeries& series, const struct stat& st) {
  return std::ranges::any_of(series.created,
                             [&](const CreatedFile& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
}

// Opens an entry found to be a regular file, for a look at its content.
UniqueFd open_regular(int dir_fd, const std::string& leaf, const struct stat& expected) {
  UniqueFd file(::openat(dir_fd, leaf.c_str(), LOOK_FLAGS));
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

// An existing directory, also one reached through a link, gets the default file name appended:
// "/mnt/usb//" becomes "/mnt/usb/" plus that name. Anything that cannot be examined comes back
// unchanged and so counts as a file path.
std::string test_base_path(std::string_view file_path) {
  const std::string path(file_path);
  struct stat st {};
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  std::string base(trim_trailing_separators(path));
  if (base != "/") base += '/';
  return base + std::string(DEFAULT_FILE_NAME);
}

// Works on the text alone: "a.bin" gives ".", "/a.bin" gives "/" and "/mnt/usb/a.bin" gives
// "/mnt/usb".
std::string series_directory(std::string_view base_path) {
  const std::string_view trimmed = trim_trailing_separators(base_path);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(trimmed.substr(0, slash));
}

// A directory that does not exist yet is no error: the series comes back with dir_fd unset, which
// examine_entry reports as Missing and list_series_files as an empty list.
Result<TestSeries> open_series(std::string_view file_path) {
  TestSeries series;
  series.file_path = test_base_path(file_path);
  series.dir = series_directory(series.file_path);
  struct stat st {};
  if (has_nul(series.dir) || ::stat(series.dir.c_str(), &st) != 0) return series;  // made by the write phase
  if (Result<void> made = make_series_directory(series); !made) return fail(made.error());
  return series;
}

// Does nothing once dir_fd is set, so it can be called again. The descriptor stays in a local
// until every step has succeeded; on failure it is closed, which also drops the lock, and the
// series remains unopened.
Result<void> make_series_directory(TestSeries& series) {
  if (series.dir_fd.get() >= 0) return {};
  const std::string shown = lossy_utf8(series.dir);
  if (has_nul(series.dir)) return fail(file_error("open directory", shown, os_error(EINVAL)));
  std::error_code ec;
  std::filesystem::create_directories(series.dir, ec);  // 0777 before the umask
  if (ec) return fail(file_error("create directory", shown, os_error(ec.value())));

  UniqueFd dir(::open(series.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(file_error("open directory", shown, last_os_error()));
  // The lock belongs to the open descriptor and lasts as long as dir_fd. It covers the directory,
  // so two runs with different file names in the same place exclude each other too; LOCK_NB
  // reports that at once instead of waiting.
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

// After an unmount the path may lead to the bare mount point on another disk, where new files
// would land on the wrong drive. A path that can no longer be opened counts as gone as well;
// before dir_fd is set there is nothing to compare.
Result<void> check_drive(const TestSeries& series) {
  if (series.dir_fd.get() < 0) return {};
  const Result<DriveIdentity> now = identity_of_path(series.dir);
  if (now && *now == series.identity) return {};
  return fail(make_error(ErrorKind::NotConnected,
                         fmt("The drive under test is gone: {} is no longer the directory this run "
                             "started on (drive removed or unmounted?)",
                             lossy_utf8(series.dir))));
}

// Looks at the first two headers at most, so damage further in does not matter. A file of 131072
// bytes that opens with block 16384 must have 16385 in its second header; an all-zero file decodes
// to the mask, far above the limit, and is refused.
bool holds_test_blocks(int fd, std::uint64_t size) {
  if (size == 0 || size % BLOCK_SIZE != 0) return false;
  std::array<std::byte, 8> header{};
  if (!read_header(fd, 0, header)) return false;
  const std::uint64_t first = decode_block_number(header);
  if (first >= PLAUSIBLE_BLOCK_LIMIT) return false;
  // The size is a nonzero multiple of BLOCK_SIZE, so this means exactly one block, with no second
  // header to compare.
  if (size < 2 * BLOCK_SIZE) return true;
  if (!read_header(fd, BLOCK_SIZE, header)) return false;
  return decode_block_number(header) == first + 1;
}

// Looks at the entry itself, not at a link's target. Any failure to look it up counts as Missing,
// while a regular file that cannot be opened or read counts as Foreign and is thus kept.
EntryKind examine_entry(const TestSeries& series, std::uint64_t index) {
  if (series.dir_fd.get() < 0) return EntryKind::Missing;
  const std::string leaf = leaf_of(test_file_name(series.file_path, index));
  struct stat st {};
  if (has_nul(leaf) || ::fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (!S_ISREG(st.st_mode)) return EntryKind::Foreign;
  // An empty file has no data to lose. A file this run created is recognised without reading it,
  // since a faulty drive may return garbage for its headers.
  if (st.st_size == 0 || is_created(series, st)) return EntryKind::Ours;
  const UniqueFd file = open_regular(series.dir_fd.get(), leaf, st);
  if (file.get() < 0) return EntryKind::Foreign;
  return holds_test_blocks(file.get(), static_cast<std::uint64_t>(st.st_size)) ? EntryKind::Ours
                                                                               : EntryKind::Foreign;
}

// Clears the name first, if its entry may be replaced, then creates the file and records it in
// `created`. A foreign entry stops the call before anything is deleted.
Result<UniqueFd> create_series_file(TestSeries& series, std::uint64_t index) {
  const std::string path = test_file_name(series.file_path, index);
  const std::string shown = lossy_utf8(path);
  if (series.dir_fd.get() < 0) return fail(file_error("create file", shown, os_error(ENOENT)));
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  const std::string leaf = leaf_of(path);
  if (has_nul(leaf)) return fail(file_error("create file", shown, os_error(EINVAL)));

  switch (examine_entry(series, index)) {
    case EntryKind::Foreign: return fail(foreign_entry(series, index));
    case EntryKind::Link:
    case EntryKind::Ours:
      // unlinkat removes a link itself, never its target. ENOENT means the entry vanished after
      // the look, which leaves the name free as wanted.
      if (::unlinkat(series.dir_fd.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return fail(file_error("replace", shown, last_os_error()));
      // The old record must go with its file: the inode number can be reused, and is_created would
      // then match an unrelated file.
      std::erase_if(series.created, [&](const CreatedFile& f) { return f.index == index; });
      break;
    case EntryKind::Missing: break;
  }

  // O_EXCL makes the open fail if the name was taken again since the look, rather than truncating
  // or writing into someone else's file.
  UniqueFd file(::openat(series.dir_fd.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(file_error("create file", shown, last_os_error()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(file_error("create file", shown, last_os_error()));
  series.created.push_back(CreatedFile{index, path, st.st_dev, st.st_ino});
  return file;
}

// The record is dropped even when the name now belongs to another file or the deletion fails; an
// index without a record is ignored.
void discard_created_file(TestSeries& series, std::uint64_t index) {
  const auto found = std::ranges::find(series.created, index, &CreatedFile::index);
  if (found == series.created.end()) return;
  const std::string leaf = leaf_of(found->path);
  struct stat st {};
  // Only the very file this run created: the name may have been taken over.
  if (::fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == found->dev && st.st_ino == found->ino)
    ::unlinkat(series.dir_fd.get(), leaf.c_str(), 0);
  series.created.erase(found);
}

// Numbers start at 1 and the first gap ends the list: with files 1, 2 and 4 present, it holds 1
// and 2. Contents are not examined, and the block count is entered as 0.
std::vector<SeriesFile> list_series_files(const TestSeries& series) {
  std::vector<SeriesFile> files;
  if (series.dir_fd.get() < 0) return files;
  for (std::uint64_t index = 1;; ++index) {
    std::string path = test_file_name(series.file_path, index);
    const std::string leaf = leaf_of(path);
    struct stat st {};
    if (has_nul(leaf) || ::fstatat(series.dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      break;
    files.push_back(SeriesFile{index, std::move(path), 0});
  }
  return files;
}

// After a write phase the records are used instead of the directory, so a created file that has
// since vanished is still listed, with its block count.
std::vector<SeriesFile> files_to_verify(const TestSeries& series) {
  if (!series.written) return list_series_files(series);
  std::vector<SeriesFile> files;
  for (const CreatedFile& f : series.created) files.push_back(SeriesFile{f.index, f.path, f.blocks});
  return files;
}

Result<UniqueFd> open_series_file(const TestSeries& series, const SeriesFile& file) {
  const std::string shown = lossy_utf8(file.path);
  if (series.dir_fd.get() < 0) return fail(file_error("open", shown, os_error(ENOENT)));
  if (Result<void> same = check_drive(series); !same) return fail(same.error());
  const std::string leaf = leaf_of(file.path);
  if (has_nul(leaf)) return fail(file_error("open", shown, os_error(EINVAL)));
  UniqueFd fd(::openat(series.dir_fd.get(), leaf.c_str(), LOOK_FLAGS));
  if (fd.get() < 0) return fail(file_error("open", shown, last_os_error()));
  // Examines the opened descriptor rather than the name, so the answer holds for the very file
  // that will be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("open", shown, last_os_error()));
  if (!S_ISREG(st.st_mode))
    return fail(make_error(ErrorKind::InvalidInput, fmt("Failed to open {}: not a regular file", shown)));
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);  // blocking reads from here on
  return fd;
}

// Deletes what examine_entry calls Ours and reports the rest. If 1 and 2 exist, 3 is missing and
// this run created 5, the entries are 1, 2 and 5.
RemovalReport remove_series_files(TestSeries& series) {
  RemovalReport report;
  if (series.dir_fd.get() < 0) return report;
  // Each entry is looked at once: the names up to the first missing one,
  // then the files this run created beyond it.
  std::map<std::uint64_t, EntryKind> entries;
  for (std::uint64_t index = 1;; ++index) {
    const EntryKind kind = examine_entry(series, index);
    if (kind == EntryKind::Missing) break;
    entries.emplace(index, kind);
  }
  for (const CreatedFile& f : series.created)
    if (!entries.contains(f.index)) entries.emplace(f.index, examine_entry(series, f.index));

  for (const auto& [index, kind] : entries) {
    const std::string path = test_file_name(series.file_path, index);
    switch (kind) {
      // Arises for created files past the first gap that are already gone.
      case EntryKind::Missing: break;
      // Links are left in place here, though create_series_file replaces them.
      case EntryKind::Link:
      case EntryKind::Foreign: report.left_alone.push_back(path); break;
      case EntryKind::Ours:
        if (::unlinkat(series.dir_fd.get(), leaf_of(path).c_str(), 0) == 0) {
          ++report.removed;
          // Dropped only after a successful deletion, so a file that could not be deleted keeps
          // its record.
          std::erase_if(series.created, [&](const CreatedFile& f) { return f.index == index; });
        } else {
          const Error error = last_os_error();  // before anything else can touch errno
          report.failures.push_back(fmt("Failed to delete {}: {}", lossy_utf8(path), error.text));
        }
        break;
    }
  }
  return report;
}

Error foreign_entry(const TestSeries& series, std::uint64_t index) {
  return make_error(ErrorKind::AlreadyExists,
                    fmt("{} already exists and is not a test file; choose another FILE_PATH",
                        lossy_utf8(test_file_name(series.file_path, index))));
}

}  // namespace capsleuth
