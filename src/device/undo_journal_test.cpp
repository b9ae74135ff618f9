#include "device/undo_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/journal_search.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::TempDir;

const DeviceIdentity DEVICE = {1 << 20, 512, "AA55-01", "Flash Disk", "/dev/sdz"};

std::vector<std::byte> bytes(std::size_t size, unsigned char value) {
  return std::vector<std::byte>(size, std::byte{value});
}

std::span<const std::byte> run_id() { return std::as_bytes(std::span("run-id-0123", 11)); }

// A journal of three committed batches (two records, one, two), then a
// fourth batch of one record that is never committed.
struct Written {
  std::string path;
  std::vector<std::uint64_t> commit_ends;  // file size after each commit
  std::uint64_t end = 0;
};

Written write_journal(const TempDir& dir) {
  Written written;
  Result<UndoJournal> journal = create_journal(dir.path(), DEVICE, run_id());
  EXPECT_TRUE(journal.has_value()) << journal.error().text;
  written.path = journal->path;
  const std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> batches = {
      {{0, 1024}, {8192, 512}}, {{4096, 2048}}, {{512, 512}, {65536, 4096}}, {{1024, 512}}};
  unsigned char fill = 1;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (const auto& [offset, length] : batches[b])
      EXPECT_TRUE(append_record(*journal, offset, bytes(length, fill++)));
    if (b + 1 < batches.size()) {
      EXPECT_TRUE(commit_batch(*journal));
      written.commit_ends.push_back(journal->end);
    }
  }
  written.end = journal->end;
  return written;
}

void patch(const std::string& path, std::uint64_t at, unsigned char value) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

std::vector<std::uint64_t> offsets_of(const JournalContents& journal) {
  std::vector<std::uint64_t> offsets;
  for (const JournalRecord& record : journal.records) offsets.push_back(record.offset);
  return offsets;
}

TEST(UndoJournal, RoundTrip) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  struct stat st {};
  ASSERT_EQ(::stat(written.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Result<JournalContents> journal = read_journal(written.path);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  EXPECT_EQ(journal->header.device.size, DEVICE.size);
  EXPECT_EQ(journal->header.device.sector_size, DEVICE.sector_size);
  EXPECT_EQ(journal->header.device.serial, DEVICE.serial);
  EXPECT_EQ(journal->header.device.model, DEVICE.model);
  EXPECT_EQ(journal->header.device.path, DEVICE.path);
  EXPECT_TRUE(std::ranges::equal(journal->header.run_id, run_id()));
  // The uncommitted fourth batch is not part of it.
  EXPECT_EQ(offsets_of(*journal), (std::vector<std::uint64_t>{0, 8192, 4096, 512, 65536}));
  EXPECT_EQ(journal->torn_tail_bytes, written.end - written.commit_ends.back());
  unsigned char fill = 1;
  for (const JournalRecord& record : journal->records) {
    std::vector<std::byte> data(record.length);
    ASSERT_TRUE(read_record(*journal, record, data));
    EXPECT_EQ(data, bytes(record.length, fill++));
  }
}

// Cut anywhere after the second commit (a crash while the third batch was
// being written), or with its bytes gone to zeros or garbage: the first two
// batches stand and the rest is ignored.
TEST(UndoJournal, TornTailIsIgnored) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  const std::string original = testing::read_file(written.path);
  const std::uint64_t second = written.commit_ends[1];
  const std::uint64_t third = written.commit_ends[2];
  const int fd = ::open(written.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (std::uint64_t cut = second; cut < third; cut += 8) {
    for (const char filler : {'\0', '\x5a', 'x'}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", then " + std::to_string(int(filler)));
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0);
      if (filler != 'x') {
        const std::string rest(third - cut, filler);
        ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(cut)),
                  static_cast<ssize_t>(rest.size()));
      }
      Result<JournalContents> journal = read_journal(written.path);
      ASSERT_TRUE(journal.has_value()) << journal.error().text;
      EXPECT_EQ(offsets_of(*journal), (std::vector<std::uint64_t>{0, 8192, 4096}));
      ASSERT_EQ(::pwrite(fd, original.data(), original.size(), 0), static_cast<ssize_t>(original.size()));
    }
  }
  ::close(fd);
}

