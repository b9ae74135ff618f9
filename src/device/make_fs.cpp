/*
 * Runs the mkfs program that fits a file-system kind and turns its outcome into a Result.
 * make_file_system checks the label, finds the program, builds its arguments and runs it, stopping
 * at the first step that fails. check_mkfs_program does the lookup alone, with the same name and
 * package, so both give the same answer about a missing program. Nothing is kept between calls.
 */
#include "device/make_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdint>

#include "device/spawn.h"
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

// Both views point at string literals, which last for the whole run, so a copy can be returned
// without owning any text.
struct MkfsProgram {
  std::string_view name;
  std::string_view package;
};

MkfsProgram mkfs_program(FsKind kind) {
  switch (kind) {
    case FsKind::Vfat: return {"mkfs.vfat", "dosfstools"};
    case FsKind::Exfat: return {"mkfs.exfat", "exfatprogs"};
    case FsKind::Ext4: return {"mkfs.ext4", "e2fsprogs"};
  }
  return {"mkfs.vfat", "dosfstools"};
}

// The size of a block device, or of a regular file standing in for one.
Result<std::uint64_t> size_of(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(file_error("open", path, last_os_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("stat", path, last_os_error()));
  // st_size gives the length of a regular file, but Linux reports 0 there for a block device, so a
  // device has to be asked with BLKGETSIZE64.
  if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t bytes = 0;
  if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return fail(file_error("measure", path, last_os_error()));
  return bytes;
}

Result<std::vector<std::string>> mkfs_arguments(const std::string& program, const std::string& partition_path,
                                                FsKind kind, std::string_view label) {
  std::vector<std::string> argv = {program};
  switch (kind) {
    case FsKind::Vfat: {
      const Result<std::uint64_t> bytes = size_of(partition_path);
      if (!bytes) return fail(bytes.error());
      // The limit itself counts as large enough: exactly FAT32_MIN_BYTES gives "-F 32", one byte
      // less leaves the FAT width to mkfs.vfat. The other kinds never have the partition measured.
      if (*bytes >= FAT32_MIN_BYTES) argv.insert(argv.end(), {"-F", "32"});
      if (!label.empty()) argv.insert(argv.end(), {"-n", std::string(label)});
      break;
    }
    case FsKind::Exfat:
      if (!label.empty()) argv.insert(argv.end(), {"-L", std::string(label)});
      break;
    case FsKind::Ext4:
      // Every inode table and the journal written now, not by the kernel after
      // mounting: the file-level test that follows sees the drive to itself.
      argv.insert(argv.end(), {"-F", "-q", "-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0"});
      if (!label.empty()) argv.insert(argv.end(), {"-L", std::string(label)});
      break;
  }
  argv.push_back(partition_path);
  return argv;
}

}  // namespace

Result<void> check_mkfs_program(FsKind kind, const std::vector<std::string>& program_dirs) {
  const MkfsProgram mkfs = mkfs_program(kind);
  const Result<std::string> program = require_program(mkfs.name, mkfs.package, program_dirs);
  if (!program) return fail(program.error());
  return {};
}

Result<void> make_file_system(const std::string& partition_path, FsKind kind, std::string_view label,
                              const std::vector<std::string>& program_dirs) {
  if (Result<void> suits = check_fs_label(kind, label); !suits) return suits;
  const MkfsProgram mkfs = mkfs_program(kind);
  const Result<std::string> program = require_program(mkfs.name, mkfs.package, program_dirs);
  if (!program) return fail(program.error());
  const Result<std::vector<std::string>> argv = mkfs_arguments(*program, partition_path, kind, label);
  if (!argv) return fail(argv.error());
  const Result<ProgramExit> ran = run_collecting_stderr(*argv);
  // An error here means there is no exit to judge; a program that ran and failed goes on to the
  // text built below.
  if (!ran)
    return fail(
        file_error(std::string("run ") + std::string(mkfs.name) + " on", partition_path, ran.error()));
  if (ran->succeeded()) return {};
  std::string text = std::string(mkfs.name) + " failed on " + partition_path;
  text += ran->signal != 0 ? " (killed by signal " + std::to_string(ran->signal) + ")"
                           : " (exit status " + std::to_string(ran->status) + ")";
  // With no last line to quote, the text ends at the bracket, as in "mkfs.exfat failed on /dev/x
  // (killed by signal 9)".
  const std::string_view reason = last_line(ran->stderr_text);
  if (!reason.empty()) text += ": " + std::string(reason);
  return fail(make_error(ErrorKind::Other, std::move(text)));
}

}  // namespace capsleuth
