#include "device/journaled_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/memory_sector_device.h"
#include "device/undo_journal.h"
#include "device/undo_restore.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::Beyond;
using testing::MemoryDevice;
using testing::TempDir;

constexpr std::uint32_t SECTOR = 512;
constexpr char RUN_TAG[] = "TESTRUN7";

// The run's test sectors start with its tag, then their address and a salt.
std::vector<std::byte> test_sectors(std::uint64_t offset, std::uint64_t length, std::uint64_t salt) {
  std::vector<std::byte> data(length, std::byte{0x5a});
  for (std::uint64_t at = 0; at < length; at += SECTOR) {
    std::memcpy(data.data() + at, RUN_TAG, 8);
    const std::uint64_t address = offset + at;
    std::memcpy(data.data() + at + 8, &address, 8);
    std::memcpy(data.data() + at + 16, &salt, 8);
  }
  return data;
}

bool is_ours(std::span<const std::byte> sector) { return std::memcmp(sector.data(), RUN_TAG, 8) == 0; }

Extent sectors(std::uint64_t first, std::uint64_t count = 1) { return {first * SECTOR, count * SECTOR}; }

// One batch of the probe: announced (or not), then written.
struct Step {
  std::vector<Extent> writes;
  bool announce = true;
};

// Runs the steps through a journaled device until a write fails, as the
// probe would; false when one did.
bool run_probe(JournaledDevice& device, const std::vector<Step>& steps) {
  std::uint64_t salt = 0;
  for (const Step& step : steps) {
    if (step.announce && !device.will_write(step.writes)) return false;
    for (const Extent& extent : step.writes) {
      const std::vector<std::byte> data = test_sectors(extent.offset, extent.length, ++salt);
      if (!device.write(extent.offset, data)) return false;
    }
  }
  return true;
}

DeviceIdentity identity_of(const SectorDevice& device) {
  return {device.size(), device.sector_size(), "SERIAL1", "Model", "/dev/sdz"};
}

UndoJournal new_journal(const TempDir& dir, const SectorDevice& device) {
  Result<UndoJournal> journal =
      create_journal(dir.path(), identity_of(device), std::as_bytes(std::span(RUN_TAG)));
  EXPECT_TRUE(journal.has_value()) << journal.error().text;
  return std::move(*journal);
}

RestoreOutcome restore(const std::string& path, SectorDevice& device, const IsTestSector& ours = is_ours,
                       RestoreTarget target = {}) {
  Result<JournalContents> journal = read_journal(path);
  EXPECT_TRUE(journal.has_value()) << journal.error().text;
  if (!journal) return {};
  target.identity = identity_of(device);
  target.ours = ours;
  Result<RestoreOutcome> outcome = restore_journal(*journal, device, target);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().text;
  return outcome ? *outcome : RestoreOutcome{};
}

std::string problems_of(const RestoreOutcome& outcome) {
  std::string text;
  for (const RangeProblem& problem : outcome.problems)
    text += "range at " + std::to_string(problem.extent.offset) + ": check " +
            std::to_string(static_cast<int>(problem.check)) + " at " + std::to_string(problem.first_bad) +
            " " + problem.error.text + "\n";
  return text;
}

// 64 sectors reported; the wrapping and dropping fakes hold 16 of them.
constexpr std::uint64_t SIZE = 64 * SECTOR;
constexpr std::uint64_t REAL = 16 * SECTOR;

// A probe that meets every path: batches announced and not, writes past the
// real capacity that alias earlier ones (also three aliases of one sector
// in one batch), rewrites, ranges half saved already, ranges split in records.
const std::vector<Step> SCRIPT = {
    {{sectors(0, 2), sectors(20)}},                // 20 is 4 on a wrapping fake
    {{sectors(4)}, false},                         // 4 saved after 20 wrote it
    {{sectors(34, 3), sectors(63), sectors(34)}},  // 34..36 are 2..4; 63 is 15
    {{sectors(1, 5)}},                             // partly saved already
    {{sectors(48, 2)}, false},                     // 48 is 0
    {{sectors(10), sectors(26), sectors(42)}},     // one sector, three addresses
    {{sectors(58, 6)}, false},
};

