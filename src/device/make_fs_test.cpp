/*
 * Tests make_file_system and check_mkfs_program in two ways. The first three tests point PATH at
 * an empty directory and pass their own program directories, so that shell scripts, or nothing at
 * all, take the place of the real mkfs programs and the error texts can be compared exactly. The
 * last two use the default directories on scratch disks and look at what a real program made or
 * refused.
 */
#include "device/make_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "device/spawn.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/scratch_disk.h"

namespace capsleuth {
namespace {

using testing::TempDir;

// A stand-in for a mkfs program: a shell script in `dir` that notes each run
// in `dir`/ran and then does `body`.
void write_program(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  // Arguments are appended as one line per run, joined by spaces, so a missing `ran` file proves
  // that no script in the directory started.
  testing::write_file(path, "#!/bin/sh\necho \"$@\" >> '" + dir + "/ran'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

const FsKind ALL_KINDS[] = {FsKind::Vfat, FsKind::Exfat, FsKind::Ext4};

TEST(MakeFileSystem, MissingProgramNamesItsPackage) {
  const TempDir empty;
  // PATH must lead nowhere, or a mkfs program installed on the machine would be found and the
  // expected error would not come.
  const testing::ScopedEnv path("PATH", empty.path());
  const std::pair<FsKind, std::string> cases[] = {
      {FsKind::Vfat, "mkfs.vfat is not installed (package dosfstools)"},
      {FsKind::Exfat, "mkfs.exfat is not installed (package exfatprogs)"},
      {FsKind::Ext4, "mkfs.ext4 is not installed (package e2fsprogs)"},
  };
  for (const auto& [kind, text] : cases) {
    // The explicit {} replaces the default SYSTEM_PROGRAM_DIRS; without it the lookup would go on
    // to the system's directories.
    const Result<void> made = make_file_system("/dev/null", kind, "", {});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(made.error().text, text);
    // Asked beforehand, the same answer.
    const Result<void> ready = check_mkfs_program(kind, {});
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().text, text);
  }
}

// Found in the directories searched after PATH, a program runs; a label it
// cannot take is refused before anything runs.
TEST(MakeFileSystem, LabelCheckedBeforeAnyProgramRuns) {
  const TempDir bin;
  const TempDir empty;
  const testing::ScopedEnv path("PATH", empty.path());
  for (const FsKind kind : ALL_KINDS)
    write_program(bin.path(), "mkfs." + std::string(fs_name(kind)), "exit 0");
  for (const FsKind kind : ALL_KINDS) {
    SCOPED_TRACE(fs_name(kind));
    // The label has 20 characters and is refused for all three kinds. InvalidInput tells this
    // refusal from a missing program, which gives NotFound.
    const Result<void> refused = make_file_system("/dev/null", kind, "LABEL LONGER THAN 16", {bin.path()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(testing::file_exists(bin / "ran"));
  }
  ASSERT_TRUE(make_file_system("/dev/null", FsKind::Exfat, "FINE", {bin.path()}));
  // One line only: the three refused calls before left nothing in the file. It also pins the order
  // of the arguments, with the partition last.
  EXPECT_EQ(testing::read_file(bin / "ran"), "-L FINE /dev/null\n");
}

TEST(MakeFileSystem, FailingProgramQuotedByItsLastLine) {
  const TempDir bin;
  const TempDir empty;
  const testing::ScopedEnv path("PATH", empty.path());
  // The script ends its stderr with a blank line, yet the expected text quotes the line before it,
  // so blank lines at the end must be passed over.
  write_program(bin.path(), "mkfs.ext4",
                "echo 'mke2fs 1.47.0' >&2; echo '/dev/x: No space left' >&2; echo >&2; exit 1");
  // $$ is the shell's own process ID, so the script dies by signal 9 without an exit status or any
  // stderr text.
  write_program(bin.path(), "mkfs.exfat", "kill -KILL $$");
  // /dev/x need not exist: for Ext4 and Exfat the path is only handed to the program, while Vfat
  // would open it to measure its size.
  const Result<void> failed = make_file_system("/dev/x", FsKind::Ext4, "", {bin.path()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "mkfs.ext4 failed on /dev/x (exit status 1): /dev/x: No space left");
  const Result<void> killed = make_file_system("/dev/x", FsKind::Exfat, "", {bin.path()});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().text, "mkfs.exfat failed on /dev/x (killed by signal 9)");
}

// The bytes of the disk from `offset`.
std::string read_bytes(const std::string& device, off_t offset, std::size_t count) {
  // A failed open, a failed read and a short read all give an empty string, so callers check the
  // size before they index into the result.
  std::string bytes(count, '\0');
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), count, offset);
  if (fd >= 0) ::close(fd);
  return n == static_cast<ssize_t>(count) ? bytes : std::string();
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Goes from the highest byte down: the bytes 34 12 (hex) with width 2 give 0x12 first, then
  // 0x1234. A width above 4 would overflow the result.
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// From FAT32_MIN_BYTES up a FAT32, with the clusters one needs; below it a FAT16.
TEST(MakeFileSystem, Fat32WhereTheSizeAllowsIt) {
  // The two sizes lie on either side of the limit, one 512-byte sector apart.
  const std::pair<std::uint64_t, bool> cases[] = {{FAT32_MIN_BYTES, true}, {FAT32_MIN_BYTES - 512, false}};
  for (const auto& [bytes, fat32] : cases) {
    SCOPED_TRACE(bytes);
    CAPSLEUTH_SCRATCH_DISK(disk, bytes);
    ASSERT_TRUE(make_file_system(disk, FsKind::Vfat, "SIZED"));
    const std::string boot = read_bytes(disk, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    if (!fat32) {
      EXPECT_EQ(boot.substr(0x36, 8), "FAT16   ");
      continue;
    }
    EXPECT_EQ(boot.substr(0x52, 8), "FAT32   ");
    const std::uint32_t total = little_endian(boot, 0x20, 4);
    const std::uint32_t reserved = little_endian(boot, 0x0e, 2);
    const std::uint32_t fats = little_endian(boot, 0x10, 1);
    const std::uint32_t fat_sectors = little_endian(boot, 0x24, 4);
    const std::uint32_t per_cluster = little_endian(boot, 0x0d, 1);
    // What is left after the reserved sectors and all copies of the FAT is the data area; divided
    // by the sectors per cluster it gives the cluster count. Below 65525 clusters a volume counts
    // as FAT16 by the FAT rules, whatever its type text says.
    EXPECT_GE((total - reserved - fats * fat_sectors) / per_cluster, 65525u);
  }
}

// The smallest partition of each kind takes its file system; a sector less does not.
TEST(MakeFileSystem, SmallestPartitions) {
  for (const FsKind kind : ALL_KINDS) {
    SCOPED_TRACE(fs_name(kind));
    CAPSLEUTH_SCRATCH_DISK(smallest, min_partition_bytes(kind));
    EXPECT_TRUE(make_file_system(smallest, kind, "SMALL"));
    CAPSLEUTH_SCRATCH_DISK(smaller, min_partition_bytes(kind) - 512);
    const Result<void> refused = make_file_system(smaller, kind, "SMALL");
    ASSERT_FALSE(refused.has_value());
    // "(exit status" shows that the mkfs program itself ran and refused the size; a label error or
    // a missing program would read differently.
    EXPECT_NE(refused.error().text.find("mkfs." + std::string(fs_name(kind)) + " failed on " + smaller +
                                        " (exit status"),
              std::string::npos)
        << refused.error().text;
  }
}

}  // namespace
}  // namespace capsleuth