// A damaged byte before the last commit cannot be the trace of a crash:
// the batch it lies in is named, with the ranges its damaged records
// covered as far as their heads tell, and every other record still counts.
TEST(UndoJournal, DamageBeforeTheLastCommitIsNamedAndSkipped) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  const std::uint64_t batch_one = written.commit_ends[0];  // its record's head starts here
  // Batch 0: records of 1024 and 512 bytes, then its commit.
  const std::uint64_t records_start = batch_one - (32 + 1024 + 8) - (32 + 512 + 8) - 40;
  struct Case {
    const char* what;
    std::uint64_t at;
    std::uint64_t batch;
    std::vector<std::uint64_t> lost;  // offsets of the records lost
    std::vector<Extent> ranges;       // named
    bool unknown;
  };
  const Case cases[] = {
      {"a record's head", batch_one + 16, 1, {4096}, {}, true},
      {"a record's data", batch_one + 32 + 100, 1, {4096}, {{4096, 2048}}, false},
      {"a record's check", batch_one + 32 + 2048 + 2, 1, {4096}, {{4096, 2048}}, false},
      {"the first record's data", records_start + 32 + 1000, 0, {0}, {{0, 1024}}, false},
      {"the second record's head", records_start + 32 + 1024 + 8 + 20, 0, {8192}, {}, true},
  };
  const std::vector<std::uint64_t> all = {0, 8192, 4096, 512, 65536};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = testing::read_file(written.path);
    patch(written.path, c.at, static_cast<unsigned char>(original[c.at] ^ 0x10));
    const Result<JournalContents> journal = read_journal(written.path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t offset : all)
      if (std::ranges::find(c.lost, offset) == c.lost.end()) kept.push_back(offset);
    EXPECT_EQ(offsets_of(*journal), kept);
    ASSERT_EQ(journal->damaged.size(), 1u);
    const DamagedBatch& damaged = journal->damaged[0];
    EXPECT_EQ(damaged.batch, c.batch);
    ASSERT_EQ(damaged.ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(damaged.ranges[i].offset, c.ranges[i].offset);
      EXPECT_EQ(damaged.ranges[i].length, c.ranges[i].length);
    }
    EXPECT_EQ(damaged.ranges_unknown, c.unknown);
    EXPECT_EQ(testing::read_file(written.path).size(), original.size());
    testing::write_file(written.path, original);
  }
  // A damaged commit loses nothing: every record of its batch is sound.
  const std::string original = testing::read_file(written.path);
  const std::uint64_t commit = batch_one + 32 + 2048 + 8 + 20;
  patch(written.path, commit, static_cast<unsigned char>(original[commit] ^ 0x10));
  const Result<JournalContents> journal = read_journal(written.path);
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  EXPECT_EQ(offsets_of(*journal), all);
  EXPECT_TRUE(journal->damaged.empty());
}

// Every record of a batch sound and as many as its commit counts, but not the
// records it committed: a record in place of another (here the first one
// again, where the second was) leaves the second range unsaved. The batch
// hash in the commit tells, and the batch is named as damaged.
TEST(UndoJournal, ARecordInPlaceOfAnotherIsDamage) {
  TempDir dir(TempDir::Place::Memory);
  Result<UndoJournal> journal = create_journal(dir.path(), DEVICE, run_id());
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  const std::uint64_t first = journal->end;
  ASSERT_TRUE(append_record(*journal, 0, bytes(512, 1)));
  const std::uint64_t second = journal->end;
  ASSERT_TRUE(append_record(*journal, 512, bytes(512, 2)));
  ASSERT_TRUE(commit_batch(*journal));
  const std::string path = journal->path;
  std::string text = testing::read_file(path);
  text.replace(second, second - first, text.substr(first, second - first));
  testing::write_file(path, text);

  const Result<JournalContents> read = read_journal(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->damaged.size(), 1u);
  EXPECT_TRUE(read->damaged[0].ranges_unknown);
}

// Any one byte changed anywhere: the journal is refused (its header), or it
// gives records of the intact journal in their order, each with its saved
// bytes as written; every record missing before the last commit is named
// as damaged (its length at least: a damaged head may give another offset),
// or its batch says some ranges are unknown. Damage never turns into data
// to write back.
TEST(UndoJournal, AnyDamagedByteIsRefusedOrNamed) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  const std::string original = testing::read_file(written.path);
  Result<JournalContents> intact = read_journal(written.path);
  ASSERT_TRUE(intact.has_value());
  // Every third byte: every place in each 8-byte field, and most bytes.
  for (std::uint64_t at = 0; at < original.size(); at += 3) {
    const auto flipped = static_cast<unsigned char>(original[at] ^ 0x04);
    patch(written.path, at, flipped);
    std::string damaged = original;
    damaged[at] = static_cast<char>(flipped);
    const Result<JournalContents> journal = read_journal(written.path);
    patch(written.path, at, static_cast<unsigned char>(original[at]));
    if (!journal) continue;
    if (at >= written.commit_ends.back()) {
      EXPECT_EQ(journal->records.size(), intact->records.size()) << at;
      EXPECT_TRUE(journal->damaged.empty()) << at;
    }
    std::size_t next = 0;
    for (const JournalRecord& record : journal->records) {
      while (next < intact->records.size() && intact->records[next].position != record.position) {
        const JournalRecord& lost = intact->records[next++];
        const bool named = std::ranges::any_of(journal->damaged, [&](const DamagedBatch& batch) {
          return batch.ranges_unknown || std::ranges::any_of(batch.ranges, [&](const Extent& range) {
                   return range.length == lost.length;
                 });
        });
        EXPECT_TRUE(named) << at;
      }
      ASSERT_LT(next, intact->records.size()) << at;
      ASSERT_EQ(record.offset, intact->records[next].offset) << at;
      ASSERT_EQ(record.length, intact->records[next].length) << at;
      ASSERT_EQ(original.compare(record.position, record.length, damaged, record.position, record.length), 0)
          << at;
      ++next;
    }
  }
}