struct FakeKind {
  const char* name;
  std::uint64_t real;
  Beyond beyond;
  unsigned char fill;
};

const FakeKind FAKES[] = {
    {"honest", SIZE, Beyond::Wrap, 0},
    {"wraps", REAL, Beyond::Wrap, 0},
    {"drops, reads zeros", REAL, Beyond::Drop, 0},
    {"drops, reads 0xff", REAL, Beyond::Drop, 0xff},
};

MemoryDevice make_device(const FakeKind& fake) {
  MemoryDevice device(SIZE, fake.real, SECTOR, fake.beyond, 7);
  device.fill = fake.fill;
  return device;
}

// Killed after k device writes, for every k, on every kind of fake; with and
// without a batch cut short in the journal after the last write: restoring
// from the file gives back every sector as it read before, and says so; a
// second restore changes nothing.
TEST(JournaledDevice, RestoreAfterACrashAtEveryStep) {
  for (const FakeKind& fake : FAKES) {
    std::uint64_t all_writes = 0;
    {
      TempDir dir(TempDir::Place::Memory);
      MemoryDevice device = make_device(fake);
      UndoJournal journal = new_journal(dir, device);
      JournaledDevice journaled(device, journal);
      ASSERT_TRUE(run_probe(journaled, SCRIPT));
      all_writes = device.writes;
    }
    for (std::uint64_t k = 0; k <= all_writes; ++k) {
      for (const bool torn : {false, true}) {
        SCOPED_TRACE(std::string(fake.name) + ", killed after " + std::to_string(k) + " writes" +
                     (torn ? ", a batch cut short" : ""));
        TempDir dir(TempDir::Place::Memory);
        MemoryDevice device = make_device(fake);
        const std::vector<std::byte> before = device.contents();
        std::string path;
        {
          UndoJournal journal = new_journal(dir, device);
          path = journal.path;
          JournaledDevice journaled(device, journal);
          device.writes_left = k;
          EXPECT_EQ(run_probe(journaled, SCRIPT), k == all_writes);
          if (torn) {
            const std::vector<std::byte> saved(8 * SECTOR, std::byte{0x33});
            ASSERT_TRUE(append_record(journal, 0, saved));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(journal.end - 3 * SECTOR)), 0);
          }
        }
        device.writes_left.reset();
        const RestoreOutcome outcome = restore(path, device);
        EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
        EXPECT_TRUE(device.contents() == before);
        const RestoreOutcome again = restore(path, device);
        EXPECT_TRUE(again.restored()) << problems_of(again);
        EXPECT_EQ(again.equal, outcome.equal);
        EXPECT_TRUE(device.contents() == before);
      }
    }
  }
}

// A restore cut short after any number of writes, then run again from the
// start, ends as one that ran through: writing back depends only on the
// journal, never on what the device holds.
TEST(JournaledDevice, RestoreCutShortThenRunAgain) {
  for (const FakeKind& fake : FAKES) {
    TempDir dir(TempDir::Place::Memory);
    MemoryDevice probed = make_device(fake);
    const std::vector<std::byte> before = probed.contents();
    std::string path;
    {
      UndoJournal journal = new_journal(dir, probed);
      path = journal.path;
      JournaledDevice journaled(probed, journal);
      ASSERT_TRUE(run_probe(journaled, SCRIPT));
    }
    Result<JournalContents> journal = read_journal(path);
    ASSERT_TRUE(journal.has_value());
    for (std::uint64_t k = 0; k < journal->records.size(); ++k) {
      SCOPED_TRACE(std::string(fake.name) + ", cut after " + std::to_string(k) + " writes");
      MemoryDevice device = probed;
      device.writes_left = k;
      const Result<RestoreOutcome> cut =
          restore_journal(*journal, device, {identity_of(device), false, is_ours});
      ASSERT_TRUE(cut.has_value());
      device.writes_left.reset();
      const RestoreOutcome outcome = restore(path, device);
      EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
      EXPECT_TRUE(device.contents() == before);
    }
  }
}

