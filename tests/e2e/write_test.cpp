// The write phase through the real binary, on small tmpfs mounts (root only).
// The two runs that need more than one test file use a tmpfs of a little over
// 2 GiB and take about two seconds each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/block.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::count_of;
using testing::file_exists;
using testing::file_size;
using testing::RunOptions;
using testing::RunResult;

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t GiB = 1073741824;
constexpr std::uint64_t BLOCKS_PER_FILE = FILE_SPLIT_SIZE / BLOCK_SIZE;

RunResult capsleuth(std::vector<std::string> args, std::string interrupt_after = "") {
  RunOptions options;
  options.args = std::move(args);
  options.interrupt_after = std::move(interrupt_after);
  return testing::run(options);
}

// The block number in the header of every block of a test file.
std::vector<std::uint64_t> headers(const std::string& path) {
  std::vector<std::uint64_t> numbers;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return numbers;
  std::array<std::byte, 8> header{};
  for (off_t at = 0; ::pread(fd, header.data(), header.size(), at) == 8; at += BLOCK_SIZE)
    numbers.push_back(decode_block_number(header));
  ::close(fd);
  return numbers;
}

// True when block k of the file holds number first + k, for every block.
::testing::AssertionResult numbered_from(const std::string& path, std::uint64_t first, std::uint64_t blocks) {
  const std::vector<std::uint64_t> numbers = headers(path);
  if (numbers.size() != blocks)
    return ::testing::AssertionFailure() << path << " holds " << numbers.size() << " blocks";
  for (std::uint64_t k = 0; k < blocks; ++k)
    if (numbers[k] != first + k)
      return ::testing::AssertionFailure() << path << ": block " << k << " holds number " << numbers[k];
  return ::testing::AssertionSuccess();
}

bool holds_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    at = text.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

TEST(Write, ExplicitSizeThatFitsGivesRandomNumberedBlocks) {
  CAPSLEUTH_TMPFS(disk, 32 * MiB);
  const RunResult r = capsleuth({disk / "t.dat", "8M", "--skip-verify", "--keep-files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(holds_in_order(
      r.out,
      {"[T] Target filesystem: " + disk.path() + "\n",
       "  [OK] Sufficient space available\n\nTotal size to write: 0.01 GB\n",
       "\nCreating file 1: " + disk / "t_1.dat" + "\nFile size: 8.00 MiB (0.01 GB)\n",
       "Created in: ", "[OK] 1 file(s) created/partially written\n", "Write: 0.01 GB in ",
       "All files generated successfully\n", "\nWrite phase completed\n", "\nTest completed successfully\n"}))
      << r.out;
  EXPECT_FALSE(file_exists(disk / "t_2.dat"));
  EXPECT_TRUE(numbered_from(disk / "t_1.dat", 0, 128));

  // The bodies: no two alike, and nothing a compressor can shrink.
  const std::string data = testing::read_file(disk / "t_1.dat");
  std::set<std::string_view> bodies;
  for (std::size_t at = 0; at < data.size(); at += BLOCK_SIZE)
    bodies.insert(std::string_view(data).substr(at + 8, BLOCK_SIZE - 8));
  EXPECT_EQ(bodies.size(), 128u);
  RunOptions gzip;
  gzip.program = "gzip";
  gzip.args = {"-c", "-6", disk / "t_1.dat"};
  const RunResult packed = testing::run(gzip);
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_GT(packed.out.size(), data.size()) << "gzip shrank the test data";
}

// The margin only shapes the plan: a MAX run writes on until the drive
// refuses, and that is its normal, complete end.
TEST(Write, MaxModeWritesUntilTheDriveIsFullAndCallsItComplete) {
  CAPSLEUTH_TMPFS(disk, 16 * MiB);
  const RunResult r = capsleuth({disk / "t.dat", "MAX", "--skip-verify", "--keep-files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(holds_in_order(
      r.out, {"", "\n[S] MAX mode: using 98% of available space (0.02 GB), then on until the drive is full\n",
              "\nCreating file 1: ", "\n[OK] Drive full after 0.02 GB: a MAX run ends here\n",
              "All files generated successfully\n"}))
      << r.out;
  EXPECT_EQ(count_of(r.out, "Creating file"), 1u);
  EXPECT_EQ(r.out.find("WARNING: Test incomplete"), std::string::npos);
  EXPECT_TRUE(numbered_from(disk / "t_1.dat", 0, 16 * MiB / BLOCK_SIZE)) << "every block of the tmpfs";
}

