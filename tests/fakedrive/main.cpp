// fakedrive: a counterfeit flash drive as a FUSE file system.
//
//   fakedrive MOUNTPOINT -o advertised=1G,real=256M,mode=wrap,backing=/dev/shm/flash [-o keep_cache] [-f]
//
// The drive reports `advertised` bytes and lays file data out over that many
// bytes of address space, as a FAT file system places clusters on a device.
// Clusters (-o cluster, 32K by default) are numbered from address 0 and handed
// out lowest free first as writes grow a file, and no file table takes any of
// the space: on an empty drive the first file written lies at addresses
// 0, 1, ... (file offset x at address x), a second one written after it
// starts at the first cluster boundary past the first's end; files growing at
// the same time interleave their clusters. The flash behind it keeps `real`
// bytes (any number of bytes up to `advertised`): in wrap mode address v lands
// at v mod real, in drop mode writes beyond it vanish and read back blank
// (-o blank, 00 or ff), in droprandom mode they vanish and read back as noise
// that is the same at every read of an address, in genuine mode every byte is
// kept. Flash that is there but was never written reads as zero bytes.
//
// Faults, by drive address, in 64 KiB units (unit u holds addresses
// [u * 64K, (u + 1) * 64K)); an N-th unit is one with u % N == N - 1:
//   flip_every=N          reads of every N-th unit return bit 0 of the unit's
//                         byte 40000 flipped, whatever the read's size and
//                         alignment; the stored byte stays right.
//   drop_every=N          writes to every N-th unit vanish: it reads back what
//                         it held before (zeros on a fresh drive; in wrap mode,
//                         whatever the other addresses that land there wrote).
//   bad_zero=START:LENGTH reads of addresses [START, START + LENGTH) return
//                         zero bytes (after any flip); writes there are kept.
//   bad_eio=START:LENGTH  a read request touching [START, START + LENGTH)
//                         fails with EIO as a whole. The kernel retries a
//                         failed readahead page by page, so through its page
//                         cache the failing unit is the 4 KiB page of the file
//                         (measured on Linux 6.18): read(2) returns the bytes
//                         before the first failing page, or EIO when it starts
//                         in one, and nothing is remembered, so the pages
//                         around the range read back fine, before and after a
//                         failure: a 64 KiB block read with pread (continued
//                         after a short count) fails exactly when its
//                         addresses touch the range. With O_DIRECT the kernel
//                         sends the call's range as is and the whole call fails.
// N = 0 and LENGTH = 0 turn a fault off.
//
// With hold_reads=SIZE the drive hangs like a dying device: a read request
// reaching past SIZE bytes into its file never answers. The thread serving it
// waits, holding no lock, until the kernel interrupts the request (a signal to
// the reader, SIGKILL included) or the daemon shuts down, and then fails it
// with EINTR; everything else keeps being served. Each held read keeps one of
// the daemon's threads, of which it then starts up to 1000 (-o max_threads);
// -s, one thread for everything, hangs the whole drive. The kernel's
// readahead may widen a read that ends shortly before SIZE into one past it.
// Each request held (here or by hang_after below) is logged on stderr as it
// arrives, so that a test can tell when the drive has hung.
//
// With renumber inode numbers are as FAT's on Linux, where the kernel makes a
// file's number up when it reads the inode in, so that it differs once the
// inode was evicted while nobody held it open: a file gets a fresh st_ino
// each time its last handle is released. While any handle is open, fstat and
// stat agree and stay put; the first stat after the last close shows the new
// number. The kernel's release is sent in the background, so that stat may
// still race it and show the old one for a moment. Attributes and lookups are
// not cached then (attr_timeout and entry_timeout 0): every stat asks the drive.
//
// With slow_unlink=MS every unlink, and only unlink, waits MS milliseconds
// (a plain count) before it deletes, as a slow drive does over a large file.
// The wait holds no lock of the daemon's: reads, writes and stats of open
// files go on meanwhile. The kernel itself holds the directory's lock for the
// whole unlink, and the drive is one directory, so a rename, create or a
// lookup that is not cached waits for the unlink to end.
//
// Limits on the file data the drive takes, counted over all its files from
// mount: the bytes writes add past their files' ends. Overwriting bytes a
// file already has adds none, writing past the end counts only the written
// bytes (not the zeros of the gap), and neither truncating nor deleting gives
// any back. A write that would take the count past a limit is cut short at
// it and returns the bytes that fit. A SIZE of 0 is a limit too: nothing gets in.
//   enospc_at=SIZE        writes adding bytes past SIZE fail with ENOSPC,
//                         as from a controller that stops taking data early;
//                         overwrites keep working, and statfs goes on
//                         reporting the real free space.
//   wr_eio_total=SIZE     once SIZE bytes are in, every write fails with EIO,
//                         overwrites included, as from a drive that wears out.
// With statfs_free=SIZE statfs reports SIZE bytes free (whole clusters,
// rounded down, at most the drive's size) whatever is really free; the drive
// takes data as before, so it under- or over-reports its free space.
// The drive's own write cache, in front of the flash (off by default):
//   cache=SIZE            RAM that answers reads of recently written drive
//                         addresses with what was written there, even where
//                         the flash lost or aliased it; elsewhere reads come
//                         from the flash. Writes go to the flash at once
//                         too, so what the cache shows is what the drive
//                         shows until it forgets. It lives in the daemon:
//                         an unmount empties it.
//   cache_kind=lru        it keeps the last SIZE bytes written, by 512-byte
//                         sector wherever they lie: a rewrite of a sector
//                         makes it the newest, the sector written longest
//                         ago goes when it is full; a write that covers a
//                         sector only in part updates it if it is kept and
//                         is not kept otherwise. The default.
//   cache_kind=seq        it keeps one stream: a write that starts where the
//                         last one ended extends the run, any other starts a
//                         new one; the last SIZE bytes of the run are kept.
// More faults of a drive seen as a block device:
//   bad_wr_eio=START:LENGTH a write request touching drive addresses
//                         [START, START + LENGTH) fails with EIO as a whole;
//                         nothing of it is stored or cached.
//   refuse_table          a write that puts the boot signature 55 AA at
//                         bytes 510-511 (a partition table) fails with EIO.
//   hang_after=SIZE       once SIZE bytes of reads and writes have been
//                         served (counted from mount), every further read
//                         and write request hangs as the held reads of
//                         hold_reads do; the rest (stat, open) still answers.
//                         A request that starts below SIZE is served whole.
//   latency_us=N          every read and write request waits N microseconds
//                         (outside any lock) before it is served.
// A loop device over a file on a drive mounted with direct_io sees the
// file's offsets as its own. With image=NAME the drive holds one file NAME
// from the start, of the advertised size over the whole address space, file
// offset x at drive address x, so that a device offset is a drive address;
// with keep_flash the backing file keeps what it holds instead of starting
// blank, so that a drive mounted again over the same backing (and image)
// shows the data written before, as a drive plugged in again does.
// A hung request keeps the process that waits for it, a loop device's
// included, in the kernel until it is answered: killing the daemon (or
// writing to /sys/fs/fuse/connections/N/abort) ends the connection, fails
// every request that waits, and lets such processes go.
//
// The writeback cache is off whatever the options say: each write(2) reaches
// the drive before it returns, in requests of up to 1 MiB (a larger call is
// split into several), and its failure is the call's. A writer of 1 MiB
// calls sees one short count where a limit is reached, then the errno of the
// limit from the next write(2); fsync and fdatasync have nothing left to
// report and return 0.

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "drive.h"
#include "options.h"

