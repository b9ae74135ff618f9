#include "verify/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "analysis/fraud.h"
#include "common/text.h"
#include "console/count.h"
#include "console/progress.h"
#include "console/style.h"
#include "format/block.h"
#include "format/naming.h"
#include "format/series.h"
#include "verify/block_map.h"
#include "verify/test_file.h"

namespace capsleuth {

namespace {

// Progress is updated on the first block and then once per 128 (8 MiB).
constexpr std::uint64_t PROGRESS_STRIDE = 128;

// The blocks the files hold now, to size the map's dense part before reading.
// A file that cannot be examined counts 0 here; opening it reports the error.
std::uint64_t blocks_on_disk(const TestSeries& series, const std::vector<SeriesFile>& files) {
  std::uint64_t blocks = 0;
  for (const SeriesFile& file : files) {
    struct stat info {};
    const std::string leaf(final_component(file.path));
    if (::fstatat(series.dir_fd.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      blocks += static_cast<std::uint64_t>(info.st_size) / BLOCK_SIZE;
  }
  return blocks;
}

// The positions are shown in GB, as blocks read before them.
void print_loop(bool styled, std::uint64_t number, std::uint64_t first_read_at, std::uint64_t read_at) {
  const std::string arrow = paint("→", RED);
  say(styled, "\n[!] LOOP DETECTED!\n",
      fmt("\n{} {} DETECTED!\n", paint("⚠️", BOLD | RED), paint("LOOP", BOLD | RED)));
  say(styled, fmt("  -> Block #{} duplicated\n", number), fmt("  {} Block #{} duplicated\n", arrow, number));
  say(styled, fmt("  -> First written at: {:.2} GB\n", blocks_to_gb(first_read_at)),
      fmt("  {} First written at: {:.2} GB\n", arrow, blocks_to_gb(first_read_at)));
  say(styled, fmt("  -> Duplicated at: {:.2} GB\n", blocks_to_gb(read_at)),
      fmt("  {} Duplicated at: {:.2} GB\n", arrow, blocks_to_gb(read_at)));
}

}  // namespace

Result<VerifyStats> run_verification(const TestSeries& series, InterruptFlag interrupt, bool styled) {
  return run_verification(series, std::move(interrupt), styled, VerifySystem{});
}

Result<VerifyStats> run_verification(const TestSeries& series, InterruptFlag interrupt, bool styled,
                                     const VerifySystem& system) {
  clear_disk_cache(styled, system.cache);

  const std::vector<SeriesFile> files = files_to_verify(series);
  if (files.empty()) return fail(make_error(ErrorKind::NotFound, "No test files found to verify"));
  say(styled, fmt("\nFound {} file(s) to verify\n", files.size()),
      fmt("\n{} {} file(s) to verify\n", paint("Found", CYAN), files.size()));

  Result<BlockMap> made = make_block_map(blocks_on_disk(series, files));
  if (!made) return fail(made.error());
  BlockMap& map = *made;

  VerifyStats stats;
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string shown = lossy_utf8(files[i].path);
    say(styled, fmt("\nVerifying file {}/{}: {}\n", i + 1, files.size(), shown),
        fmt("\n{} {}/{}: {}\n", paint("Verifying file", BOLD | WHITE), i + 1, files.size(), shown));

    Result<UniqueFd> opened = open_series_file(series, files[i]);
    if (!opened) return fail(opened.error());
    const TestFile file(opened->release());
    const Result<std::uint64_t> size = test_file_size(file);
    if (!size) return fail(file_error("read", shown, size.error()));
    const std::uint64_t blocks = *size / BLOCK_SIZE;
    if (blocks == 0) {
      say(styled, "  Empty file, skipping\n", paint("  Empty file, skipping", YELLOW) + "\n");
      continue;
    }
    const double size_mb = static_cast<double>(*size) / 1048576.0;
    say(styled, fmt("  Size: {:.1} MB ({} blocks)\n", size_mb, blocks),
        fmt("{} {:.1} MB ({} blocks)\n", paint("  Size:", DIMMED), size_mb, blocks));

    drop_cached_pages(file);
    ProgressTracker progress =
        create_progress_tracker(blocks, "Reading...", OutputStyle{.styled = styled}, system.progress);
    std::vector<std::byte> buffer(BLOCK_SIZE);
    const std::span<std::byte, BLOCK_SIZE> block(buffer.data(), BLOCK_SIZE);
    stats.total_blocks += blocks;

    for (std::uint64_t k = 0; k < blocks; ++k) {
      if (interrupted(interrupt)) {
        out("\nVerification interrupted by user.\n");
        return fail(make_error(ErrorKind::Interrupted, "Verification interrupted"));
      }
      if (Result<void> read = read_block(file, block); !read)
        return fail(file_error("read", shown, read.error()));
      const std::uint64_t number = decode_block_number(block.first<8>());

      if (const std::optional<std::uint64_t> first_read_at = record_block(map, number, position)) {
        ++stats.duplicate_blocks;
        if (!stats.first_duplicate_at) {
          print_loop(styled, number, *first_read_at, position);
          stats.first_duplicate_at = position;
        }
      }
      ++position;

      if (k % PROGRESS_STRIDE == 0) {
        update_progress(
            progress, k + 1,
            fmt("Unique: {} | Dup: {}", format_count(map.size), format_count(stats.duplicate_blocks)));
      }
    }
    finish_progress(progress, fmt("Verified: {} blocks", blocks));
  }

  stats.unique_blocks = map.size;
  const Verdict verdict = classify_fraud(written_numbers(map, stats.total_blocks), stats.total_blocks,
                                         stats.unique_blocks, stats.first_duplicate_at);
  stats.survival_rate = verdict.survival_rate;
  stats.estimated_real_capacity = verdict.estimated_real_capacity;
  stats.fraud_level = verdict.fraud_level;
  stats.fraud_type = verdict.fraud_type;
  return stats;
}

}  // namespace capsleuth