// Two MAX runs in sibling directories of one drive, their writing
// interleaved: the first plans for the whole drive, the second takes most of
// it, and then the first fills the rest. The space the second took is no
// refusal of the drive's: the first is GENUINE for what it tested and says
// why its test was shortened; the second, once the first is done, fills the
// drive. Neither is a fraud.
TEST(Write, TwoRunsSideBySideOnOneDriveAreNoFraud) {
  CAPSLEUTH_TMPFS(disk, 512 * MiB);
  std::filesystem::create_directory(disk / "a");
  std::filesystem::create_directory(disk / "b");
  const auto free_bytes = [&disk] {
    struct statvfs fs {};
    return ::statvfs(disk.path().c_str(), &fs) == 0 ? std::uint64_t{fs.f_bavail} * fs.f_frsize : 0;
  };
  std::promise<void> first_paused, second_paused, first_goes_on, second_goes_on;
  // Each run is held (SIGSTOP) at a point of its writing until the test lets it go on.
  const auto hold = [](pid_t pid, std::promise<void>& paused, std::promise<void>& go_on) {
    ::kill(pid, SIGSTOP);
    paused.set_value();
    go_on.get_future().wait();
    ::kill(pid, SIGCONT);
  };

  RunOptions first;
  first.args = {disk / "a"};
  first.interrupt_after = "Creating file 1";  // planned for the whole drive, writing
  first.action = [&](pid_t pid) { hold(pid, first_paused, first_goes_on); };
  RunOptions second;
  second.args = {disk / "b"};
  second.interrupt_after = "Creating file 1";
  second.action = [&](pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (free_bytes() > 128 * MiB && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold(pid, second_paused, second_goes_on);
  };
  RunResult a;
  RunResult b;
  std::thread first_run([&] { a = testing::run(first); });
  first_paused.get_future().wait();
  std::thread second_run([&] { b = testing::run(second); });
  second_paused.get_future().wait();
  first_goes_on.set_value();
  first_run.join();
  second_goes_on.set_value();
  second_run.join();

  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_TRUE(holds_in_order(
      a.out, {"   -> Survival rate: 100.0000%\n", "   [OK] GENUINE - ", "   [!] GENUINE for the ",
              "   [!] The test was shortened: other programs took "}))
      << a.out;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_NE(b.out.find("   [OK] GENUINE - "), std::string::npos) << b.out;
  for (const RunResult* r : {&a, &b}) {
    EXPECT_EQ(r->out.find(" FRAUD - "), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("FRAUD DETECTED"), std::string::npos) << r->out;
    EXPECT_EQ(count_of(r->out, "Survival rate"), 1u) << r->out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(disk / "a"));
  EXPECT_TRUE(std::filesystem::is_empty(disk / "b"));
}

TEST(Write, ExplicitSizeThatDoesNotFit) {
  CAPSLEUTH_TMPFS(disk, 16 * MiB);
  const RunResult r = capsleuth({disk / "t.dat", "64M", "--skip-verify"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(holds_in_order(r.out, {"\n[?] Space check:\n  -> Required: 0.07 GB\n  -> Available: 0.02 GB\n"
                                     "  [X] Insufficient space!\n  -> Missing: 0.05 GB\n",
                                     "\nTest failed - no verdict\n"}))
      << r.out;
  EXPECT_TRUE(
      r.err.ends_with("Error: Write phase failed: Insufficient disk space: need 0.07 GB, have 0.02 GB; give "
                      "a smaller size, or MAX to test all the free space [StorageFull]\n"))
      << r.err;
  EXPECT_EQ(r.out.find("Creating file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
}

TEST(Write, NameHeldByADirectoryEndsThePhaseEvenWithForce) {
  CAPSLEUTH_TMPFS(disk, 16 * MiB);
  std::filesystem::create_directory(disk / "t_1.dat");
  const std::string why =
      disk / "t_1.dat" + " already exists and is not a test file; choose another FILE_PATH";
  for (const bool force : {false, true}) {
    std::vector<std::string> args{disk / "t.dat", "2M", "--skip-verify", "--keep-files"};
    if (force) args.push_back("--force");
    const RunResult r = capsleuth(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("\nTotal size to write: 0.00 GB\n\nTest failed - no verdict\n")) << r.out;
    EXPECT_EQ(r.err, "Error: Write phase failed: " + why + " [AlreadyExists]\n");
    EXPECT_TRUE(std::filesystem::is_directory(disk / "t_1.dat"));
  }
}

TEST(Write, ProgressBarOfAOneBatchFile) {
  CAPSLEUTH_TMPFS(disk, 8 * MiB);
  RunOptions options;
  options.args = {disk / "t.dat", "1M", "--skip-verify", "--keep-files"};
  options.stderr_tty = true;
  const RunResult r = testing::run(options);
  EXPECT_EQ(r.status, 0) << r.out;
  // The bar is drawn on stderr, and goes with its phase line once the file is written.
  EXPECT_TRUE(holds_in_order(r.err, {"0/16", "Writing...", "\r\x1b[J"})) << r.err;
  EXPECT_TRUE(r.err.ends_with("\r\x1b[J")) << r.err;
  EXPECT_TRUE(numbered_from(disk / "t_1.dat", 0, 16));
}

TEST(Write, FileThatCannotBeCreatedOnAFullDevice) {
  CAPSLEUTH_TMPFS(disk, 8 * MiB);
  RunOptions remount;
  remount.program = "mount";
  remount.args = {"-o", "remount,nr_inodes=1", disk.path()};  // the root directory takes the only inode
  ASSERT_EQ(testing::run(remount).status, 0);
  const RunResult r = capsleuth({disk / "t.dat", "1M", "--skip-verify", "--keep-files"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(holds_in_order(
      r.out, {"File size: 1.00 MiB (0.00 GB)\n"
              "\n[SKULL] DISK FULL while writing file 1\n  -> Written so far: 0.00 GB\n",
              "[OK] 0 file(s) created/partially written\n",
              "WARNING: Test incomplete - disk full or errors occurred\n",
              "WARNING: No data was written, skipping verification\n", "\nTest failed - no verdict\n"}))
      << r.out;
  EXPECT_EQ(r.out.find("Error: Failed to create file"), std::string::npos);
  EXPECT_EQ(r.out.find("Disk full while writing!"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
}

TEST(Write, DeviceFullInTheThirdFileKeepsEveryWholeBlockAndGoesOnToVerify) {
  CAPSLEUTH_TMPFS(disk, 2 * GiB + 8 * MiB);
  // The verification is stopped at its first block: only its start matters here.
  const RunResult r = capsleuth({disk / "t.dat", "3G", "--force", "--keep-files"},
                                "Starting verification and fraud analysis...");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(
      holds_in_order(r.out, {"\nCreating file 3: " + disk / "t_3.dat",
                             "\n[SKULL] Disk full while writing! (at ", "  -> Final available space: ",
                             "\n[SKULL] DISK FULL while writing file 3\n  -> Written so far: 2.16 GB\n",
                             "[OK] 3 file(s) created/partially written\n", "Write: 2.16 GB in ",
                             "WARNING: Test incomplete - disk full or errors occurred\n"
                             "  -> Will verify the 2.16 GB that were successfully written\n",
                             "\nWrite phase completed\n", "\nStarting verification and fraud analysis...\n",
                             "\nTest interrupted - no verdict\n"}))
      << r.out;
  EXPECT_TRUE(r.err.ends_with("Error: Verification failed: Verification interrupted [Interrupted]\n"))
      << r.err;
  EXPECT_TRUE(numbered_from(disk / "t_1.dat", 0, BLOCKS_PER_FILE));
  EXPECT_TRUE(numbered_from(disk / "t_2.dat", BLOCKS_PER_FILE, BLOCKS_PER_FILE));
  // The third file keeps the 8 MiB the tmpfs took, cut to whole blocks.
  EXPECT_TRUE(numbered_from(disk / "t_3.dat", 2 * BLOCKS_PER_FILE, 8 * MiB / BLOCK_SIZE));
}

TEST(Write, CtrlCWhileTheSecondFileIsWritten) {
  CAPSLEUTH_TMPFS(disk, 2 * GiB + 16 * MiB);
  const RunResult r =
      capsleuth({disk / "t.dat", "4G", "--force", "--skip-verify", "--keep-files"}, "Creating file 2: ");
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.status, 1) << r.err;
  // The interrupt thread's line comes before or after the writer's: nothing orders the two.
  EXPECT_EQ(count_of(r.out, "\nInterrupt signal received, stopping...\n"), 1u);
  EXPECT_TRUE(holds_in_order(r.out, {"\nCreating file 2: ", "\nOperation interrupted by user.\n",
                                     "Created in: ", "[OK] 2 file(s) created/partially written\n",
                                     "WARNING: Operation interrupted - test may be incomplete\n",
                                     "\nWrite phase interrupted\n", "\nTest interrupted - no verdict\n"}))
      << r.out;
  EXPECT_EQ(r.out.find("Creating file 3"), std::string::npos);
  EXPECT_TRUE(numbered_from(disk / "t_1.dat", 0, BLOCKS_PER_FILE));
  // File 2 keeps the batches written before the interrupt: whole batches of 16 blocks.
  const std::uint64_t second = file_size(disk / "t_2.dat");
  EXPECT_EQ(second % (16 * BLOCK_SIZE), 0u);
  EXPECT_LT(second, FILE_SPLIT_SIZE);
  EXPECT_TRUE(numbered_from(disk / "t_2.dat", BLOCKS_PER_FILE, second / BLOCK_SIZE));
}

}  // namespace
}  // namespace capsleuth
