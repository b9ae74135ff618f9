#include "write/sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/classify.h"
#include "core/naming.h"
#include "device/drive.h"
#include "device/file_read.h"

namespace capsleuth {

std::vector<SampleBlock> sample_blocks(const std::vector<WrittenFile>& files, std::uint64_t budget,
                                       std::uint64_t round, std::uint64_t shift) {
  std::vector<SampleBlock> picked;
  std::uint64_t total = 0;
  for (const WrittenFile& f : files) total += f.blocks;
  if (total == 0) return picked;
  budget = std::max<std::uint64_t>(budget, 2);

  const auto add = [&](std::uint64_t file, std::uint64_t block) {
    if (picked.size() >= budget || files[file].blocks == 0) return;
    const SampleBlock b{file, block, files[file].first_number + block};
    if (std::find(picked.begin(), picked.end(), b) == picked.end()) picked.push_back(b);
  };
  // The first block written is the first a wrapping drive overwrites.
  add(0, 0);
  // The newest blocks are the first a drive that drops writes loses.
  for (std::uint64_t f = files.size(); f-- > 0;) {
    if (files[f].blocks > 0) {
      add(f, files[f].blocks - 1);
      break;
    }
  }
  // Each file's first block: all of them when they fit, else in turn.
  const std::uint64_t earlier = files.size();
  const std::uint64_t turn = round * budget % earlier;
  for (std::uint64_t k = 0; k < earlier && picked.size() < budget; ++k) add((turn + k) % earlier, 0);
  // A spread over everything written, somewhere else every round.
  for (std::uint64_t k = 0; k < SAMPLE_SPREAD && picked.size() < budget; ++k) {
    std::uint64_t at = (k * total / SAMPLE_SPREAD + shift) % total;
    std::uint64_t file = 0;
    while (at >= files[file].blocks) at -= files[file++].blocks;
    add(file, at);
  }
  return picked;
}

namespace {

// O_DIRECT wants its buffer aligned to the device's logical block; 4 KiB
// covers every device and file system that takes it.
constexpr std::size_t DIRECT_ALIGNMENT = 4096;

struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};

// Opens test file `file` for samples that come from the device: O_DIRECT
// where the file system takes it and a hung read stays interruptible; else a
// plain open with the whole file's cached pages dropped (a 64 KiB range is
// too little for some file systems, ext4 among them, to let go of anything).
Result<UniqueFd> open_for_samples(const TestSeries& series, const WrittenFile& file) {
  const SeriesFile named{file.index, test_file_name(series.file_path, file.index), 0};
  if (direct_reads_interruptible(series.identity.fs_type)) {
    Result<UniqueFd> direct = open_series_file(series, named, true);
    if (direct || direct.error().os_code != EINVAL) return direct;
  }
  Result<UniqueFd> cached = open_series_file(series, named);
  if (cached) ::posix_fadvise(cached->get(), 0, 0, POSIX_FADV_DONTNEED);
  return cached;
}

}  // namespace

std::optional<SampleBlock> first_loss(const TestSeries& series, const std::vector<WrittenFile>& files,
                                      const std::vector<SampleBlock>& blocks, std::uint64_t total_blocks) {
  if (!series.run) return std::nullopt;
  // The files were synced; the file system's own state goes to the device too.
  sync_series_file_system(series);
  drop_fuse_device_cache(series);
  // Each file is opened once, for its first sample; one that cannot be opened
  // gives no sample.
  std::uint64_t open_file = files.size();
  std::optional<Result<UniqueFd>> fd;
  return first_loss(*series.run, files.size(), blocks, total_blocks,
                    [&](const SampleBlock& sample, std::span<std::byte, BLOCK_SIZE> out) {
                      if (sample.file != open_file) {
                        fd = open_for_samples(series, files[sample.file]);
                        open_file = sample.file;
                      }
                      return *fd &&
                             read_exactly((**fd).get(), static_cast<off_t>(sample.block * BLOCK_SIZE), out);
                    });
}

std::optional<SampleBlock> first_loss(const RunId& run, std::uint64_t file_count,
                                      const std::vector<SampleBlock>& blocks, std::uint64_t total_blocks,
                                      const SampleRead& read) {
  const std::unique_ptr<std::byte, FreeDeleter> buffer(
      static_cast<std::byte*>(std::aligned_alloc(DIRECT_ALIGNMENT, BLOCK_SIZE)));
  if (!buffer) return std::nullopt;
  const std::span<std::byte, BLOCK_SIZE> block(buffer.get(), BLOCK_SIZE);
  for (std::uint64_t f = 0; f < file_count; ++f) {
    for (const SampleBlock& sample : blocks) {
      if (sample.file != f || !read(sample, block)) continue;
      const BlockReading reading = classify_block(block, BlockExpectation{run, total_blocks, sample.number});
      if (reading.kind != BlockClass::Intact || reading.number != sample.number) return sample;
    }
  }
  return std::nullopt;
}

}  // namespace capsleuth
