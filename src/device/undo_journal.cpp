/*
 * Keeps an append-only file of saved device bytes and reads it back after a crash or damage. On
 * the writing side, a journal state object is created once, then takes records and commits in
 * turn; `end`, `batch`, `pending` and `batch_hash` carry the position and the running hash from
 * call to call. On the reading side, a loop asks what stands at each position, gathers records
 * batch by batch, and searches ahead for the next sound item when it meets something unknown. Both
 * sides must start and advance the batch hash in the same way, or intact batches would be reported
 * as damaged.
 */
#include "device/undo_journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace capsleuth {
namespace {

// Loops because pwrite may take fewer bytes than asked: each pass drops what was written and moves
// `position` on by the same amount. Empty data succeeds without a system call.
Result<void> write_all_at(int fd, std::uint64_t position, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t done = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(position));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return fail(last_os_error());
    // A zero return sets no errno and makes no progress, so going round again could loop forever.
    if (done == 0) return fail(make_error(ErrorKind::WriteZero, "The undo journal took no byte"));
    data = data.subspan(static_cast<std::size_t>(done));
    position += static_cast<std::uint64_t>(done);
  }
  return {};
}

// Reads `out.size()` bytes at `position`; UnexpectedEof when the file ends first.
Result<void> read_exact_at(int fd, std::uint64_t position, std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t done = ::pread(fd, out.data(), out.size(), static_cast<off_t>(position));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return fail(last_os_error());
    if (done == 0) return fail(make_error(ErrorKind::UnexpectedEof, "The undo journal ends early"));
    out = out.subspan(static_cast<std::size_t>(done));
    position += static_cast<std::uint64_t>(done);
  }
  return {};
}

// The directory part of a path, in a form open() accepts: "x.journal" gives ".", "/x.journal"
// gives "/", and "/a/b/x.journal" gives "/a/b".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a created or deleted name durable: syncing a file does not by itself guarantee that its
// directory entry is on disk.
Result<void> sync_directory(const std::string& directory) {
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(file_error("open", directory, last_os_error()));
  if (::fsync(dir.get()) != 0) return fail(file_error("sync", directory, last_os_error()));
  return {};
}

// Retries only an interrupted call; other errors go back to the caller, which marks the journal
// broken.
Result<void> sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

Error journal_error(const UndoJournal& journal, std::string_view operation, Error error) {
  return file_error(operation, journal.path, error);
}

}  // namespace

// The serial is cut to 64 characters before the others are replaced, which bounds the name's
// length, and since '/' becomes '_' the result stays a single path component. Serial "AA55-01"
// with 1048576 bytes gives "undo-AA55-01-1048576.journal".
std::string journal_file_name(const DeviceIdentity& device) {
  std::string serial;
  for (const char c : device.serial.substr(0, 64)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    serial += kept ? c : '_';
  }
  if (serial.empty()) serial = "noserial";
  return "undo-" + serial + "-" + std::to_string(device.size) + ".journal";
}

