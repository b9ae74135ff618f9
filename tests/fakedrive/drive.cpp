/*
 * Implements a flat file system in memory whose file bytes go through a write cache to a simulated
 * flash. Names map to ids and ids to files, so a file can outlive its name while handles are open.
 * Reads and writes turn file offsets into drive addresses by walking the file's cluster chain. The
 * helpers at the top take no lock: those that touch the drive rely on the caller holding d.mutex,
 * which is not recursive, so one locking operation must not call another while holding it.
 */
#include "drive.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fakedrive {

namespace {

using Lock = std::lock_guard<std::mutex>;

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

File* find(Drive& d, std::uint64_t id) {
  auto it = d.files.find(id);
  return it == d.files.end() ? nullptr : &it->second;
}

// Needs an id that is in d.files. The clusters go back to the pool before the erase, since the
// chain is the sole record of them.
void forget(Drive& d, std::uint64_t id) {
  auto it = d.files.find(id);
  const auto freed = cut_clusters(it->second.clusters, 0);
  give_back(d.pool, freed);
  d.files.erase(it);
}

// Takes the name away at once, but the file itself goes only if no handle is open; otherwise
// drive_release removes it later. The id is copied first because the erase invalidates the
// iterator.
void drop_name(Drive& d, std::map<std::string, std::uint64_t>::iterator name) {
  const std::uint64_t id = name->second;
  d.names.erase(name);
  File& f = d.files.at(id);
  f.linked = false;
  if (f.open_count == 0) forget(d, id);
}

// Runs `io(address, offset_in_span, length)` over the drive ranges that hold
// file bytes [offset, offset + length): one call per run of consecutive clusters.
template <typename Io>
int for_each_range(const Drive& d, const File& f, std::uint64_t offset, std::uint64_t length, Io io) {
  const std::uint64_t cs = d.flash.geometry.cluster;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const Extent run = locate_cluster(f.clusters, at / cs);
    // With 4096-byte clusters, offset 5000 lies in file cluster 1, 904 bytes in. Only the first
    // piece can start inside a cluster, as later ones begin where a run ended.
    const std::uint64_t within = at % cs;
    const std::uint64_t piece = std::min(length - done, run.count * cs - within);
    if (const int rc = io(run.first * cs + within, done, piece); rc != 0) return rc;
    done += piece;
  }
  return 0;
}

int write_range(Drive& d, const File& f, std::uint64_t offset, std::span<const std::byte> data) {
  return for_each_range(d, f, offset, data.size(),
                        [&](std::uint64_t address, std::uint64_t from, std::uint64_t n) {
                          const auto piece = data.subspan(from, n);
                          // The flash goes first, so a piece it refuses never enters the cache.
                          if (const int rc = flash_write(d.flash, address, piece); rc != 0) return rc;
                          cache_write(d.cache, address, piece);
                          return 0;
                        });
}

int zero_range(Drive& d, const File& f, std::uint64_t offset, std::uint64_t length) {
  // One shared 1 MiB block of zeros, written repeatedly, spares a buffer as large as the gap.
  static const std::vector<std::byte> zeros(1 << 20);
  while (length > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(length, zeros.size());
    if (const int rc = write_range(d, f, offset, std::span(zeros).first(n)); rc != 0) return rc;
    offset += n;
    length -= n;
  }
  return 0;
}

// Whether file bytes [offset, offset + length) touch a range where writes fail.
bool touches_bad_write(const Drive& d, const File& f, std::uint64_t offset, std::uint64_t length) {
  const AddressRange& bad = d.flash.geometry.faults.bad_wr_eio;
  if (bad.length == 0 || length == 0) return false;
  return for_each_range(d, f, offset, length, [&](std::uint64_t address, std::uint64_t, std::uint64_t n) {
           // The error code only stops the walk at the first overlap; nothing is read or written.
           return bad.overlaps(address, n) ? -EIO : 0;
         }) != 0;
}

std::uint64_t clusters_for(const Drive& d, std::uint64_t bytes) {
  const std::uint64_t cs = d.flash.geometry.cluster;
  // Rounds up: with 4096-byte clusters, 0 bytes need 0 clusters, 4096 need 1 and 4097 need 2.
  return (bytes + cs - 1) / cs;
}

}  // namespace

std::unique_ptr<Drive> make_drive(Flash flash) {
  auto d = std::make_unique<Drive>();
  // Reads the geometry before flash is moved from. The division drops a partial cluster at the
  // end.
  d->pool = make_pool(flash.geometry.advertised / flash.geometry.cluster);
  d->flash = std::move(flash);
  return d;
}

