// The verification, report and cleanup through the real binary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
// <sys/mount.h> brings the kernel's own BLOCK_SIZE macro.
#undef BLOCK_SIZE

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/block.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::count_of;
using testing::file_exists;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// Where a test's files live: a small tmpfs when the test runs as root (no disk
// reads to wait for), a temporary directory otherwise.
class Scratch {
 public:
  Scratch() {
    if (testing::is_root()) {
      if (auto mount = testing::TmpfsMount::create(64 << 20, nullptr)) mount_.emplace(std::move(*mount));
    }
    if (!mount_) dir_.emplace();
  }
  const std::string& path() const { return mount_ ? mount_->path() : dir_->path(); }
  std::string operator/(std::string_view name) const { return path() + "/" + std::string(name); }

 private:
  std::optional<testing::TmpfsMount> mount_;
  std::optional<TempDir> dir_;
};

// A test file that carries only the headers (the bodies stay holes): the
// number `header(k)` in block k, nothing (all zeros) where it gives nullopt.
template <class Header>
void write_headers(const std::string& path, std::uint64_t blocks, Header header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)), 0);
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const std::optional<std::uint64_t> number = header(k);
    if (!number) continue;
    std::array<std::byte, 8> bytes{};
    encode_block_header(*number, bytes);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 8, static_cast<off_t>(k * BLOCK_SIZE)), 8);
  }
  ::close(fd);
}

// Test files of `per_file` blocks as a drive that wraps after `real` blocks
// leaves them when `total` were written: address a holds the last number written to it.
void write_wrapped(const Scratch& dir, std::uint64_t total, std::uint64_t real, std::uint64_t per_file) {
  for (std::uint64_t first = 0, index = 1; first < total; first += per_file, ++index) {
    const std::uint64_t blocks = std::min(per_file, total - first);
    write_headers(dir / ("t_" + std::to_string(index) + ".dat"), blocks, [&](std::uint64_t k) {
      const std::uint64_t address = (first + k) % real;
      return std::optional(address + (total - 1 - address) / real * real);
    });
  }
}

std::optional<std::uint64_t> blank(std::uint64_t) { return std::nullopt; }

RunOptions options(std::vector<std::string> args, std::string interrupt_after = "") {
  RunOptions o;
  o.args = std::move(args);
  o.interrupt_after = std::move(interrupt_after);
  return o;
}

// As root, runs as nobody so that the verify-only runs skip the cache drop and
// its pause; the directory is opened up for that.
RunResult verify_only(const Scratch& dir, RunOptions o = {}) {
  o.args.insert(o.args.begin(), {"--verify-only", dir / "t.dat"});
  if (testing::is_root()) {
    ::chmod(dir.path().c_str(), 0755);
    o.uid = 65534;
  }
  return testing::run(o);
}

TEST(VerifyOnly, WrappingDriveIsReportedAsFraud) {
  Scratch dir;
  write_wrapped(dir, 1000, 400, 500);
  const RunResult r = verify_only(dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nFound 2 file(s) to verify\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Size: 31.2 MiB (500 blocks)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n[!] LOOP DETECTED!\n"
                       "  -> Block #800 duplicated\n"
                       "  -> First written at: 0.00 GB\n"
                       "  -> Duplicated at: 0.03 GB\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("STATISTICS:\n"
                       "   -> Blocks written: 1.0K\n"
                       "   -> Unique blocks found: 400\n"
                       "   -> Duplicate blocks: 600\n"
                       "   -> Survival rate: 40.0000%\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   [FIRE] SEVERE FRAUD - Fake capacity detected\n"), std::string::npos);
  EXPECT_NE(r.out.find("   [TYPE] CUSTOM LOOP PATTERN\n   -> Custom loop size: 0.03 GB\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nVerification completed: FRAUD DETECTED - the drive is not authentic\n"))
      << r.out;
  EXPECT_TRUE(r.err.ends_with("Error: USB fraud detected [InvalidData]\n")) << r.err;
  EXPECT_TRUE(file_exists(dir / "t_1.dat"));
  EXPECT_TRUE(file_exists(dir / "t_2.dat"));
}