namespace fakedrive {
namespace {

struct Mounted {
  std::unique_ptr<Drive> drive;
  Options options;
  std::atomic<std::uint64_t> served{0};  // bytes of reads and writes answered, for hang_after
};

Mounted& mounted() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }
Drive& drive() { return *mounted().drive; }

// The drive is one flat directory: "/name" only.
bool name_of(const char* path, std::string* name) {
  if (path == nullptr || path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr)
    return false;
  *name = path + 1;
  return true;
}

// The file an operation is about: its open handle when there is one, else its path.
int file_id(const char* path, const fuse_file_info* fi, std::uint64_t* id) {
  if (fi != nullptr) {
    *id = fi->fh;
    return 0;
  }
  std::string name;
  if (!name_of(path, &name)) return -ENOENT;
  return drive_lookup(drive(), name, id);
}

void fill_stat(const FileStat& f, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = f.number + 1;
  st->st_mode = S_IFREG | f.mode;
  st->st_nlink = 1;
  st->st_uid = f.uid;
  st->st_gid = f.gid;
  st->st_size = static_cast<off_t>(f.size);
  st->st_blocks = static_cast<blkcnt_t>(f.allocated / 512);
  st->st_blksize = 65536;
  st->st_mtim = f.mtime;
  st->st_ctim = f.ctime;
  st->st_atim = f.mtime;
}

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->hard_remove = 1;  // unlink at once; open handles keep the file (by id)
  cfg->nullpath_ok = 1;
  cfg->use_ino = 1;
  // Large requests: the writer's 1 MiB batches reach the drive whole.
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  // A real device does not drop its cached pages when the file's mtime moves;
  // only open() without keep_cache and the caller's own calls may drop them.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // Write-through, so a refused write is refused to the writer's write(2);
  // the writeback cache would accept it into RAM and report it at fsync at best.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // The kernel interrupts only the requests a reader waits for itself: sent
  // in the background, a held read would outlive a killed reader, keeping its
  // pages locked (every later open of the file waits on them) until unmount.
  if (mounted().options.hold_reads > 0 || mounted().options.hang_after > 0)
    conn->want &= ~(FUSE_CAP_ASYNC_READ | FUSE_CAP_ASYNC_DIO);
  // The kernel answers stat from the attributes of its last lookup or getattr
  // while they are valid: with renumber they would show a number gone stale.
  if (mounted().options.renumber) cfg->attr_timeout = cfg->entry_timeout = 0;
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi == nullptr && path != nullptr && std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0777;
    st->st_nlink = 2;
    return 0;
  }
  std::uint64_t id = 0;
  if (const int rc = file_id(path, fi, &id); rc != 0) return rc;
  FileStat f;
  if (const int rc = drive_stat(drive(), id, &f); rc != 0) return rc;
  fill_stat(f, st);
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (path != nullptr && std::strcmp(path, "/") != 0) return -ENOTDIR;
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& name : drive_list(drive()))
    filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  std::string name;
  if (!name_of(path, &name)) return -EACCES;
  const fuse_context* ctx = fuse_get_context();
  std::uint64_t id = 0;
  if (const int rc = drive_create(drive(), name, mode, ctx->uid, ctx->gid, &id); rc != 0) return rc;
  fi->fh = id;
  fi->keep_cache = mounted().options.keep_cache;
  fi->direct_io = mounted().options.direct_io;
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  std::string name;
  if (!name_of(path, &name)) return -ENOENT;
  std::uint64_t id = 0;
  if (const int rc = drive_open(drive(), name, &id); rc != 0) return rc;
  if ((fi->flags & O_TRUNC) != 0) drive_truncate(drive(), id, 0);
  fi->fh = id;
  fi->keep_cache = mounted().options.keep_cache;
  fi->direct_io = mounted().options.direct_io;
  return 0;
}