void drive_add_image(Drive& d, const std::string& name) {
  std::uint64_t id = 0;
  drive_create(d, name, 0644, 0, 0, &id);
  // Locked only now because drive_create takes the same mutex itself.
  Lock lock(d.mutex);
  File& f = d.files.at(id);
  // Drops the handle drive_create counted, without going through drive_release and its
  // renumbering.
  f.open_count = 0;
  append_clusters(f.clusters, take_clusters(d.pool, d.pool.free));
  f.size = f.clusters.count * d.flash.geometry.cluster;
}

int drive_create(Drive& d, const std::string& name, mode_t mode, uid_t uid, gid_t gid, std::uint64_t* id) {
  Lock lock(d.mutex);
  if (auto it = d.names.find(name); it != d.names.end()) {
    *id = it->second;
    // An existing file keeps its mode, owner and contents; the arguments are ignored.
    ++d.files.at(*id).open_count;
    return 0;
  }
  File f;
  f.mode = mode & 07777;
  f.uid = uid;
  f.gid = gid;
  f.mtime = f.ctime = now();
  f.open_count = 1;
  *id = d.next_id++;
  f.number = *id;
  d.files.emplace(*id, std::move(f));
  d.names.emplace(name, *id);
  return 0;
}

int drive_open(Drive& d, const std::string& name, std::uint64_t* id) {
  Lock lock(d.mutex);
  auto it = d.names.find(name);
  if (it == d.names.end()) return -ENOENT;
  *id = it->second;
  ++d.files.at(*id).open_count;
  return 0;
}

void drive_release(Drive& d, std::uint64_t id) {
  Lock lock(d.mutex);
  File* f = find(d, id);
  if (f == nullptr) return;
  // Further handles keep the file as it is; what follows runs for the last one only.
  if (--f->open_count > 0) return;
  if (!f->linked)
    forget(d, id);
  else if (d.renumber)
    f->number = d.next_id++;
}

long drive_write(Drive& d, std::uint64_t id, std::uint64_t offset, std::span<const std::byte> data) {
  Lock lock(d.mutex);
  File* f = find(d, id);
  if (f == nullptr) return -EBADF;
  if (data.empty()) return 0;
  if (d.eio_at && d.accepted >= *d.eio_at) return -EIO;
  // The bytes past the file's end count against the limits; a write that
  // would go past one is cut short where it is reached, before any cluster
  // is taken for the rest.
  const std::uint64_t fresh_from = std::max(offset, f->size);
  const std::uint64_t limit = std::min(d.enospc_at.value_or(UINT64_MAX), d.eio_at.value_or(UINT64_MAX));
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 12388 and 12288
  // bytes accepted, room is 100, so an 8192-byte write to an empty file is cut to 100 bytes.
  const std::uint64_t room = limit - std::min(limit, d.accepted);
  if (offset + data.size() > fresh_from && offset + data.size() - fresh_from > room) {
    // Equality means room is 0 and no byte overwrites old data, so nothing is left to store. A
    // write that starts before the file's end keeps its overwriting part.
    if (fresh_from + room == offset) return -ENOSPC;  // only the ENOSPC limit can be reached here
    data = data.first(fresh_from + room - offset);
  }
  const std::uint64_t cs = d.flash.geometry.cluster;
  const std::uint64_t wanted = clusters_for(d, offset + data.size());
  if (wanted > f->clusters.count)
    append_clusters(f->clusters, take_clusters(d.pool, wanted - f->clusters.count));
  // A full drive stores what fits and refuses the rest, as a real one does.
  const std::uint64_t capacity = f->clusters.count * cs;
  // The clusters taken did not even reach offset, so they go back and the file keeps just what its
  // size needs.
  if (offset >= capacity) {
    give_back(d.pool, cut_clusters(f->clusters, clusters_for(d, f->size)));
    return -ENOSPC;
  }
  const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), capacity - offset));
  // Checks from the old end when the write leaves a gap, since the zeros go there too: size 10,
  // offset 20 and 5 bytes check 15 bytes from 10. It must precede the first write so that a
  // refusal stores nothing.
  if (touches_bad_write(d, *f, std::min(offset, f->size), offset + fits - std::min(offset, f->size))) {
    give_back(d.pool, cut_clusters(f->clusters, clusters_for(d, f->size)));
    return -EIO;
  }
  // Reused clusters may still hold a former file's bytes, so the gap is overwritten explicitly.
  if (offset > f->size) {
    if (const int rc = zero_range(d, *f, f->size, offset - f->size); rc != 0) return rc;
  }
  if (const int rc = write_range(d, *f, offset, data.first(fits)); rc != 0) return rc;
  if (offset + fits > fresh_from) d.accepted += offset + fits - fresh_from;
  f->size = std::max(f->size, offset + fits);
  f->mtime = f->ctime = now();
  return static_cast<long>(fits);
}