// Low sector L written, then its alias H: H's saved content is L's test
// data. Written back in the order of saving, the last write (H's record)
// leaves the test data on the sector; in reverse, the user's data.
TEST(JournaledDevice, ReverseOrderMatters) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, REAL, SECTOR, Beyond::Wrap);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    ASSERT_TRUE(run_probe(journaled, {{{sectors(3)}}, {{sectors(19)}}}));
  }
  Result<JournalContents> journal = read_journal(path);
  ASSERT_TRUE(journal.has_value());
  std::vector<std::byte> saved(SECTOR);
  for (const JournalRecord& record : journal->records) {
    ASSERT_TRUE(read_record(*journal, record, saved));
    ASSERT_TRUE(device.write(record.offset, saved));
  }
  EXPECT_FALSE(device.contents() == before);
  const RestoreOutcome outcome = restore(path, device);
  EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
  EXPECT_TRUE(device.contents() == before);
}

// What each saved range held, and so how it must compare: a range saved
// with the user's data reads back equal; one saved holding this run's test
// data (through an alias) reads back the user's data of its physical
// sector, which is no longer ours. Without the predicate, those ranges look
// different and the journal would be kept.
TEST(JournaledDevice, AliasesCompareByWhatTheyHeld) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Beyond beyond;
    unsigned char fill;
    std::uint64_t equal;
    std::uint64_t no_longer_ours;
  };
  const Case cases[] = {
      {"low, then high", {{{sectors(3)}}, {{sectors(19)}}}, Beyond::Wrap, 0, 1, 1},
      {"high, then low", {{{sectors(19)}}, {{sectors(3)}}}, Beyond::Wrap, 0, 1, 1},
      {"three aliases", {{{sectors(3)}}, {{sectors(19)}}, {{sectors(35)}}}, Beyond::Wrap, 0, 1, 2},
      {"three aliases, middle first",
       {{{sectors(35)}}, {{sectors(51)}}, {{sectors(3)}}},
       Beyond::Wrap,
       0,
       1,
       2},
      {"high, then low, unannounced", {{{sectors(19)}, false}, {{sectors(3)}, false}}, Beyond::Wrap, 0, 1, 1},
      {"aliases in one batch", {{{sectors(3), sectors(19), sectors(35)}}}, Beyond::Wrap, 0, 3, 0},
      {"a range over an alias", {{{sectors(2, 3)}}, {{sectors(17, 3)}}}, Beyond::Wrap, 0, 1, 1},
      {"past capacity, dropped", {{{sectors(3)}}, {{sectors(19)}}}, Beyond::Drop, 0xff, 2, 0},
      {"past capacity, zeros", {{{sectors(19)}}, {{sectors(19)}}}, Beyond::Drop, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool with_predicate : {true, false}) {
      TempDir dir(TempDir::Place::Memory);
      MemoryDevice device(SIZE, REAL, SECTOR, c.beyond);
      device.fill = c.fill;
      const std::vector<std::byte> before = device.contents();
      std::string path;
      {
        UndoJournal journal = new_journal(dir, device);
        path = journal.path;
        JournaledDevice journaled(device, journal);
        ASSERT_TRUE(run_probe(journaled, c.steps));
      }
      // Without the predicate the drive's state cannot be judged: applied anyway.
      RestoreTarget target;
      target.apply_anyway = !with_predicate;
      const RestoreOutcome outcome =
          restore(path, device, with_predicate ? IsTestSector(is_ours) : IsTestSector(), target);
      EXPECT_TRUE(device.contents() == before);
      if (with_predicate) {
        EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
        EXPECT_EQ(outcome.equal, c.equal);
        EXPECT_EQ(outcome.no_longer_ours, c.no_longer_ours);
      } else {
        EXPECT_EQ(outcome.restored(), c.no_longer_ours == 0);
        for (const RangeProblem& problem : outcome.problems) EXPECT_EQ(problem.check, RangeCheck::Different);
      }
    }
  }
}

