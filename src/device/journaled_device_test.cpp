#include "device/journaled_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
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

RestoreOutcome restore(const std::string& path, SectorDevice& device, const IsTestSector& ours = is_ours) {
  Result<JournalContents> journal = read_journal(path);
  EXPECT_TRUE(journal.has_value()) << journal.error().text;
  if (!journal) return {};
  Result<RestoreOutcome> outcome = restore_journal(*journal, device, {identity_of(device), false, ours});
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
      TempDir dir;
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
        TempDir dir;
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
    TempDir dir;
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
      EXPECT_FALSE(cut->restored());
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
  TempDir dir;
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
      TempDir dir;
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
      const RestoreOutcome outcome =
          restore(path, device, with_predicate ? IsTestSector(is_ours) : IsTestSector());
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
TEST(JournaledDevice, RestoreThatDoesNotTakeIsReported) {
  TempDir dir;
  MemoryDevice device(SIZE, REAL, SECTOR, Beyond::Wrap);
  std::string path;
  {
    UndoJournal journal = new_journal(dir, device);
    path = journal.path;
    JournaledDevice journaled(device, journal);
    ASSERT_TRUE(run_probe(journaled, {{{sectors(3)}}, {{sectors(19)}}}));
  }
  device.writes_left = 0;
  const RestoreOutcome outcome = restore(path, device);
  ASSERT_EQ(outcome.problems.size(), 2u);
  EXPECT_EQ(outcome.problems[0].check, RangeCheck::WriteFailed);
  EXPECT_EQ(outcome.problems[0].extent.offset, 19 * SECTOR);  // the last saved is written first
  EXPECT_EQ(outcome.problems[1].check, RangeCheck::WriteFailed);

  // Only H written back: its record held L's test data, and L still holds it.
  device.writes_left = 1;
  const RestoreOutcome half = restore(path, device);
  ASSERT_EQ(half.problems.size(), 2u);
  EXPECT_EQ(half.problems[0].check, RangeCheck::WriteFailed);
  EXPECT_EQ(half.problems[0].extent.offset, 3 * SECTOR);
  EXPECT_EQ(half.problems[1].check, RangeCheck::StillOurs);
  EXPECT_EQ(half.problems[1].first_bad, 19 * SECTOR);
}

// A sector that cannot be read is not saved and never written: the batch
// saves the rest and fails naming it; writes that touch it fail, the others
// go through, and the restore gives back the device.
TEST(JournaledDevice, UnreadableSectorIsNeverWritten) {
  TempDir dir;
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
  TempDir dir;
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
  TempDir second;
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
  TempDir dir;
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

}  // namespace
}  // namespace capsleuth