long drive_read(Drive& d, std::uint64_t id, std::uint64_t offset, std::span<std::byte> out) {
  Lock lock(d.mutex);
  File* f = find(d, id);
  if (f == nullptr) return -EBADF;
  if (offset >= f->size) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(out.size(), f->size - offset);
  const int rc =
      for_each_range(d, *f, offset, n, [&](std::uint64_t address, std::uint64_t from, std::uint64_t len) {
        return cache_read(
            d.cache, address, out.subspan(from, len),
            [&](std::uint64_t at, std::span<std::byte> piece) { return flash_read(d.flash, at, piece); });
      });
  return rc != 0 ? rc : static_cast<long>(n);
}

int drive_truncate(Drive& d, std::uint64_t id, std::uint64_t size) {
  Lock lock(d.mutex);
  File* f = find(d, id);
  if (f == nullptr) return -ENOENT;
  const std::uint64_t wanted = clusters_for(d, size);
  if (size < f->size) {
    give_back(d.pool, cut_clusters(f->clusters, wanted));
  } else if (size > f->size) {
    if (wanted > f->clusters.count) {
      const std::uint64_t more = wanted - f->clusters.count;
      // Checked before taking, because take_clusters would hand out a part; a refusal thus leaves
      // the file unchanged.
      if (more > d.pool.free) return -ENOSPC;
      append_clusters(f->clusters, take_clusters(d.pool, more));
    }
    // Starts at the old size, not at the new clusters: the last cluster may hold bytes from before
    // a shrink.
    if (const int rc = zero_range(d, *f, f->size, size - f->size); rc != 0) return rc;
  }
  f->size = size;
  f->mtime = f->ctime = now();
  return 0;
}

// Counts no handle, unlike drive_open, so the id stops resolving once the file is unlinked with no
// handle open.
int drive_lookup(Drive& d, const std::string& name, std::uint64_t* id) {
  Lock lock(d.mutex);
  auto it = d.names.find(name);
  if (it == d.names.end()) return -ENOENT;
  *id = it->second;
  return 0;
}

int drive_stat(Drive& d, std::uint64_t id, FileStat* st) {
  Lock lock(d.mutex);
  const File* f = find(d, id);
  if (f == nullptr) return -ENOENT;
  const std::uint64_t allocated = f->clusters.count * d.flash.geometry.cluster;
  *st = {f->size, allocated, f->mode, f->uid, f->gid, f->mtime, f->ctime, f->number};
  return 0;
}

int drive_set_times(Drive& d, std::uint64_t id, const timespec* mtime) {
  Lock lock(d.mutex);
  File* f = find(d, id);
  if (f == nullptr) return -ENOENT;
  f->mtime = mtime != nullptr ? *mtime : now();
  f->ctime = now();
  return 0;
}

int drive_unlink(Drive& d, const std::string& name) {
  Lock lock(d.mutex);
  auto it = d.names.find(name);
  if (it == d.names.end()) return -ENOENT;
  drop_name(d, it);
  return 0;
}

int drive_rename(Drive& d, const std::string& from, const std::string& to, bool no_replace) {
  Lock lock(d.mutex);
  auto src = d.names.find(from);
  if (src == d.names.end()) return -ENOENT;
  // Comes before the no_replace check, so renaming a file to itself succeeds even then.
  if (from == to) return 0;
  const std::uint64_t id = src->second;
  if (auto dst = d.names.find(to); dst != d.names.end()) {
    if (no_replace) return -EEXIST;
    // Frees the target name first, as emplace would leave an existing entry untouched. A replaced
    // file with open handles stays readable through them.
    drop_name(d, dst);
  }
  d.names.erase(from);
  d.names.emplace(to, id);
  d.files.at(id).ctime = now();
  return 0;
}

std::vector<std::string> drive_list(Drive& d) {
  Lock lock(d.mutex);
  std::vector<std::string> list;
  list.reserve(d.names.size());
  for (const auto& entry : d.names) list.push_back(entry.first);
  return list;
}

Space drive_space(Drive& d) {
  Lock lock(d.mutex);
  // Counts names, so an unlinked file that is still open is missing from the files but still holds
  // its clusters.
  return {d.flash.geometry.cluster, d.pool.total, d.pool.free, d.names.size()};
}

}  // namespace fakedrive