// A restore that does not take (the writes fail, or the sector keeps the
// test data) is reported, range by range, and never passes for a restore.
// H's record held L's test data: it is not written back, and reads back
// as ours for as long as L's is not written back.
TEST(JournaledDevice, RestoreThatDoesNotTakeIsReported) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, REAL, SECTOR, Beyond::Wrap);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    ASSERT_TRUE(run_probe(journaled, {{{sectors(3)}}, {{sectors(19)}}}));
  }
  device.writes_left = 0;
  const RestoreOutcome outcome = restore(path, device);
  EXPECT_EQ(outcome.skipped_sectors, 1u);
  ASSERT_EQ(outcome.problems.size(), 2u) << problems_of(outcome);
  EXPECT_EQ(outcome.problems[0].check, RangeCheck::WriteFailed);
  EXPECT_EQ(outcome.problems[0].extent.offset, 3 * SECTOR);
  EXPECT_EQ(outcome.problems[1].check, RangeCheck::StillOurs);
  EXPECT_EQ(outcome.problems[1].first_bad, 19 * SECTOR);

  device.writes_left = 1;
  const RestoreOutcome done = restore(path, device);
  EXPECT_TRUE(done.restored()) << problems_of(done);
  EXPECT_TRUE(device.contents() == before);
}

// A sector that cannot be read is not saved and never written: the batch
// saves the rest and fails naming it; writes that touch it fail, the others
// go through, and the restore gives back the device.
TEST(JournaledDevice, UnreadableSectorIsNeverWritten) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, SIZE, SECTOR);
  device.fail_reads = sectors(5);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    const std::vector<Extent> batch = {sectors(0, 8), sectors(16, 2)};
    const Result<void> announced = journaled.will_write(batch);
    ASSERT_FALSE(announced);
    EXPECT_NE(announced.error().text.find("at byte 2560 "), std::string::npos) << announced.error().text;
    EXPECT_EQ(announced.error().os_code, EIO);
    EXPECT_EQ(journaled.saved().bytes(), 9 * SECTOR);
    for (const Extent& extent : {sectors(5), sectors(4, 2)}) {
      const Result<void> written =
          journaled.write(extent.offset, test_sectors(extent.offset, extent.length, 1));
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().text.find("at byte 2560 "), std::string::npos) << written.error().text;
    }
    EXPECT_EQ(device.writes, 0u);
    for (const Extent& extent : {sectors(0, 5), sectors(6, 2), sectors(16, 2)})
      EXPECT_TRUE(journaled.write(extent.offset, test_sectors(extent.offset, extent.length, 1)));
    // Unannounced, the same: found when saving, named, not written.
    device.fail_reads = sectors(30);
    const Result<void> unannounced =
        journaled.write(sectors(29).offset, test_sectors(sectors(29).offset, 3 * SECTOR, 1));
    ASSERT_FALSE(unannounced);
    EXPECT_NE(unannounced.error().text.find("at byte 15360 "), std::string::npos) << unannounced.error().text;
    EXPECT_EQ(device.writes, 3u);
  }
  device.fail_reads.reset();
  const RestoreOutcome outcome = restore(path, device);
  EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
  EXPECT_TRUE(device.contents() == before);
}

// A sector that takes no writes keeps what it held: the restore writes back
// the sectors around it one by one and leaves it be.
TEST(JournaledDevice, SectorThatTakesNoWritesNeedsNoRestore) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, SIZE, SECTOR);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    const Extent range = sectors(0, 8);
    ASSERT_TRUE(journaled.will_write(std::span(&range, 1)));
    device.fail_writes = sectors(5);
    EXPECT_FALSE(journaled.write(range.offset, test_sectors(range.offset, range.length, 1)));
    for (const Extent& extent : {sectors(0, 5), sectors(6, 2)})
      EXPECT_TRUE(journaled.write(extent.offset, test_sectors(extent.offset, extent.length, 1)));
  }
  const RestoreOutcome outcome = restore(path, device);
  EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
  EXPECT_TRUE(device.contents() == before);

  // A sector written by the probe that cannot be written back is named.
  TempDir second(TempDir::Place::Memory);
  {
    UndoJournal journal = new_journal(second, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    device.fail_writes.reset();
    ASSERT_TRUE(journaled.write(sectors(2, 4).offset, test_sectors(sectors(2, 4).offset, 4 * SECTOR, 1)));
  }
  device.fail_writes = sectors(4);
  const RestoreOutcome stuck = restore(path, device);
  ASSERT_EQ(stuck.problems.size(), 1u);
  EXPECT_EQ(stuck.problems[0].check, RangeCheck::WriteFailed);
  EXPECT_EQ(stuck.problems[0].first_bad, 4 * SECTOR);
}

