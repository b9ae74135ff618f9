/*
 * Decides from the kernel's sysfs tree and mount table whether a block device may be probed, and
 * describes one that passes. block_device_number turns the user's path into a device number,
 * real_block_checks gathers the facts about the process and the running system, and
 * check_block_target weighs the one against the other. The refusals stand in a fixed order and the
 * first that applies ends the check. The sysfs root, the mount table path and the list of system
 * devices come in through BlockChecks, so the same code runs on a made-up tree.
 */
#include "device/block_target.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "device/mountinfo.h"
#include "device/sysfs.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

// Caps the read of the mount table at 64 MiB (64 << 20 = 67108864 bytes).
constexpr std::size_t MOUNTINFO_LIMIT = std::size_t{64} << 20;

// makedev(8, 16) becomes "8:16", the spelling of sysfs "dev" attributes, so device numbers can be
// compared as strings.
std::string numbers_of(dev_t dev) { return fmt("{}:{}", major(dev), minor(dev)); }

// The disk itself and each of its partitions, as "MAJ:MIN" with the name.
struct Piece {
  std::string numbers;
  std::string name;
  // Its sysfs directory, where has_holders looks.
  fs::path node;
};

// The disk comes first, under the number the caller already has. A subdirectory counts as a
// partition when it has a "partition" file, which leaves out others such as "holders" or "queue".
// One without a "dev" attribute is skipped, and an error while listing ends the list with what was
// found so far.
std::vector<Piece> pieces_of(const fs::path& disk, const std::string& disk_numbers) {
  std::vector<Piece> pieces{{disk_numbers, disk.filename().string(), disk}};
  std::error_code ec;
  for (fs::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
    if (!present(it->path() / "partition")) continue;
    if (std::optional<std::string> numbers = sysfs_attribute(it->path(), "dev"))
      pieces.push_back({*numbers, it->path().filename().string(), it->path()});
  }
  return pieces;
}

// A "holders" directory that is absent or cannot be read counts as empty.
bool has_holders(const fs::path& node) {
  std::error_code ec;
  const fs::directory_iterator it(node / "holders", ec);
  return !ec && it != fs::directory_iterator();
}

// The first mount of one of `pieces`, as "<source> is mounted on <point>".
std::optional<std::pair<std::string, std::string>> mounted_piece(const std::string& mountinfo,
                                                                 const std::vector<Piece>& pieces) {
  const std::optional<std::string> table = read_small_file(mountinfo, MOUNTINFO_LIMIT);
  if (!table) return std::nullopt;
  // The outer loop follows the table, so with several pieces mounted the one listed earliest is
  // named, whatever its place in `pieces`.
  for (const MountLine& mount : parse_mount_table(*table)) {
    const std::string numbers = fmt("{}:{}", mount.major, mount.minor);
    for (const Piece& piece : pieces)
      if (piece.numbers == numbers) return std::pair{"/dev/" + piece.name, mount.mount_point};
  }
  return std::nullopt;
}

// The links are resolved first because `part` shows in the real path, not in a link such as
// "sdb/device". A path that does not resolve contains nothing.
bool path_contains(const fs::path& path, std::string_view part) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return !ec && real.string().find(part) != std::string::npos;
}

}  // namespace

BlockChecks real_block_checks(bool force) {
  BlockChecks checks;
  checks.euid = ::geteuid();
  checks.force = force;
  checks.system = system_devices(system_place_paths());
  return checks;
}

Result<dev_t> block_device_number(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_error("open", path, os_error(errno)));
  if (!S_ISBLK(st.st_mode))
    return std::unexpected(make_error(ErrorKind::InvalidInput, fmt("{} is not a block device", path)));
  // st_rdev is the device this node stands for; st_dev would be the file system that holds the
  // node.
  return st.st_rdev;
}