TEST(VerifyOnly, NoTestFiles) {
  Scratch dir;
  const RunResult r = verify_only(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Verification failed: No test files found to verify [NotFound]\n");
  EXPECT_TRUE(r.out.ends_with("\nVerification failed - no verdict\n")) << r.out;
  EXPECT_EQ(r.out.find("Cleaning up"), std::string::npos);
}

TEST(VerifyOnly, BlankFileAndAShortFile) {
  Scratch dir;
  testing::write_file(dir / "t.dat", "FILE_PATH itself is never a test file");
  write_headers(dir / "t_1.dat", 2, blank);
  testing::write_file(dir / "t_2.dat", std::string(65535, '\0'));
  const RunResult r = verify_only(dir);
  // Blank flash is lost data, never a surviving block or a loop.
  EXPECT_NE(r.out.find("\nVerifying file 1/2: " + (dir / "t_1.dat") +
                       "\n  Size: 0.1 MiB (2 blocks)\n"
                       "\nVerifying file 2/2: " +
                       (dir / "t_2.dat") + "\n  Empty file, skipping\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   -> Blocks written: 2\n   -> Unique blocks found: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("   [SKULL] TOTAL FRAUD - Completely fake USB drive!\n"), std::string::npos);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::read_file(dir / "t.dat"), "FILE_PATH itself is never a test file");
}

TEST(VerifyOnly, CtrlCStopsThePass) {
  Scratch dir;
  write_headers(dir / "t_1.dat", 800'000, blank);  // 52 GB of holes: seconds of reading
  const RunResult r = verify_only(dir, options({}, "Size: "));
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nVerification interrupted by user.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FRAUD ANALYSIS REPORT"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("Error: Verification failed: Verification interrupted [Interrupted]\n"))
      << r.err;
  EXPECT_TRUE(file_exists(dir / "t_1.dat"));
}

TEST(FullRun, CtrlCDuringVerificationStillCleansUp) {
  CAPSLEUTH_TMPFS(dir, 1100 << 20);  // a 1 GiB file: a pass long enough to stop
  const RunResult r = testing::run(options({dir / "t.dat", "1G"}, "Verifying file 1/1"));
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nVerification interrupted by user.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Error: Verification failed: Verification interrupted [Interrupted]\n");
  EXPECT_EQ(r.out.find("FRAUD ANALYSIS REPORT"), std::string::npos);
  EXPECT_NE(r.out.find("[OK] 1 file(s) deleted\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nTest interrupted - no verdict\n"));
  EXPECT_FALSE(file_exists(dir / "t_1.dat"));
}

// A test file that cannot be deleted: said after the summary, and the run is
// no success, whatever its verdict.
TEST(FullRun, UndeletableFileIsReportedAfterTheSummaryAndFailsTheRun) {
  CAPSLEUTH_REQUIRE_ROOT();
  Scratch dir;
  testing::write_file(dir / "pin", "");
  testing::write_file(dir / "t_2.dat", "");  // an empty file of an earlier run
  // Something mounted on a file keeps it from being unlinked, even by root.
  if (::mount((dir / "pin").c_str(), (dir / "t_2.dat").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  // Both streams on one terminal keep their order; --no-color keeps the ASCII forms.
  RunOptions on_terminal = options({"--no-color", dir / "t.dat", "1M"});
  on_terminal.stdout_tty = on_terminal.stderr_tty = true;
  const RunResult r = testing::run(on_terminal);
  ::umount2((dir / "t_2.dat").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::size_t summary = r.out.find("[OK] 1 file(s) deleted\n");
  // Said once when the earlier run's files go, once more at the cleanup.
  const std::size_t failure =
      r.out.rfind("Failed to delete " + (dir / "t_2.dat") + ": Device or resource busy (os error 16)\n");
  // The run's error is said once, as its last line.
  const std::size_t done = r.out.find(
      "\nGENUINE, but test files remain on the drive\nError: Cleanup failed: 1 test file(s) could not be "
      "deleted and remain on the drive");
  EXPECT_EQ(r.out.find("Warning: Cleanup failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Test completed successfully"), std::string::npos) << r.out;
  ASSERT_NE(summary, std::string::npos) << r.out;
  ASSERT_NE(failure, std::string::npos) << r.out;
  ASSERT_NE(done, std::string::npos) << r.out;
  EXPECT_LT(summary, failure);
  EXPECT_LT(failure, done);
  EXPECT_FALSE(file_exists(dir / "t_1.dat"));
}

// A clean verdict on part of the drive says how much it covers; a MAX run
// covers all of it.
TEST(FullRun, GenuineOnAnExplicitSizeSaysWhatWasNotTested) {
  CAPSLEUTH_TMPFS(fs, 64 << 20);
  const RunResult part = testing::run(options({fs / "t.dat", "16M"}));
  EXPECT_EQ(part.status, 0) << part.out << part.err;
  EXPECT_NE(
      part.out.find("   [!] GENUINE for the 0.02 GB tested (0.05 GB of the drive's 0.07 GB not tested)\n"),
      std::string::npos)
      << part.out;
  const RunResult whole = testing::run(options({fs / "t.dat"}));
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out.find("not tested"), std::string::npos) << whole.out;
}

// Files written with either payload cipher are verified by a run that
// would write with the other: the marker of each block names its cipher.
TEST(FullRun, FilesOfEitherCipherAreVerified) {
  for (const auto& [written_with, read_with] :
       {std::pair{"chacha20", "aes128ctr"}, std::pair{"aes128ctr", "chacha20"}}) {
    SCOPED_TRACE(written_with);
    CAPSLEUTH_TMPFS(fs, 16 << 20);
    RunOptions write = options({fs / "t.dat", "4M", "--keep-files"});
    write.env = {{"CAPSLEUTH_PAYLOAD", written_with}};
    EXPECT_EQ(testing::run(write).status, 0);
    RunOptions read = options({"--verify-only", fs / "t.dat"});
    read.env = {{"CAPSLEUTH_PAYLOAD", read_with}};
    const RunResult r = testing::run(read);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("   -> Unique blocks found: 64\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   -> Survival rate: 100.0000%\n"), std::string::npos) << r.out;
  }
}

TEST(FullRun, DefaultRunInATmpfsIsGenuine) {
  CAPSLEUTH_TMPFS(fs, 32 << 20);
  const RunResult r = testing::run(options({fs / "t.dat"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Clearing disk cache for accurate verification...\n\nFound"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("requires root"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   -> Duplicate blocks: 0\n   -> Survival rate: 100.0000%\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   [OK] GENUINE - Storage device appears authentic\n"), std::string::npos);
  EXPECT_EQ(r.out.find("FRAUD TYPE DETECTION"), std::string::npos);
  EXPECT_NE(r.out.find("\nCleaning up test files...\n[OK] 1 file(s) deleted\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nTest completed successfully\n")) << r.out;
  EXPECT_EQ(count_of(r.err, "Warning"), 0u) << r.err;
  EXPECT_FALSE(file_exists(fs / "t_1.dat"));
}

}  // namespace
}  // namespace capsleuth