// When the journal's file system is full, the device is not written, and
// nothing more is: what was saved before still restores.
TEST(JournaledDevice, FullJournalStopsTheWrites) {
  CAPSLEUTH_TMPFS(tmpfs, 256 * 1024);
  MemoryDevice device(8 << 20, 8 << 20, SECTOR);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    Result<UndoJournal> journal = create_journal(tmpfs.path(), identity_of(device), {});
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    path = journal->path;
    JournaledDevice journaled(device, *journal);
    ASSERT_TRUE(journaled.write(0, test_sectors(0, 64 * 1024, 1)));
    const std::vector<Extent> big = {{1 << 20, 2 << 20}};
    const Result<void> announced = journaled.will_write(big);
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().kind, ErrorKind::StorageFull);
    EXPECT_FALSE(journaled.write(1 << 20, test_sectors(1 << 20, SECTOR, 2)));
    EXPECT_FALSE(journaled.write(4 << 20, test_sectors(4 << 20, SECTOR, 2)));
    EXPECT_EQ(device.writes, 1u);
  }
  const RestoreOutcome outcome = restore(path, device);
  EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
  EXPECT_EQ(outcome.bytes, 64u * 1024);
  EXPECT_TRUE(device.contents() == before);
}

// A journal is applied only to its own device: same size, sector size and
// serial (or, without a serial, the path when asked), and the device must
// be what the caller says it is.
TEST(JournaledDevice, RestoreRefusesAnotherDevice) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, SIZE, SECTOR);
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    ASSERT_TRUE(run_probe(journaled, SCRIPT));
  }
  Result<JournalContents> journal = read_journal(path);
  ASSERT_TRUE(journal.has_value());
  struct Case {
    const char* name;
    MemoryDevice device;
    DeviceIdentity identity;
  };
  const DeviceIdentity same = identity_of(device);
  auto with = [&](auto change) {
    DeviceIdentity identity = same;
    change(identity);
    return identity;
  };
  Case cases[] = {
      {"larger", MemoryDevice(SIZE * 2, SIZE * 2, SECTOR), with([](auto& d) { d.size *= 2; })},
      {"other sector size", MemoryDevice(SIZE, SIZE, 4096), with([](auto& d) { d.sector_size = 4096; })},
      {"other serial", MemoryDevice(SIZE, SIZE, SECTOR), with([](auto& d) { d.serial = "SERIAL2"; })},
      {"no serial", MemoryDevice(SIZE, SIZE, SECTOR), with([](auto& d) { d.serial = ""; })},
      {"said to be larger", MemoryDevice(SIZE, SIZE, SECTOR), with([](auto& d) { d.size *= 2; })},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> before = c.device.contents();
    const Result<RestoreOutcome> outcome = restore_journal(*journal, c.device, {c.identity, true, is_ours});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(c.device.writes, 0u);
  }
}

// A write cache in front of a device, as the simulator's lru cache: the
// flash takes every write, and reads of the last `capacity` sectors written
// answer with what was written; the sector written longest ago goes first.
class CachedDevice : public SectorDevice {
 public:
  CachedDevice(SectorDevice& flash, std::uint64_t capacity) : flash_(flash), capacity_(capacity) {}
  std::uint64_t size() const override { return flash_.size(); }
  std::uint32_t sector_size() const override { return flash_.sector_size(); }
  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    if (auto read = flash_.read(offset, out); !read) return read;
    for (std::uint64_t at = 0; at < out.size(); at += SECTOR)
      if (const auto hit = cache_.find(offset + at); hit != cache_.end())
        std::memcpy(out.data() + at, hit->second.second.data(), SECTOR);
    return {};
  }
  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override {
    if (auto written = flash_.write(offset, data); !written) return written;
    for (std::uint64_t at = 0; at < data.size(); at += SECTOR) {
      if (const auto old = cache_.find(offset + at); old != cache_.end()) {
        order_.erase(old->second.first);
        cache_.erase(old);
      }
      order_.push_back(offset + at);
      cache_[offset + at] = {std::prev(order_.end()), {data.begin() + at, data.begin() + at + SECTOR}};
      if (order_.size() > capacity_) {
        cache_.erase(order_.front());
        order_.pop_front();
      }
    }
    return {};
  }
  Result<void> flush() override { return flash_.flush(); }

 private:
  SectorDevice& flash_;
  std::uint64_t capacity_;
  std::list<std::uint64_t> order_;
  std::map<std::uint64_t, std::pair<std::list<std::uint64_t>::iterator, std::vector<std::byte>>> cache_;
};