int on_release(const char*, fuse_file_info* fi) {
  drive_release(drive(), fi->fh);
  return 0;
}

// A request the drive does not answer: waits until the kernel interrupts the
// request or the daemon shuts down. It holds no lock meanwhile; with
// nullpath_ok libfuse locks no path for a read or write either. Each held
// request is logged on stderr first ("fakedrive: holding a read of N bytes
// at OFFSET"), for tests that wait until the drive hangs.
int hold_request(const char* what, size_t size, off_t offset) {
  std::fprintf(stderr, "fakedrive: holding a %s of %zu bytes at %lld\n", what, size,
               static_cast<long long>(offset));
  fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
  while (!fuse_interrupted() && !fuse_session_exited(session))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return -EINTR;
}

// One channel to the flash at `rate` bytes a second: a request starts when
// the one before has had its time, whatever thread serves it, and the caller
// waits (outside the drive's lock) until its bytes have had theirs.
class Pace {
 public:
  void take(std::uint64_t bytes, std::uint64_t rate) {
    if (rate == 0 || bytes == 0) return;
    std::chrono::steady_clock::time_point done;
    {
      const std::lock_guard lock(mutex_);
      done = std::max(std::chrono::steady_clock::now(), free_at_) +
             std::chrono::microseconds(bytes * 1000000 / rate);
      free_at_ = done;
    }
    std::this_thread::sleep_until(done);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point free_at_{};
};

Pace& read_pace() {
  static Pace pace;
  return pace;
}

Pace& write_pace() {
  static Pace pace;
  return pace;
}

// What every read and write goes through first: the latency, then whether
// the drive has stopped answering. True when the request is to be served.
bool admit() {
  const Options& o = mounted().options;
  if (o.latency_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(o.latency_us));
  return o.hang_after == 0 || mounted().served.load() < o.hang_after;
}

void count_served(long n) {
  if (n > 0 && mounted().options.hang_after > 0) mounted().served += static_cast<std::uint64_t>(n);
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (!admit()) return hold_request("read", size, offset);
  if (const std::uint64_t hold = mounted().options.hold_reads;
      hold > 0 && static_cast<std::uint64_t>(offset) + size > hold)
    return hold_request("read", size, offset);
  const long n = drive_read(drive(), fi->fh, static_cast<std::uint64_t>(offset),
                            std::span(reinterpret_cast<std::byte*>(buf), size));
  if (n > 0) read_pace().take(static_cast<std::uint64_t>(n), mounted().options.read_rate);
  count_served(n);
  return static_cast<int>(n);
}

int on_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (!admit()) return hold_request("write", size, offset);
  const long n = drive_write(drive(), fi->fh, static_cast<std::uint64_t>(offset),
                             std::span(reinterpret_cast<const std::byte*>(buf), size));
  // A slow flash: the time the bytes take at the configured rate.
  if (n > 0) write_pace().take(static_cast<std::uint64_t>(n), mounted().options.write_rate);
  count_served(n);
  return static_cast<int>(n);
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  std::uint64_t id = 0;
  if (const int rc = file_id(path, fi, &id); rc != 0) return rc;
  if (size < 0) return -EINVAL;
  return drive_truncate(drive(), id, static_cast<std::uint64_t>(size));
}