Result<UndoJournal> create_journal(const std::string& directory, const DeviceIdentity& device,
                                   std::span<const std::byte> run_id) {
  JournalHeader header;
  if (::getrandom(header.journal_id.data(), header.journal_id.size(), 0) !=
      static_cast<ssize_t>(header.journal_id.size()))
    return fail(make_error(ErrorKind::Other, "Cannot draw the undo journal's id: " + last_os_error().text));
  header.created = static_cast<std::uint64_t>(std::time(nullptr));
  header.device = device;
  header.run_id.assign(run_id.begin(), run_id.end());
  // Encoded before the file is opened, so a header that cannot be encoded leaves no file behind.
  const Result<std::vector<std::byte>> bytes = encode_header(header);
  if (!bytes) return fail(bytes.error());

  UndoJournal journal;
  journal.path = directory + "/" + journal_file_name(device);
  journal.seed = journal_seed(header.journal_id);
  // Each batch's hash starts from the seed, here, in commit_batch and in read_journal alike.
  journal.batch_hash = journal.seed;
  journal.fd = UniqueFd(
      ::open(journal.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (journal.fd.get() < 0) return fail(journal_error(journal, "create", last_os_error()));
  // Runs only once the exclusive open has succeeded, so the unlink after a failure here cannot hit
  // a journal that was there before.
  auto finish = [&]() -> Result<void> {
    // The mode given to open() is narrowed by the umask; this sets exactly 0600 whatever the umask
    // is.
    if (::fchmod(journal.fd.get(), 0600) != 0)
      return fail(journal_error(journal, "set the mode of", last_os_error()));
    if (auto written = write_all_at(journal.fd.get(), 0, *bytes); !written)
      return fail(journal_error(journal, "write", written.error()));
    if (::fsync(journal.fd.get()) != 0) return fail(journal_error(journal, "sync", last_os_error()));
    // The directory comes last: once this returns, both the header and the name that leads to it
    // have been synced, before any record exists.
    return sync_directory(directory);
  };
  if (auto finished = finish(); !finished) {
    ::unlink(journal.path.c_str());  // ours, and no record yet: nothing to keep
    return fail(finished.error());
  }
  journal.end = bytes->size();
  return journal;
}

// Writes head, data and check one after the other at `journal.end`. The range is not checked here,
// but item_at accepts a record only if its length is above zero, at most RECORD_MAX_BYTES and a
// multiple of the sector size, and it lies on a sector boundary within the device. The caller must
// keep to that; a range of 3 MiB, for example, needs at least three calls.
Result<void> append_record(UndoJournal& journal, std::uint64_t offset, std::span<const std::byte> data) {
  if (journal.broken)
    return fail(make_error(ErrorKind::Other,
                           "The undo journal " + journal.path + " failed earlier and takes no more"));
  const auto head = encode_record_head({journal.batch, offset, data.size()});
  std::array<std::byte, RECORD_CHECK_BYTES> check;
  const std::uint64_t check_value = record_check(journal.seed, head, data);
  store_u64(check, check_value);
  std::uint64_t at = journal.end;
  for (const std::span<const std::byte> part :
       {std::span<const std::byte>(head), data, std::span<const std::byte>(check)}) {
    if (auto written = write_all_at(journal.fd.get(), at, part); !written) {
      // Part of the record may already be in the file, while `end` still points at its start.
      journal.broken = true;
      return fail(journal_error(journal, "write", written.error()));
    }
    at += part.size();
  }
  // Position, count and hash move together, only after all three parts are written, so they
  // describe whole records only.
  journal.end = at;
  journal.pending += 1;
  journal.batch_hash = next_batch_hash(journal.seed, journal.batch_hash, check_value);
  return {};
}

Result<void> commit_batch(UndoJournal& journal) {
  if (journal.broken)
    return fail(make_error(ErrorKind::Other,
                           "The undo journal " + journal.path + " failed earlier and takes no more"));
  // An empty batch uses up no batch number and costs no sync.
  if (journal.pending == 0) return {};
  const auto commit = encode_commit(journal.seed, {journal.batch, journal.pending, journal.batch_hash});
  if (auto written = write_all_at(journal.fd.get(), journal.end, commit); !written) {
    journal.broken = true;
    return fail(journal_error(journal, "write", written.error()));
  }
  // One sync covers the batch's records and its commit. Until it returns they may reach the disk
  // in any order; the count and hash in the commit let read_journal notice a record that did not
  // arrive.
  if (auto synced = sync_data(journal.fd.get()); !synced) {
    // A sync that failed cannot simply be tried again: the kernel may have dropped the unwritten
    // pages, and a later call could succeed without them being on disk.
    journal.broken = true;
    return fail(journal_error(journal, "sync", synced.error()));
  }
  journal.end += commit.size();
  journal.batch += 1;
  journal.pending = 0;
  journal.batch_hash = journal.seed;
  return {};
}

namespace {

// Opens a journal without following a link and reads its header: the file,
// its size, the header and the header's length.
struct OpenedJournal {
  UniqueFd fd;
  std::uint64_t size = 0;
  JournalHeader header;
  std::uint64_t header_bytes = 0;
};

Result<OpenedJournal> open_journal(const std::string& path) {
  OpenedJournal opened;
  opened.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (opened.fd.get() < 0) return fail(file_error("open", path, last_os_error()));
  // Inspects the open descriptor rather than the path, so the type and size belong to the very
  // file that is read afterwards.
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return fail(file_error("inspect", path, last_os_error()));
  if (!S_ISREG(st.st_mode))
    return fail(file_error("read", path, make_error(ErrorKind::InvalidInput, "not a regular file")));
  opened.size = static_cast<std::uint64_t>(st.st_size);
  // The longest header: the fixed part, four fields of 65535 bytes, padding, check.
  std::vector<std::byte> buffer(std::min<std::uint64_t>(opened.size, 56 + 4 * 0x10001 + 16));
  if (auto read = read_exact_at(opened.fd.get(), 0, buffer); !read)
    return fail(file_error("read", path, read.error()));
  auto header = decode_header(buffer);
  if (!header) return fail(file_error("read", path, header.error()));
  opened.header = std::move(header->first);
  opened.header_bytes = header->second;
  // item_at takes lengths and offsets modulo the sector size, so zero would divide by zero there.
  if (opened.header.device.sector_size == 0)
    return fail(
        file_error("read", path, make_error(ErrorKind::InvalidData, "the header gives no sector size")));
  return opened;
}

}  // namespace

Result<JournalHeader> read_journal_header(const std::string& path) {
  Result<OpenedJournal> opened = open_journal(path);
  if (!opened) return fail(opened.error());
  return std::move(opened->header);
}

namespace {

// What stands at a position of a journal.
struct Item {
  enum Kind { Record, BadRecord, Commit, Nothing } kind = Nothing;
  RecordHead head;  // for Record and BadRecord
  std::uint64_t check = 0;
  // `struct` is needed because the enumerator Commit above hides the type of the same name inside
  // Item.
  struct Commit commit;
  std::uint64_t bytes = 0;  // its length in the file
};

// Reads what stands at `at`: a record whose check holds, one whose head is
// sound but whose check fails, a commit whose check holds, or nothing known.
Result<Item> item_at(const JournalContents& journal, std::uint64_t at, std::uint64_t size,
                     std::vector<std::byte>& buffer) {
  Item item;
  // `at` must not be beyond `size`, or this unsigned subtraction would wrap.
  if (size - at < RECORD_HEAD_BYTES) return item;
  std::array<std::byte, COMMIT_BYTES> head_bytes;
  // A commit (40 bytes) is longer than a record head (32), so one read serves both tests; near the
  // end of the file fewer than 40 bytes may be left, and then only the record test is made.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(COMMIT_BYTES, size - at));
  if (auto read = read_exact_at(journal.fd.get(), at, std::span(head_bytes).first(take)); !read)
    return fail(read.error());
  const DeviceIdentity& device = journal.header.device;
  const auto head_span = std::span(head_bytes).first<RECORD_HEAD_BYTES>();
  // The head has not been verified yet, so its numbers are bounded before they are used. The
  // length is limited first, which keeps the sum in the last test from wrapping, and the device
  // bound subtracts the offset instead of adding to it for the same reason.
  if (const auto head = decode_record_head(head_span);
      head && head->length > 0 && head->length <= RECORD_MAX_BYTES &&
      head->length % device.sector_size == 0 && head->offset % device.sector_size == 0 &&
      head->offset <= device.size && head->length <= device.size - head->offset &&
      size - at >= RECORD_HEAD_BYTES + head->length + RECORD_CHECK_BYTES) {
    // The buffer only grows and is reused between calls, so it may be longer than this record;
    // `data` is cut to the exact length.
    if (buffer.size() < head->length) buffer.resize(head->length);
    const std::span data = std::span(buffer).first(head->length);
    std::array<std::byte, RECORD_CHECK_BYTES> check;
    if (auto read = read_exact_at(journal.fd.get(), at + RECORD_HEAD_BYTES, data); !read)
      return fail(read.error());
    if (auto read = read_exact_at(journal.fd.get(), at + RECORD_HEAD_BYTES + head->length, check); !read)
      return fail(read.error());
    item.head = *head;
    // Computed from the bytes just read; for a BadRecord it differs from the check stored in the
    // file.
    item.check = record_check(journal.seed, head_span, data);
    item.kind = read_u64(check) == item.check ? Item::Record : Item::BadRecord;
    item.bytes = RECORD_HEAD_BYTES + head->length + RECORD_CHECK_BYTES;
    return item;
  }
  if (take == COMMIT_BYTES)
    if (const auto commit = decode_commit(journal.seed, head_bytes)) {
      item.kind = Item::Commit;
      item.commit = *commit;
      item.bytes = COMMIT_BYTES;
    }
  return item;
}

// The first position from `from` on (every item starts on a multiple of 8)
// where a record of batch `batch` or later whose check holds, or a commit of
// such a batch, stands; nullopt when none does. Only checks that hold count:
// saved bytes may hold anything, even records of another journal, whose
// checks never hold with this journal's seed.
Result<std::optional<std::uint64_t>> next_sound_item(const JournalContents& journal, std::uint64_t from,
                                                     std::uint64_t size, std::uint64_t batch,
                                                     std::vector<std::byte>& buffer) {
  std::vector<std::byte> window(
      std::min<std::uint64_t>(RECORD_MAX_BYTES + COMMIT_BYTES, size - std::min(from, size)));
  for (std::uint64_t at = from; at + RECORD_HEAD_BYTES <= size;) {
    const std::uint64_t take = std::min<std::uint64_t>(window.size(), size - at);
    if (auto read = read_exact_at(journal.fd.get(), at, std::span(window).first(take)); !read)
      return fail(read.error());
    std::uint64_t i = 0;
    for (; i + RECORD_HEAD_BYTES <= take; i += 8) {
      const auto bytes = std::span(window).subspan(i);
      const bool record = decode_record_head(bytes.first<RECORD_HEAD_BYTES>()).has_value();
      const bool commit =
          i + COMMIT_BYTES <= take && decode_commit(journal.seed, bytes.first<COMMIT_BYTES>());
      if (!record && !commit) continue;
      // A matching magic is only a cheap filter. item_at reads the candidate again from the file,
      // since its data may run past the window, and verifies its check.
      const Result<Item> item = item_at(journal, at + i, size, buffer);
      if (!item) return fail(item.error());
      if ((item->kind == Item::Record && item->head.batch >= batch) ||
          (item->kind == Item::Commit && item->commit.batch >= batch))
        return std::optional(at + i);
    }
    // A window that was not filled reached the end of the file.
    if (take < window.size()) break;
    at += i;
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

Result<JournalContents> read_journal(const std::string& path) {
  Result<OpenedJournal> opened = open_journal(path);
  if (!opened) return fail(opened.error());
  JournalContents journal;
  journal.path = path;
  journal.fd = std::move(opened->fd);
  journal.header = std::move(opened->header);
  journal.seed = journal_seed(journal.header.journal_id);
  const std::uint64_t size = opened->size;
  std::vector<std::byte> buffer;

  std::uint64_t at = opened->header_bytes;
  std::uint64_t batch = 0;         // the batch being read
  std::uint64_t batch_start = at;  // where it starts: the end of what is committed
  std::uint64_t batch_hash = journal.seed;
  std::vector<JournalRecord> pending;  // its sound records
  std::optional<DamagedBatch> damage;  // its damage
  std::uint64_t unknown_bytes = 0;     // its bytes that were no record or commit
  bool unseen = false;                 // its commit counts records never seen

  // Only the first call in a batch sets the position; later ones return the same entry, so
  // `position` stays at the first damage.
  const auto note_damage = [&](std::uint64_t position) -> DamagedBatch& {
    if (!damage) damage = DamagedBatch{batch, position, {}, false};
    return *damage;
  };
  // The batch ends: its records count (a commit, or a later batch, shows it
  // was committed), and so does its damage, unless the only damage was its
  // own commit (all its records sound, nothing lost).
  const auto end_batch = [&](bool commit_lost) {
    journal.records.insert(journal.records.end(), pending.begin(), pending.end());
    if (damage) {
      // With batch 1's commit damaged and all else intact, the search finds batch 2's first record
      // 40 bytes on, so exactly COMMIT_BYTES are unknown and the entry is dropped. A lost record
      // cannot look like this: with its head and check it takes 40 bytes plus at least one byte of
      // data.
      const bool only_the_commit = commit_lost && damage->ranges.empty() && unknown_bytes == COMMIT_BYTES;
      damage->ranges_unknown = (unknown_bytes > 0 && !only_the_commit) || unseen;
      if (!only_the_commit) journal.damaged.push_back(std::move(*damage));
    }
    pending.clear();
    damage.reset();
    unknown_bytes = 0;
    unseen = false;
    batch_hash = journal.seed;
  };

  while (at < size) {
    const Result<Item> item = item_at(journal, at, size, buffer);
    if (!item) return fail(file_error("read", path, item.error()));
    if (item->kind == Item::Record && item->head.batch >= batch) {
      if (item->head.batch > batch) {  // the commits before it were lost
        end_batch(true);
        batch = item->head.batch;
        batch_start = at;
      }
      // The position is that of the saved bytes, past the head; read_record steps back by
      // RECORD_HEAD_BYTES to reach the head again.
      pending.push_back({at + RECORD_HEAD_BYTES, item->head.offset, item->head.length, item->check});
      batch_hash = next_batch_hash(journal.seed, batch_hash, item->check);
      at += item->bytes;
      continue;
    }
    // The check covers the head too, so a failed one leaves batch, offset and length in doubt. The
    // head is used only when it names the current batch; otherwise the search below takes over.
    if (item->kind == Item::BadRecord && item->head.batch == batch) {
      note_damage(at).ranges.push_back({item->head.offset, item->head.length});
      at += item->bytes;
      continue;
    }
    if (item->kind == Item::Commit && item->commit.batch >= batch) {
      // Its damaged records are counted but their checks are not known, so
      // the batch hash holds only for a batch without any.
      const std::uint64_t bad = damage ? damage->ranges.size() : 0;
      // If a batch of two has one bad record, 1 pending and 1 bad match the count of 2, and only
      // the named range is lost. If a 2048-byte record's head is unreadable instead, its 2088
      // bytes were skipped, the count falls short, and the ranges are marked unknown.
      if (item->commit.batch != batch || item->commit.records != pending.size() + bad ||
          (bad == 0 && item->commit.batch_hash != batch_hash)) {
        note_damage(at);
        unseen = true;
      }
      end_batch(false);
      at += COMMIT_BYTES;
      batch = item->commit.batch + 1;
      batch_start = at;
      continue;
    }
    // Damage, or the end a crash left: go on from the next sound item.
    const Result<std::optional<std::uint64_t>> next = next_sound_item(journal, at + 8, size, batch, buffer);
    if (!next) return fail(file_error("read", path, next.error()));
    // No sound item of this batch or a later one follows. `pending` and `damage` are left without
    // end_batch, and that is what keeps an uncommitted batch out of the result.
    if (!*next) break;
    note_damage(at);
    unknown_bytes += **next - at;
    at = **next;
  }
  journal.torn_tail_bytes = size - batch_start;
  return journal;
}

Result<void> read_record(const JournalContents& journal, const JournalRecord& record,
                         std::span<std::byte> out) {
  // `out` must hold at least record.length bytes. It is filled before the check is made, so after
  // a failure its contents must not be used.
  if (auto read = read_exact_at(journal.fd.get(), record.position, out.first(record.length)); !read)
    return fail(file_error("read", journal.path, read.error()));
  std::array<std::byte, RECORD_HEAD_BYTES> stored;
  if (auto read = read_exact_at(journal.fd.get(), record.position - RECORD_HEAD_BYTES, stored); !read)
    return fail(file_error("read", journal.path, read.error()));
  // Compares with the check remembered from read_journal, not the one in the file. The stored head
  // is read again because the check is computed over it as well.
  if (record_check(journal.seed, stored, out.first(record.length)) != record.check)
    return fail(file_error(
        "use", journal.path,
        make_error(ErrorKind::InvalidData, "the record at byte " +
                                               std::to_string(record.position - RECORD_HEAD_BYTES) +
                                               " changed since it was checked")));
  return {};
}

Result<void> remove_journal(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(file_error("delete", path, last_os_error()));
  // Without this sync a crash could bring the deleted name back. If only the sync fails, the error
  // is returned although the name is already gone.
  return sync_directory(directory_of(path));
}

}  // namespace capsleuth