// A wrapping fake behind a cache of 16 sectors. H (131) is saved first with
// the user's data, then its alias L (3) holding H's test data. Written back
// whole, last-saved first, L's test data goes out shortly before the end
// and the cache answers it back: the read-back fails though the flash is
// right. Skipping L, and reading each range back once 16 other sectors were
// written after it, the restore reads the flash and passes.
TEST(JournaledDevice, ReadBackSeesTheFlashNotTheCache) {
  constexpr std::uint64_t CACHE = 16;
  std::vector<Step> probe = {{{sectors(131, 4)}}, {{sectors(3, 4)}}};
  for (std::uint64_t k = 0; k < 10; ++k) probe.push_back({{sectors(20 + 4 * k, 4)}});
  auto probed = [&](CachedDevice& device, const TempDir& dir) {
    UndoJournal journal = new_journal(dir, device);
    JournaledDevice journaled(device, journal);
    EXPECT_TRUE(run_probe(journaled, probe));
    return journal.path;
  };
  {
    TempDir dir(TempDir::Place::Memory);
    MemoryDevice flash(256 * SECTOR, 128 * SECTOR, SECTOR, Beyond::Wrap);
    CachedDevice device(flash, CACHE);
    const std::string path = probed(device, dir);
    // The old way: every record written back, then every range read back.
    Result<JournalContents> journal = read_journal(path);
    ASSERT_TRUE(journal.has_value());
    std::vector<std::byte> saved(RECORD_MAX_BYTES), now(RECORD_MAX_BYTES);
    for (auto record = journal->records.rbegin(); record != journal->records.rend(); ++record) {
      ASSERT_TRUE(read_record(*journal, *record, saved));
      ASSERT_TRUE(device.write(record->offset, std::span(saved).first(record->length)));
    }
    const JournalRecord& l = journal->records[1];
    ASSERT_EQ(l.offset, 3 * SECTOR);
    ASSERT_TRUE(read_record(*journal, l, saved));
    ASSERT_TRUE(device.read(l.offset, std::span(now).first(l.length)));
    EXPECT_TRUE(is_ours(std::span(saved).first(SECTOR)));
    EXPECT_TRUE(is_ours(std::span(now).first(SECTOR)));  // the cache, not the flash
  }
  for (const std::uint64_t bound : {CACHE * SECTOR, std::uint64_t{1} << 30}) {
    SCOPED_TRACE("cache bound " + std::to_string(bound));
    TempDir dir(TempDir::Place::Memory);
    MemoryDevice flash(256 * SECTOR, 128 * SECTOR, SECTOR, Beyond::Wrap);
    const std::vector<std::byte> before = flash.contents();
    CachedDevice device(flash, CACHE);
    const std::string path = probed(device, dir);
    RestoreTarget target;
    target.cache_bound_bytes = bound;
    const RestoreOutcome outcome = restore(path, device, is_ours, target);
    EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
    EXPECT_EQ(outcome.skipped_sectors, 4u);
    // The write-back (44 sectors) outlasts a cache of 16, not one of 1 GiB.
    EXPECT_EQ(outcome.cache_unproven, bound > CACHE * SECTOR);
    EXPECT_TRUE(flash.contents() == before);
  }
}

// A device whose flash flips a bit of every write to some sectors.
class FlakyDevice : public SectorDevice {
 public:
  FlakyDevice(SectorDevice& flash, std::set<std::uint64_t> flaky) : flash_(flash), flaky_(std::move(flaky)) {}
  std::uint64_t size() const override { return flash_.size(); }
  std::uint32_t sector_size() const override { return flash_.sector_size(); }
  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    return flash_.read(offset, out);
  }
  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override {
    std::vector<std::byte> kept(data.begin(), data.end());
    for (std::uint64_t at = 0; at < kept.size(); at += SECTOR)
      if (const std::uint64_t sector = (offset + at) / SECTOR; flaky_.contains(sector)) {
        kept[at + 100] ^= std::byte{0x10};
        if (once) flaky_.erase(sector);
      }
    return flash_.write(offset, kept);
  }
  Result<void> flush() override { return flash_.flush(); }

  /// Each flaky sector damages one write only: a later write keeps.
  bool once = false;

 private:
  SectorDevice& flash_;
  std::set<std::uint64_t> flaky_;
};