int on_unlink(const char* path) {
  std::string name;
  if (!name_of(path, &name)) return -ENOENT;
  // A slow deletion: outside the drive's lock, and libfuse locks only this
  // name's node, so the daemon goes on serving every other request.
  std::this_thread::sleep_for(mounted().options.slow_unlink);
  return drive_unlink(drive(), name);
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  std::string a;
  std::string b;
  if (!name_of(from, &a) || !name_of(to, &b)) return -ENOENT;
  if ((flags & ~RENAME_NOREPLACE) != 0) return -EINVAL;
  return drive_rename(drive(), a, b, (flags & RENAME_NOREPLACE) != 0);
}

int on_statfs(const char*, struct statvfs* st) {
  const Space s = drive_space(drive());
  std::memset(st, 0, sizeof *st);
  st->f_bsize = s.cluster;
  st->f_frsize = s.cluster;
  st->f_blocks = s.total_clusters;
  st->f_bfree = s.free_clusters;
  st->f_bavail = s.free_clusters;
  if (const auto free = mounted().options.statfs_free)
    st->f_bfree = st->f_bavail = std::min<std::uint64_t>(*free / s.cluster, s.total_clusters);
  st->f_files = 65536;
  st->f_ffree = 65536 - s.files;
  st->f_namemax = 255;
  return 0;
}

int on_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (path != nullptr && fi == nullptr && std::strcmp(path, "/") == 0) return 0;  // the root keeps its times
  std::uint64_t id = 0;
  if (const int rc = file_id(path, fi, &id); rc != 0) return rc;
  return drive_set_times(drive(), id, tv != nullptr && tv[1].tv_nsec != UTIME_NOW ? &tv[1] : nullptr);
}

// The flash has no write cache of its own: data is on it once written.
int on_fsync(const char*, int, fuse_file_info*) { return 0; }
int on_flush(const char*, fuse_file_info*) { return 0; }
int on_chmod(const char*, mode_t, fuse_file_info*) { return 0; }
int on_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.create = on_create;
  ops.open = on_open;
  ops.release = on_release;
  ops.read = on_read;
  ops.write = on_write;
  ops.truncate = on_truncate;
  ops.unlink = on_unlink;
  ops.rename = on_rename;
  ops.statfs = on_statfs;
  ops.utimens = on_utimens;
  ops.fsync = on_fsync;
  ops.flush = on_flush;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  return ops;
}

struct Parse {
  Options options;
  std::string error;
};

int take_option(void* data, const char* arg, int key, fuse_args*) {
  if (key != FUSE_OPT_KEY_OPT) return 1;
  auto* p = static_cast<Parse*>(data);
  bool mine = false;
  if (!apply_option(p->options, arg, &mine, &p->error)) return -1;
  return mine ? 0 : 1;
}

