#include "write/sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "format/classify.h"
#include "format/naming.h"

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

std::optional<SampleBlock> first_loss(const TestSeries& series, const std::vector<WrittenFile>& files,
                                      const std::vector<SampleBlock>& blocks, std::uint64_t total_blocks) {
  if (!series.run) return std::nullopt;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(BLOCK_SIZE);
  const std::span<std::byte, BLOCK_SIZE> block(buffer.get(), BLOCK_SIZE);
  for (std::uint64_t f = 0; f < files.size(); ++f) {
    std::optional<Result<UniqueFd>> fd;
    for (const SampleBlock& sample : blocks) {
      if (sample.file != f) continue;
      if (!fd)
        fd = open_series_file(
            series, SeriesFile{files[f].index, test_file_name(series.file_path, files[f].index), 0});
      if (!*fd) break;
      const auto offset = static_cast<off_t>(sample.block * BLOCK_SIZE);
      // The data was synced: what the cache forgets comes from the device.
      const int descriptor = (**fd).get();
      ::posix_fadvise(descriptor, offset, BLOCK_SIZE, POSIX_FADV_DONTNEED);
      if (::pread(descriptor, block.data(), BLOCK_SIZE, offset) != static_cast<ssize_t>(BLOCK_SIZE)) continue;
      const BlockReading reading =
          classify_block(block, BlockExpectation{series.run, total_blocks, sample.number});
      if (reading.kind != BlockClass::Intact || reading.number != sample.number) return sample;
    }
  }
  return std::nullopt;
}

}  // namespace capsleuth