// Where the flash itself damages data, the read-back differs there: a
// sector that does not keep a write made again at once, or one the probe
// saw damaged, is listed as lost and the restore is settled; a difference
// anywhere else keeps it unsettled.
TEST(JournaledDevice, FlashThatCannotKeepDataIsListed) {
  struct Case {
    const char* name;
    bool once;  // the flash damaged the write-back only, and keeps the next write
    std::set<std::uint64_t> damaged;
    bool restored;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"every write damaged, nothing known", false, {}, true, 2},
      {"damaged once, nothing known", true, {}, false, 0},
      {"damaged once, both known", true, {2, 21}, true, 2},
      {"damaged once, one known", true, {2}, false, 1},
      {"damaged once, others known", true, {5, 40}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(TempDir::Place::Memory);
    MemoryDevice flash(SIZE, SIZE, SECTOR);
    std::string path;
    {
      UndoJournal journal = new_journal(dir, flash);
      path = journal.path;
      JournaledDevice journaled(flash, journal);
      ASSERT_TRUE(run_probe(journaled, {{{sectors(0, 8), sectors(20, 4)}}}));
    }
    FlakyDevice device(flash, {2, 21});
    device.once = c.once;
    RestoreTarget target;
    target.damaged = [&](std::uint64_t sector) { return c.damaged.contains(sector); };
    const RestoreOutcome outcome = restore(path, device, is_ours, target);
    EXPECT_EQ(outcome.restored(), c.restored) << problems_of(outcome);
    EXPECT_EQ(outcome.lost_sectors, c.lost);
    EXPECT_EQ(outcome.lost_bytes, c.lost * SECTOR);
    std::vector<std::uint64_t> first_lost;
    for (const std::uint64_t sector : {2, 21})
      if (!c.once || c.damaged.contains(sector)) first_lost.push_back(sector * SECTOR);
    EXPECT_EQ(outcome.first_lost, first_lost);
  }
}

// Before writing anything back, the journaled sectors must hold what the
// run left: its test sectors or the saved bytes. A drive that moved on
// (refilled, written in its real part, another card of the same identity)
// is not written; lost sectors of a fake that read garbage are no change.
TEST(JournaledDevice, DriveThatMovedOnIsNotWritten) {
  struct Case {
    const char* name;
    bool garbage;  // a dropping fake whose lost sectors read garbage
    std::function<void(MemoryDevice&)> change;
    bool moved_on;
  };
  const auto noise = [](std::uint64_t offset, std::uint64_t length) {
    std::vector<std::byte> bytes(length);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + 3);
    return std::pair{offset, bytes};
  };
  const auto write = [&](std::uint64_t offset, std::uint64_t length) {
    return [=](MemoryDevice& device) {
      const auto [at, bytes] = noise(offset, length);
      ASSERT_TRUE(device.write(at, bytes));
    };
  };
  const Case cases[] = {
      {"as the run left it", false, [](MemoryDevice&) {}, false},
      {"refilled", false, write(0, SIZE), true},
      {"one real sector written", false, write(sectors(1).offset, SECTOR), true},
      {"another card", false, [](MemoryDevice& d) { d = MemoryDevice(SIZE, SIZE, SECTOR, Beyond::Wrap, 99); },
       true},
      {"lost sectors read garbage", true, [](MemoryDevice&) {}, false},
      {"lost sectors read garbage, a real one written", true, write(sectors(4).offset, SECTOR), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(TempDir::Place::Memory);
    MemoryDevice device(SIZE, c.garbage ? REAL : SIZE, SECTOR, c.garbage ? Beyond::Drop : Beyond::Wrap, 7);
    device.garbage = c.garbage;
    const std::vector<std::byte> before = device.contents();
    std::string path;
    {
      UndoJournal journal = new_journal(dir, device);
      path = journal.path;
      JournaledDevice journaled(device, journal);
      ASSERT_TRUE(run_probe(journaled, SCRIPT));
    }
    c.change(device);
    const std::uint64_t writes = device.writes;
    const RestoreOutcome outcome = restore(path, device);
    EXPECT_EQ(outcome.state.moved_on, c.moved_on);
    EXPECT_EQ(outcome.applied, !c.moved_on);
    if (c.moved_on) {
      EXPECT_GT(outcome.state.changed, 0u);
      EXPECT_EQ(device.writes, writes);
      RestoreTarget anyway;
      anyway.apply_anyway = true;
      EXPECT_TRUE(restore(path, device, is_ours, anyway).applied);
    } else {
      // Lost sectors that read fresh garbage never read back as saved, nor
      // keep a write made again: the flash lost them, and the restore is settled.
      EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
      EXPECT_EQ(outcome.lost_sectors > 0, c.garbage);
      const std::vector<std::byte> after = device.contents();
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + REAL, after.begin()));
    }
  }
}

