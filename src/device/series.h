#pragma once
// The test files of one run on the drive: the directory that holds them, the
// lock that keeps other runs out of it, the check that the drive is still the
// one the run started on, and the rule that decides which files are ours.
// Every file operation goes through the directory's descriptor and a bare
// name, never follows a link at the final component, and never opens or
// deletes a file that this rule does not call ours.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/error.h"
#include "device/dir_ops.h"
#include "device/unique_fd.h"

namespace capsleuth {

/// The name the test files take inside a directory given as FILE_PATH.
inline constexpr std::string_view DEFAULT_FILE_NAME = "testfile.dat";

/// What identifies the file system under a directory: the directory's device
/// and inode, and the file system's type and id.
struct DriveIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  long fs_type = 0;
  int fs_id[2] = {0, 0};
  friend bool operator==(const DriveIdentity&, const DriveIdentity&) = default;
};

/// A test file this run created: its number, its path, its inode and the
/// blocks written to it. `held` keeps the file open until it is deleted: the
/// proof that it is ours, since a file system such as FAT gives a file a new
/// inode number once the kernel forgets an inode nobody holds.
struct CreatedFile {
  std::uint64_t index = 0;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t blocks = 0;
  UniqueFd held;
};

/// A directory this run made for the test files: removed at cleanup when empty.
struct CreatedDir {
  UniqueFd parent;  // the directory that holds it, held open
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

/// The test files of one run.
struct TestSeries {
  /// The base of the names: FILE_PATH, or DIR/testfile.dat for a directory.
  std::string file_path;
  /// The directory that holds the test files, resolved once when the run
  /// starts (no link, no "." or ".." in it) and used for everything after.
  std::string dir;
  /// While `dir` does not exist: its nearest existing ancestor, resolved; the
  /// file system the directories will be made on.
  std::string anchor;
  /// Where the files go, as the plan shows it ("Files: ... on ..."); empty when not examined.
  std::string placement;
  /// The directories the write phase made, outermost first.
  std::vector<CreatedDir> created_dirs;
  /// The directory, open and locked; -1 while it does not exist yet.
  UniqueFd dir_fd;
  DriveIdentity identity;
  /// Set once the write phase starts: the run then only ever reads the files it created.
  bool written = false;
  std::vector<CreatedFile> created;
  /// The run whose blocks the files hold: set by the write phase, else found on the drive.
  std::optional<RunId> run;
  /// Every operation on the directory's entries goes through these.
  const DirOps* ops = &real_dir_ops();
};

/// One entry of the series found on the drive.
struct SeriesFile {
  std::uint64_t index = 0;
  std::string path;
  std::uint64_t blocks = 0;  // written to it by this run; 0 when not known
  /// The file found at the name when the series was listed; 0 when not known.
  dev_t dev = 0;
  ino_t ino = 0;
};

/// The test-file path a command line names: FILE_PATH itself, or, when it is
/// an existing directory (a trailing "/", ".", ".." and mount points
/// included), DEFAULT_FILE_NAME inside it.
std::string test_base_path(std::string_view file_path);

/// The directory part of the test files' names: "." for a bare name, "/" at the root.
std::string series_directory(std::string_view base_path);

/// The directory whose file system holds the test files of `path`, by the
/// two rules above: an existing directory is its own; any other path names a
/// test file and stands in its directory part. The path is canonicalised
/// first when it exists.
std::string resolve_target_dir(std::string_view path);

/// `path` when it exists, else its nearest existing ancestor (by the rule of
/// series_directory); nullopt when not even that exists.
std::optional<std::string> nearest_existing(std::string path);

/// The series of `file_path`: resolves the base path and its directory and,
/// when the directory exists, opens and locks it. Fails with ResourceBusy
/// when another run holds the lock, with NotADirectory when the directory or
/// its nearest existing ancestor is something else, or with the system's
/// error when the directory cannot be opened.
Result<TestSeries> open_series(std::string_view file_path);

/// Creates the series' directory with its missing parents below `anchor`
/// (0777 before the umask, noted in `created_dirs`) and opens and locks it;
/// nothing to do once it is open.
Result<void> make_series_directory(TestSeries& series);

/// Fails when the directory of the series no longer is the one the run
/// started on: removed, unmounted, or another file system mounted over it.
Result<void> check_drive(const TestSeries& series);

/// What stands at a test file's name.
enum class EntryKind {
  Missing,
  Link,     // a symbolic link: never a test file, and left alone like any other
  Ours,     // empty, created by this run, or a regular file in the test-file format
  Foreign,  // anything else: a user's file, a directory, a FIFO, a device node
};

/// Looks at test file `index` without following a link or blocking.
EntryKind examine_entry(const TestSeries& series, std::uint64_t index);

/// True when the open regular file `fd` of `size` bytes holds what only the
/// writer produces: a first whole block that passes its own check (marker,
/// run id and check value), followed by nothing or by a prefix of the next
/// block exactly as the writer makes it (a file cut short by a crash); a
/// file smaller than a block that is such a prefix (32 bytes at least); or
/// an old-format file of two whole blocks or more, each header the next number.
bool holds_test_blocks(int fd, std::uint64_t size);

/// Creates test file `index` for writing (exclusively, 0666 before the umask) after checking the drive; an earlier file of ours at
/// the name is removed first. Fails with AlreadyExists, naming the path, when
/// something else stands there (a link included: it is left alone), or with
/// "Failed to create file PATH: ..." and the system's kind.
Result<UniqueFd> create_series_file(TestSeries& series, std::uint64_t index);

/// Removes a file this run created (a failed one); the outcome is ignored.
void discard_created_file(TestSeries& series, std::uint64_t index);

/// Reads all of `out` at `offset` of `fd`, going on after short reads and
/// EINTR; false on a short or failed read.
bool read_exactly(int fd, off_t offset, std::span<std::byte> out);

/// The regular files of the series on the drive, test file 1 up to the first
/// missing number or the first that is not a regular file (links are not).
std::vector<SeriesFile> list_series_files(const TestSeries& series);

/// The files a verification reads: those this run created when it wrote,
/// else the ones on the drive.
std::vector<SeriesFile> files_to_verify(const TestSeries& series);

/// Opens a test file for reading after checking the drive; never follows a
/// link and never blocks in open. The file opened must be the one the series
/// holds for that number (the one this run created, or the one found when
/// the series was listed): fails with AlreadyExists (replaced_file) when
/// another file carries the name now. With `direct`, reads bypass the page
/// cache (O_DIRECT: buffers, offsets and sizes aligned to 4 KiB); fails with
/// EINVAL where the file system does not offer that. Fails with "Failed to
/// open PATH: ...".
Result<UniqueFd> open_series_file(const TestSeries& series, const SeriesFile& file, bool direct = false);

/// Writes everything the file system of the series holds in memory to the
/// device (syncfs): a file's own fdatasync may leave the file system's
/// allocation or a FUSE daemon's buffers behind. Best effort.
void sync_series_file_system(const TestSeries& series);

/// What a removal of test files did.
struct RemovalReport {
  std::uint64_t removed = 0;
  std::vector<std::string> left_alone;  // paths of entries that are not ours
  std::vector<std::string> failures;    // "Failed to delete PATH: ..."
};

/// Removes the series' test files that are ours: the files this run created
/// and those on the drive up to the first missing number. Each name is first
/// renamed to a private one, looked at there and only then unlinked, or
/// renamed back when it is not ours: a file put at the name meanwhile is
/// never deleted.
RemovalReport remove_series_files(TestSeries& series);

/// Removes the directories the run made, innermost first, when they are
/// empty and still the ones it made.
void remove_created_directories(TestSeries& series);

/// AlreadyExists: test file `index`'s name holds something that is not ours.
Error foreign_entry(const TestSeries& series, std::uint64_t index);

/// AlreadyExists: the test file at `path` was replaced by another file
/// while the run went on; nothing is read from that file or done to it.
Error replaced_file(std::string_view path);

/// The identity of test file `index` as the run holds it: the created file's
/// when this run wrote it, else none (0, 0).
std::pair<dev_t, ino_t> held_identity(const TestSeries& series, std::uint64_t index);

}  // namespace capsleuth
