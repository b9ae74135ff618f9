/*
 * Picks a directory for undo journals, creates and vets it, and tells whether it lies in memory or
 * on a given device. The default place comes from the user and environment; preparing it creates
 * what is missing and then judges what is really there. The device check starts from the
 * directory's st_dev and follows sysfs downwards through partitions, loop files and slaves,
 * gathering device numbers in one list that is finally searched for the forbidden one.
 */
#include "device/journal_place.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "core/text.h"

namespace capsleuth {
namespace {

std::string number_of(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJ:MIN" from a sysfs dev file; nullopt when there is none.
std::optional<dev_t> read_dev_file(const std::string& path) {
  std::ifstream in(path);
  unsigned major_number = 0;
  unsigned minor_number = 0;
  char colon = 0;
  // "8:16" gives major 8 and minor 16; any other separator is treated like a missing file.
  if (!(in >> major_number >> colon >> minor_number) || colon != ':') return std::nullopt;
  return makedev(major_number, minor_number);
}

// The devices a block device stands on, itself included: the whole disk of a
// partition, what device-mapper or md built it from, and the file system of
// a loop device's backing file, all the way down.
void collect_underlying(dev_t device, const std::string& sysfs, std::vector<dev_t>& found, int depth) {
  // Stopping at a number already found ends cycles and keeps a disk shared by several slaves from
  // being walked twice.
  for (const dev_t seen : found)
    if (seen == device) return;
  found.push_back(device);
  // The device is recorded before this limit applies, so one at depth 17 is still compared but not
  // followed further.
  if (depth > 16) return;
  const std::string node = sysfs + "/dev/block/" + number_of(device);
  struct stat st {};
  if (::stat((node + "/partition").c_str(), &st) == 0) {
    // The node is a link into the device tree, where a partition's directory lies inside its
    // disk's, so ".." after it reaches the disk: 8:17 leads to sdb/sdb1, and sdb/dev then says
    // 8:16.
    if (const auto disk = read_dev_file(node + "/../dev")) collect_underlying(*disk, sysfs, found, depth + 1);
  }
  std::ifstream backing(node + "/loop/backing_file");
  std::string backing_file;
  if (std::getline(backing, backing_file) && ::stat(backing_file.c_str(), &st) == 0)
    collect_underlying(st.st_dev, sysfs, found, depth + 1);
  DIR* slaves = ::opendir((node + "/slaves").c_str());
  if (!slaves) return;
  // Names are collected and the directory closed before recursing, so a deep stack does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(slaves)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(slaves);
  for (const std::string& name : names) {
    if (const auto slave = read_dev_file(node + "/slaves/" + name + "/dev"))
      collect_underlying(*slave, sysfs, found, depth + 1);
  }
}

// Tries the full path first and climbs only on ENOENT, creating parents on the way back. With only
// /a present, /a/b/c fails, /a/b is made, then /a/b/c is tried again. EEXIST counts as success
// even for a file, so the caller must check the type.
Result<void> make_directories(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return fail(file_error("create", directory, last_os_error()));
  const std::size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return fail(file_error("create", directory, last_os_error()));
  if (auto parent = make_directories(directory.substr(0, slash)); !parent) return parent;
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(file_error("create", directory, last_os_error()));
}

}  // namespace

Result<std::string> journal_directory_for(bool root, const char* xdg_state_home, const char* home) {
  if (root) return std::string("/var/lib/capsleuth");
  // Testing the first character also rejects an empty value, which falls through to HOME just as a
  // relative path does.
  if (xdg_state_home && xdg_state_home[0] == '/') return std::string(xdg_state_home) + "/capsleuth";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/capsleuth";
  return fail(
      make_error(ErrorKind::NotFound,
                 "No place for the undo journal: neither XDG_STATE_HOME nor HOME is set to a directory"));
}

Result<std::string> default_journal_directory() {
  return journal_directory_for(::geteuid() == 0, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

Result<void> prepare_journal_directory(const std::string& directory) {
  if (auto made = make_directories(directory); !made) return made;
  struct stat st {};
  // lstat looks at the last name itself, so a link there fails the S_ISDIR test even when it
  // points to a good directory.
  if (::lstat(directory.c_str(), &st) != 0) return fail(file_error("inspect", directory, last_os_error()));
  auto refuse = [&](const std::string& why) {
    return fail(file_error("use", directory, make_error(ErrorKind::PermissionDenied, why)));
  };
  if (!S_ISDIR(st.st_mode)) return refuse("not a directory (a symbolic link is not taken)");
  if (st.st_uid != ::geteuid()) return refuse("the directory belongs to another user");
  // A shared place (a fresh tmpfs is mode 1777) takes a private room of its own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse(
        fmt("others may write to the directory; give --journal a private one, e.g. {}/capsleuth "
            "(made with mode 0700)",
            printable(directory)));
  return {};
}

std::optional<std::string_view> memory_file_system(const std::string& directory) {
  struct statfs fs {};
  if (::statfs(directory.c_str(), &fs) != 0) return std::nullopt;
  if (fs.f_type == TMPFS_MAGIC) return "tmpfs";
  if (fs.f_type == RAMFS_MAGIC) return "ramfs";
  return std::nullopt;
}

Result<void> check_journal_off_device(dev_t device, const std::string& directory, const std::string& sysfs) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return fail(file_error("inspect", directory, last_os_error()));
  std::vector<dev_t> underlying;
  // The directory's own device is the first entry, so a match is found even when sysfs knows
  // nothing of it.
  collect_underlying(st.st_dev, sysfs, underlying, 0);
  for (const dev_t below : underlying) {
    if (below == device)
      return fail(file_error("use", directory,
                             make_error(ErrorKind::InvalidInput,
                                        "the directory lies on the device under test (" + number_of(device) +
                                            "); the undo journal must be kept on another drive")));
  }
  return {};
}

}  // namespace capsleuth