// A journal with a damaged record still restores every record whose check
// holds; the damaged one's range is named and left as the probe left it.
TEST(JournaledDevice, DamagedJournalRestoresItsSoundRecords) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, SIZE, SECTOR);
  const std::vector<std::byte> before = device.contents();
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    ASSERT_TRUE(run_probe(journaled, SCRIPT));
  }
  Result<JournalContents> intact = read_journal(path);
  ASSERT_TRUE(intact.has_value());
  const JournalRecord victim = intact->records[1];
  {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(victim.position + 5)), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(victim.position + 5)), 1);
    ::close(fd);
  }
  Result<JournalContents> damaged = read_journal(path);
  ASSERT_TRUE(damaged.has_value()) << damaged.error().text;
  ASSERT_EQ(damaged->damaged.size(), 1u);
  ASSERT_EQ(damaged->damaged[0].ranges.size(), 1u);
  EXPECT_EQ(damaged->damaged[0].ranges[0].offset, victim.offset);
  EXPECT_EQ(damaged->records.size(), intact->records.size() - 1);

  const RestoreOutcome outcome = restore(path, device);
  EXPECT_TRUE(outcome.restored()) << problems_of(outcome);
  const std::vector<std::byte> after = device.contents();
  for (std::uint64_t at = 0; at < SIZE; at += SECTOR) {
    const bool in_victim = at >= victim.offset && at < victim.offset + victim.length;
    EXPECT_EQ(std::memcmp(after.data() + at, before.data() + at, SECTOR) == 0, !in_victim) << at;
  }
}

// A device without a serial matches a journal only by its path: the run's
// own restore asks by path (the journal names the device the run opened);
// without asking, the journal is refused, as it would be for a stranger.
TEST(JournaledDevice, ADeviceWithoutASerialIsRestoredByItsPath) {
  TempDir dir(TempDir::Place::Memory);
  MemoryDevice device(SIZE, REAL, SECTOR, Beyond::Wrap);
  const std::vector<std::byte> before = device.contents();
  const DeviceIdentity bare = {SIZE, SECTOR, "", "Card", "/dev/sdz"};
  std::string path;
  {
    Result<UndoJournal> journal = create_journal(dir.path(), bare, std::as_bytes(std::span(RUN_TAG)));
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    path = journal->path;
    JournaledDevice journaled(device, *journal);
    ASSERT_TRUE(run_probe(journaled, SCRIPT));
  }
  Result<JournalContents> journal = read_journal(path);
  ASSERT_TRUE(journal.has_value());
  const Result<RestoreOutcome> refused = restore_journal(*journal, device, {bare, false, is_ours});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  RestoreTarget own{bare, true, is_ours};
  own.apply_anyway = true;
  const Result<RestoreOutcome> restored = restore_journal(*journal, device, own);
  ASSERT_TRUE(restored.has_value()) << restored.error().text;
  EXPECT_TRUE(restored->restored()) << problems_of(*restored);
  EXPECT_TRUE(device.contents() == before);
}

}  // namespace
}  // namespace capsleuth