Result<BlockTarget> check_block_target(const std::string& path, dev_t rdev, const BlockChecks& checks) {
  // First of all: no other answer may suggest a command that runs on the system's disk.
  SystemTree tree;
  tree.sysfs_root = checks.sysfs_root;
  tree.mountinfo = checks.mountinfo;
  // The search starts from the devices `rdev` itself rests on, so naming a partition of the system
  // disk is caught as well as naming the disk.
  const std::vector<dev_t> below = block_devices_below(rdev, tree, ThroughLoops::no);
  if (const SystemDevice* held = find_system_device(below, checks.system)) {
    const std::optional<fs::path> node = block_node(numbers_of(rdev), checks.sysfs_root);
    const std::string place = printable(held->place);
    // sysfs nests a partition's directory in its disk's, so the parent's name is the disk:
    // .../sda/sda2 gives "sda".
    if (node && present(*node / "partition"))
      return std::unexpected(make_error(
          ErrorKind::PermissionDenied,
          fmt("{} is a partition of /dev/{}, which holds the running system ({}): it is never probed", path,
              node->parent_path().filename().string(), place)));
    return std::unexpected(
        make_error(ErrorKind::PermissionDenied,
                   fmt("{} holds the running system ({}): it is never probed", path, place)));
  }
  // Comes after the system check, since this message spells out a command to run on `path`.
  if (checks.euid != 0)
    return std::unexpected(
        make_error(ErrorKind::PermissionDenied, fmt("needs root: sudo {} {}", checks.command, path)));
  const std::string numbers = numbers_of(rdev);
  const std::optional<fs::path> node = block_node(numbers, checks.sysfs_root);
  if (!node)
    return std::unexpected(
        make_error(ErrorKind::NotFound, fmt("{}: the kernel does not describe device {}", path, numbers)));
  // A partition that reaches this point belongs to no system disk, so its whole disk can be
  // suggested: /dev/sdb1 leads to /dev/sdb.
  if (present(*node / "partition")) {
    const std::string disk = "/dev/" + node->parent_path().filename().string();
    return std::unexpected(make_error(
        ErrorKind::InvalidInput, fmt("{} is a partition of {}: the probe tests the whole disk: sudo {} {}",
                                     path, disk, checks.command, disk)));
  }

  BlockTarget target;
  target.path = path;
  target.name = node->filename().string();
  target.dev_numbers = numbers;
  const std::vector<Piece> pieces = pieces_of(*node, numbers);
  // One mounted partition is enough to refuse the whole disk, and `force` does not lift this or
  // the holder check below.
  if (const auto mounted = mounted_piece(checks.mountinfo, pieces))
    return std::unexpected(make_error(
        ErrorKind::ResourceBusy, fmt("{} is in use: {} is mounted on {}; unmount it first (umount {})", path,
                                     mounted->first, mounted->second, mounted->second)));
  for (const Piece& piece : pieces)
    if (has_holders(piece.node))
      return std::unexpected(
          make_error(ErrorKind::ResourceBusy,
                     fmt("{} is in use: /dev/{} is held by another device (LVM, RAID or encryption)", path,
                         piece.name)));

  const fs::path device = *node / "device";
  target.loop = present(*node / "loop");
  // Other disks have no "loop" directory, so their "partscan" reads as an empty optional. That
  // differs from "0", and the test below passes for them.
  if (target.loop) target.loop_backing = sysfs_attribute(*node / "loop", "backing_file");
  // A loop device attached without -P, or a disk of one minor number, shows no partitions.
  target.partitions =
      sysfs_attribute(*node / "loop", "partscan") != "0" && sysfs_attribute(*node, "ext_range") != "1";
  const std::optional<fs::path> usb = usb_device_of(device, checks.sysfs_root);
  // The bus counts as well as the flag: a card in a built-in reader reports removable 0 and is
  // recognised by "/mmc_host/" in its device path.
  target.usb = usb.has_value();
  target.removable =
      sysfs_attribute(*node, "removable") == "1" || target.usb || path_contains(device, "/mmc_host/");
  // `force` lifts this refusal alone. A loop device needs no force even though it reports
  // removable 0.
  if (!target.loop && !target.removable && !checks.force)
    return std::unexpected(make_error(
        ErrorKind::InvalidInput,
        fmt("{} is not a removable drive; if it is the drive to test, add --force: sudo {} --force {}", path,
            checks.command, path)));

  DiskStrings strings = describe_disk(*node, checks.sysfs_root);
  target.vendor = std::move(strings.vendor);
  target.model = std::move(strings.model);
  target.serial = std::move(strings.serial);
  target.usb_id = std::move(strings.usb_id);
  return target;
}

}  // namespace capsleuth
