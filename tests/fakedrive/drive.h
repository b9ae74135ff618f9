#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "clusters.h"
#include "flash.h"
#include "write_cache.h"

namespace fakedrive {

/// One file of the drive. Its metadata is always right, whatever the flash
/// does with the data: a counterfeit keeps its file table in genuine flash.
struct File {
  std::uint64_t size = 0;
  ClusterChain clusters;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  timespec ctime{};
  bool linked = true;        // still has a name
  int open_count = 0;        // handles that keep it alive once unlinked
  std::uint64_t number = 0;  // its inode number, less one (the root is 1)
};

/// The drive: a flat directory of files over a linear address space of
/// `advertised` bytes, allocated in clusters. Every operation below locks
/// `mutex`; operations return 0 (or a byte count) or -errno.
struct Drive {
  Flash flash;
  ClusterPool pool;
  std::map<std::string, std::uint64_t> names;  // file name -> file id
  std::unordered_map<std::uint64_t, File> files;
  std::uint64_t next_id = 1;  // also hands out the fresh numbers, so none repeats
  // As on FAT, where the kernel makes an inode number up each time it reads
  // the inode in: a file gets a new number whenever its last handle closes.
  bool renumber = false;
  // Bytes of file data taken since the drive was made: what writes added past
  // their files' ends. Overwrites add nothing, and neither truncating nor
  // deleting gives any back: the limits below are the controller's, not the
  // file system's.
  std::uint64_t accepted = 0;
  // Writes that would take `accepted` past this fail with ENOSPC; overwrites go on.
  std::optional<std::uint64_t> enospc_at;
  // Writes that would take `accepted` past this fail with EIO, and once it is
  // reached every write does, overwrites included.
  std::optional<std::uint64_t> eio_at;
  // The controller's RAM between the files and the flash; off by default.
  WriteCache cache;
  std::mutex mutex;
};

/// A drive over `flash` with every cluster free.
std::unique_ptr<Drive> make_drive(Flash flash);

/// What a file looks like from outside.
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;  // bytes in its clusters
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  timespec ctime{};
  std::uint64_t number = 0;
};

/// Figures for statvfs.
struct Space {
  std::uint64_t cluster = 0;
  std::uint64_t total_clusters = 0;
  std::uint64_t free_clusters = 0;
  std::uint64_t files = 0;
};

/// Gives the whole address space to one file `name` of the advertised size,
/// file offset x at drive address x, holding what the flash holds: a drive
/// that is one image, plugged in with its data. Call it on an empty drive.
void drive_add_image(Drive& d, const std::string& name);

/// Creates the file (or opens it when it exists) and returns a handle in `*id`.
int drive_create(Drive& d, const std::string& name, mode_t mode, uid_t uid, gid_t gid, std::uint64_t* id);
/// Opens an existing file; fails with -ENOENT.
int drive_open(Drive& d, const std::string& name, std::uint64_t* id);
/// Closes a handle; an unlinked file gives its clusters back with its last
/// handle, a linked one gets a new number then when `renumber` is set.
void drive_release(Drive& d, std::uint64_t id);
/// Writes at any offset; allocates clusters as needed. Returns the bytes that
/// fit (short when the drive fills or a limit is reached), or -ENOSPC when
/// none fits (-EIO past `eio_at`, or with nothing stored when the bytes
/// touch bad_wr_eio). What is stored also goes to the cache.
long drive_write(Drive& d, std::uint64_t id, std::uint64_t offset, std::span<const std::byte> data);
/// Reads up to the end of the file, from the cache where it holds the
/// addresses, from the flash elsewhere. Returns the bytes read.
long drive_read(Drive& d, std::uint64_t id, std::uint64_t offset, std::span<std::byte> out);
/// Sets the size; growing allocates zero-filled clusters (-ENOSPC when they do not fit).
int drive_truncate(Drive& d, std::uint64_t id, std::uint64_t size);
/// Looks a name up; -ENOENT when there is no such file.
int drive_lookup(Drive& d, const std::string& name, std::uint64_t* id);
int drive_stat(Drive& d, std::uint64_t id, FileStat* st);
int drive_set_times(Drive& d, std::uint64_t id, const timespec* mtime);
int drive_unlink(Drive& d, const std::string& name);
/// Renames, replacing an existing target unless `no_replace` (-EEXIST then).
int drive_rename(Drive& d, const std::string& from, const std::string& to, bool no_replace);
std::vector<std::string> drive_list(Drive& d);
Space drive_space(Drive& d);

}  // namespace fakedrive