constexpr const char* USAGE =
    "usage: fakedrive MOUNTPOINT -o advertised=SIZE[,real=SIZE][,mode=genuine|wrap|drop|droprandom]\n"
    "                 [,backing=PATH][,cluster=SIZE][,blank=00|ff][,keep_cache][,direct_io]\n"
    "                 [,write_rate=SIZE]\n"
    "                 "
    "[,read_rate=SIZE][,hold_reads=SIZE][,renumber][,slow_unlink=MS][,flip_every=N][,drop_every=N]\n"
    "                 [,bad_zero=START:LENGTH][,bad_eio=START:LENGTH][,enospc_at=SIZE]\n"
    "                 [,wr_eio_total=SIZE][,statfs_free=SIZE][,cache=SIZE][,cache_kind=lru|seq]\n"
    "                 [,bad_wr_eio=START:LENGTH][,refuse_table][,hang_after=SIZE][,latency_us=N]\n"
    "                 [,image=NAME][,keep_flash]\n"
    "                 [FUSE options such as -f, -o allow_other]\n"
    "SIZE, START and LENGTH take K, M, G or T (binary multiples); N is a count, 0 for off.\n"
    "mode=droprandom: as drop, but the missing flash reads as fixed noise.\n"
    "write_rate=SIZE, read_rate=SIZE: the flash moves SIZE bytes a second, one\n"
    "                 request after the other.\n"
    "hold_reads=SIZE: a read reaching past SIZE bytes into its file never answers;\n"
    "                 it fails with EINTR once interrupted or at unmount.\n"
    "renumber:        a file's inode number changes whenever its last handle closes.\n"
    "direct_io:       files have no page cache (for a loop device with --direct-io=on).\n"
    "slow_unlink=MS:  each unlink waits MS milliseconds before it deletes.\n"
    "enospc_at=SIZE:  writes fail with ENOSPC once SIZE bytes of file data are in\n"
    "                 (overwrites go on; statfs still shows the real free space).\n"
    "wr_eio_total=SIZE: every write fails with EIO once SIZE bytes of file data are in.\n"
    "statfs_free=SIZE: statfs reports SIZE bytes free, whatever really is.\n"
    "cache=SIZE:      the drive's write cache answers reads of the addresses written\n"
    "                 last with what was written there, whatever the flash kept;\n"
    "cache_kind=lru:  it keeps the last SIZE bytes written, by 512-byte sector (default);\n"
    "cache_kind=seq:  it keeps the last SIZE bytes of the latest sequential run.\n"
    "hang_after=SIZE: once SIZE bytes were read and written, no read or write answers.\n"
    "latency_us=N:    each read and write waits N microseconds first.\n"
    "image=NAME:      the drive holds one file NAME over all of it (offset x at address x).\n"
    "keep_flash:      the backing file keeps what it holds (a drive plugged in again).\n"
    "The faults, by drive address (file offset x of the first file on an empty drive\n"
    "is address x), counted in 64 KiB units u, an N-th one being u % N == N - 1:\n"
    "flip_every=N:    reads of every N-th unit return bit 0 of its byte 40000 flipped.\n"
    "drop_every=N:    writes to every N-th unit vanish.\n"
    "bad_zero=START:LENGTH: reads of [START, START + LENGTH) return zero bytes.\n"
    "bad_eio=START:LENGTH:  a read touching [START, START + LENGTH) fails with EIO.\n"
    "bad_wr_eio=START:LENGTH: a write touching [START, START + LENGTH) fails with EIO.\n"
    "refuse_table: a write that puts the boot signature 55 AA at bytes 510-511 fails with EIO.\n";

}  // namespace
}  // namespace fakedrive

int main(int argc, char** argv) {
  using namespace fakedrive;
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Parse parse;
  if (fuse_opt_parse(&args, &parse, nullptr, take_option) != 0) {
    std::fprintf(stderr, "fakedrive: %s\n%s", parse.error.c_str(), USAGE);
    return 2;
  }
  Options& o = parse.options;
  if (o.geometry.mode == Mode::Genuine && o.geometry.real == 0) o.geometry.real = o.geometry.advertised;
  if (const std::string problem = geometry_problem(o.geometry); !problem.empty() || o.backing.empty()) {
    std::fprintf(stderr, "fakedrive: %s\n%s",
                 o.backing.empty() ? "backing=PATH is required" : problem.c_str(), USAGE);
    fuse_opt_free_args(&args);
    return 2;
  }
  auto flash = open_flash(o.backing, o.geometry, o.keep_flash);
  if (!flash) {
    std::fprintf(stderr, "fakedrive: cannot create %s: %s\n", o.backing.c_str(),
                 std::strerror(flash.error()));
    fuse_opt_free_args(&args);
    return 1;
  }
#if FUSE_VERSION >= FUSE_MAKE_VERSION(3, 12)
  // Each held read keeps a thread: past libfuse's default cap of 10 nothing
  // else would be served, not even the interrupts that end held reads. An
  // -o max_threads of the caller's own comes later and wins.
  if (o.hold_reads > 0 || o.hang_after > 0) fuse_opt_insert_arg(&args, 1, "-omax_threads=1000");
#endif
  Mounted m{make_drive(std::move(*flash)), o};
  m.drive->renumber = o.renumber;
  m.drive->enospc_at = o.enospc_at;
  m.drive->eio_at = o.wr_eio_total;
  m.drive->cache = make_write_cache(o.cache_kind, o.cache);
  if (!o.image.empty()) drive_add_image(*m.drive, o.image);
  const fuse_operations ops = operations();
  const int rc = fuse_main(args.argc, args.argv, &ops, &m);
  fuse_opt_free_args(&args);
  return rc;
}
