// The cost of saving before writing: for batches of a given size, a
// journaled device reads the batch's ranges, appends them to the journal and
// syncs it once. Times whole batches of will_write() over fresh ranges (no
// device write), then the same with the device read left out (append and
// sync only), and the memory of the set of saved ranges after many small,
// separate pieces.
//
//   bench_undo_journal DIR [MIB]   (DIR: where the journals go, bench/undo/run
//                                  mounts a tmpfs; MIB saved a batch size, 128)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "device/journaled_device.h"
#include "device/memory_sector_device.h"
#include "device/undo_journal.h"

namespace {

using namespace capsleuth;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t MIB = 1 << 20;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

DeviceIdentity identity(const SectorDevice& device) {
  return {device.size(), device.sector_size(), "BENCH", "Memory", "/dev/null"};
}

bool save_batches(const std::string& dir, std::uint64_t batch, std::uint64_t total) {
  testing::MemoryDevice device(4 * total, 4 * total, 512);
  Result<UndoJournal> journal = create_journal(dir, identity(device), {});
  if (!journal) return std::fprintf(stderr, "%s\n", journal.error().text.c_str()), false;
  const std::string path = journal->path;
  double with_read = 0;
  {
    JournaledDevice journaled(device, *journal);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < total / batch; ++i) {
      const Extent extent{2 * i * batch, batch};  // apart: every batch saves
      if (!journaled.will_write(std::span(&extent, 1))) return false;
    }
    with_read = Seconds(std::chrono::steady_clock::now() - start).count();
  }
  const std::uint64_t journal_bytes = journal->end;
  journal = {};
  if (!remove_journal(path)) return false;

  Result<UndoJournal> bare = create_journal(dir, identity(device), {});
  if (!bare) return false;
  std::vector<std::byte> data(batch, std::byte{7});
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < total / batch; ++i) {
    if (!append_record(*bare, 2 * i * batch, data) || !commit_batch(*bare)) return false;
  }
  const double append_only = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!remove_journal(bare->path)) return false;

  const double batches = static_cast<double>(total / batch);
  std::printf(
      "batch %5llu KiB: %5.0f batches, %.3f s (%.1f us a batch, %.0f MiB/s); append + sync only %.3f s (%.1f "
      "us a batch); journal %.4f x the data\n",
      static_cast<unsigned long long>(batch / 1024), batches, with_read, with_read / batches * 1e6,
      static_cast<double>(total) / MIB / with_read, append_only, append_only / batches * 1e6,
      static_cast<double>(journal_bytes) / static_cast<double>(total));
  return true;
}

bool many_pieces(const std::string& dir, std::uint64_t pieces) {
  // 4 KiB pieces 32 KiB apart on a device that claims far more than it holds.
  testing::MemoryDevice device(pieces * 32 * 1024, 64 * MIB, 512, testing::Beyond::Wrap);
  Result<UndoJournal> journal = create_journal(dir, identity(device), {});
  if (!journal) return false;
  const long before = rss_kib();
  {
    JournaledDevice journaled(device, *journal);
    const std::vector<std::byte> data(4096, std::byte{1});
    for (std::uint64_t i = 0; i < pieces; ++i)
      if (!journaled.write(i * 32 * 1024, data)) return false;
    std::printf("%llu separate 4 KiB pieces written one by one: %zu saved ranges, RSS +%.1f MiB\n",
                static_cast<unsigned long long>(pieces), journaled.saved().intervals(),
                static_cast<double>(rss_kib() - before) / 1024);
  }
  return static_cast<bool>(remove_journal(journal->path));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return std::fprintf(stderr, "usage: bench_undo_journal DIR [MIB]\n"), 2;
  const std::string dir = argv[1];
  const std::uint64_t total = (argc == 3 ? std::stoull(argv[2]) : 128) * MIB;
  for (const std::uint64_t batch : {MIB, 64 * 1024 * std::uint64_t{1}})
    if (!save_batches(dir, batch, total)) return 1;
  if (argc == 2 && !many_pieces(dir, 100000)) return 1;
  return 0;
}