TEST(UndoJournal, HeaderDamageIsAnError) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  const std::string original = testing::read_file(written.path);
  for (const std::uint64_t at : {0, 9, 20, 45, 60}) {
    patch(written.path, at, static_cast<unsigned char>(original[at] ^ 1));
    const Result<JournalContents> journal = read_journal(written.path);
    ASSERT_FALSE(journal) << at;
    EXPECT_EQ(journal.error().kind, ErrorKind::InvalidData) << at;
    testing::write_file(written.path, original);
  }
}

// A journal already there is never replaced nor truncated; a link in its
// place is not followed, when creating or when reading.
TEST(UndoJournal, ExistingFilesAndLinksAreLeftAlone) {
  TempDir dir(TempDir::Place::Memory);
  const Written written = write_journal(dir);
  const std::string before = testing::read_file(written.path);
  const Result<UndoJournal> again = create_journal(dir.path(), DEVICE, run_id());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::read_file(written.path), before);

  TempDir elsewhere(TempDir::Place::Memory);
  testing::write_file(elsewhere / "target", "not a journal");
  DeviceIdentity other = DEVICE;
  other.serial = "OTHER";
  const std::string link = dir / journal_file_name(other);
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(create_journal(dir.path(), other, run_id()));
  EXPECT_EQ(testing::read_file(elsewhere / "target"), "not a journal");

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(written.path.c_str(), link.c_str()), 0);
  const Result<JournalContents> through_link = read_journal(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().os_code, ELOOP);
}

TEST(UndoJournal, MatchingADevice) {
  struct Case {
    const char* name;
    DeviceIdentity journal;
    DeviceIdentity device;
    bool by_path;
    JournalMatch match;
  };
  const DeviceIdentity bare = {1 << 20, 512, "", "Card", "/dev/sdz"};
  auto with = [](DeviceIdentity identity, auto change) {
    change(identity);
    return identity;
  };
  const Case cases[] = {
      {"same serial and size", DEVICE, DEVICE, false, JournalMatch::Same},
      {"same serial, other path", DEVICE, with(DEVICE, [](auto& d) { d.path = "/dev/sdb"; }), false,
       JournalMatch::Same},
      {"other serial", DEVICE, with(DEVICE, [](auto& d) { d.serial = "AA55-02"; }), true,
       JournalMatch::Other},
      {"other size", DEVICE, with(DEVICE, [](auto& d) { d.size *= 2; }), true, JournalMatch::Other},
      {"other sector size", DEVICE, with(DEVICE, [](auto& d) { d.sector_size = 4096; }), true,
       JournalMatch::Other},
      {"serial on one side only", DEVICE, with(DEVICE, [](auto& d) { d.serial = ""; }), true,
       JournalMatch::Other},
      {"no serial, not asked by path", bare, bare, false, JournalMatch::NeedsPath},
      {"no serial, asked by path", bare, bare, true, JournalMatch::Same},
      {"no serial, other path", bare, with(bare, [](auto& d) { d.path = "/dev/sdb"; }), true,
       JournalMatch::NeedsPath},
  };
  for (const Case& c : cases) EXPECT_EQ(match_journal(c.journal, c.device, c.by_path), c.match) << c.name;
}

TEST(UndoJournal, FindingTheJournalsOfADevice) {
  TempDir dir(TempDir::Place::Memory);
  const DeviceIdentity bare = {1 << 20, 512, "", "Card", "/dev/sdz"};
  DeviceIdentity other = DEVICE;
  other.serial = "BB66";
  for (const DeviceIdentity& device : {DEVICE, bare, other})
    ASSERT_TRUE(create_journal(dir.path(), device, run_id()));
  testing::write_file(dir / "junk.journal", "not one");
  testing::write_file(dir / "notes.txt", "not one either");
  ASSERT_EQ(::symlink((dir / journal_file_name(DEVICE)).c_str(), (dir / "link.journal").c_str()), 0);

  const Result<JournalSearch> found = find_journals(dir.path(), DEVICE, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->same, std::vector<std::string>{dir / journal_file_name(DEVICE)});
  EXPECT_TRUE(found->needs_path.empty());
  EXPECT_EQ(found->unreadable.size(), 2u);

  const Result<JournalSearch> for_bare = find_journals(dir.path(), bare, false);
  ASSERT_TRUE(for_bare.has_value());
  EXPECT_TRUE(for_bare->same.empty());
  EXPECT_EQ(for_bare->needs_path, std::vector<std::string>{dir / journal_file_name(bare)});
  const Result<JournalSearch> by_path = find_journals(dir.path(), bare, true);
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(by_path->same, std::vector<std::string>{dir / journal_file_name(bare)});

  const Result<JournalSearch> none = find_journals(dir / "missing", DEVICE, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->same.empty());
}

}  // namespace
}  // namespace capsleuth
