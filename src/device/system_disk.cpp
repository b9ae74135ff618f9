/*
 * Works out which block devices the running system rests on, so that a given device can be checked
 * against them. system_devices starts from the file systems of the given places and from the
 * active swaps, and a Walk follows each one down through partitions, stacked devices, btrfs
 * members and, if asked, loop files. The two Walk methods call each other and share one list of
 * devices found. File system and device lookups go through the SystemTree, so a fake tree can
 * replace the real one. find_system_device then looks for the first match in the result.
 */
#include "device/system_disk.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "device/mountinfo.h"
#include "device/sysfs.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

// 64 MiB, the most that is read of the mount table or the swap list.
constexpr std::size_t TABLE_LIMIT = std::size_t{64} << 20;
// Stacks are a few layers deep; a loop in a broken or fake tree ends here.
constexpr int DEPTH_LIMIT = 16;

std::string numbers_of(dev_t dev) { return fmt("{}:{}", major(dev), minor(dev)); }

// "8:16" as sysfs writes it in a `dev` file.
std::optional<dev_t> parse_numbers(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const char* end = text.data() + text.size();
  // Both halves must be used up to their last character: "8:16" gives makedev(8, 16), while "8:",
  // ":16" and "8:16x" give nothing.
  const auto [major_end, major_ec] = std::from_chars(text.data(), text.data() + colon, major_number);
  const auto [minor_end, minor_ec] = std::from_chars(text.data() + colon + 1, end, minor_number);
  if (major_ec != std::errc() || major_end != text.data() + colon || minor_ec != std::errc() ||
      minor_end != end)
    return std::nullopt;
  return makedev(major_number, minor_number);
}

std::optional<dev_t> dev_file_of(const fs::path& dir) {
  const std::optional<std::string> text = sysfs_attribute(dir, "dev");
  return text ? parse_numbers(*text) : std::nullopt;
}

// The `dev` of every block device directory listed in `dir` (slaves/, a btrfs' devices/).
std::vector<dev_t> listed_devices(const fs::path& dir) {
  std::vector<dev_t> devices;
  std::error_code ec;
  // increment(ec) is used because ++ would throw on an error; here the listing just ends with what
  // it has. Entries without a valid `dev` are passed over.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (const std::optional<dev_t> dev = dev_file_of(it->path())) devices.push_back(*dev);
  return devices;
}

// One walk down from a starting device. `found` is both the result, upper devices before those
// first reached through them, and the record of what was visited. `tree` is a reference and must
// outlive the walk.
struct Walk {
  const SystemTree& tree;
  ThroughLoops loops;
  std::vector<dev_t> found;
  void block(dev_t rdev, int depth);
  void file_system(dev_t fs_dev, int depth);
};

void Walk::block(dev_t rdev, int depth) {
  // A device reached by two ways, such as a disk under two partitions of one array, is followed
  // once.
  if (depth > DEPTH_LIMIT || std::ranges::find(found, rdev) != found.end()) return;
  const std::optional<fs::path> node = block_node(numbers_of(rdev), tree.sysfs_root);
  if (!node) return;
  // Added before going down, so that a cycle leading back here stops at the check above. Starting
  // from partition 8:17 of disk 8:16, `found` becomes 8:17, 8:16.
  found.push_back(rdev);
  if (present(*node / "partition"))
    if (const std::optional<dev_t> disk = dev_file_of(node->parent_path())) block(*disk, depth + 1);
  for (const dev_t below : listed_devices(*node / "slaves")) block(below, depth + 1);
  if (loops == ThroughLoops::yes)
    if (const std::optional<std::string> file = sysfs_attribute(*node / "loop", "backing_file"))
      if (const std::optional<PathDevice> on = tree.stat_path(*file)) file_system(on->dev, depth + 1);
}

// The block device a mount of the anonymous device `fs_dev` names as its
// source, as btrfs mounts do.
std::optional<dev_t> mount_source_of(dev_t fs_dev, const SystemTree& tree) {
  const std::optional<std::string> table = read_small_file(tree.mountinfo, TABLE_LIMIT);
  if (!table) return std::nullopt;
  for (const MountLine& mount : parse_mount_table(*table)) {
    // Sources that are no path, such as "tmpfs" or "proc", cannot name a device. A path that is no
    // block device is passed over too, and the search goes on with the next mount.
    if (makedev(mount.major, mount.minor) != fs_dev || !mount.source.starts_with('/')) continue;
    if (const std::optional<PathDevice> source = tree.stat_path(mount.source); source && source->block)
      return source->rdev;
  }
  return std::nullopt;
}

void Walk::file_system(dev_t fs_dev, int depth) {
  // A file system directly on a block device carries that device's number. An anonymous number has
  // no entry in dev/block and needs the mount table.
  if (block_node(numbers_of(fs_dev), tree.sysfs_root)) return block(fs_dev, depth);
  const std::optional<dev_t> source = mount_source_of(fs_dev, tree);
  if (!source) return;
  // A btrfs spans every device of its own; its mount names one of them.
  std::error_code ec;
  for (fs::directory_iterator it(tree.sysfs_root / "fs/btrfs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::vector<dev_t> members = listed_devices(it->path() / "devices");
    // The btrfs is recognised by its members: the one that lists the mount's source is the one
    // mounted.
    if (std::ranges::find(members, *source) == members.end()) continue;
    for (const dev_t member : members) block(member, depth + 1);
  }
  // Does nothing when the source was already found among the members; it is needed when no btrfs
  // directory lists it.
  block(*source, depth + 1);
}

// The first field of a line of /proc/swaps, with the kernel's octal escapes
// (\040 for a space) undone as in the mount table.
std::string swap_path(std::string_view line) {
  // The field is cut before the escapes are undone; the other way round, a space in the path would
  // end it early.
  return unescape_mount_field(line.substr(0, line.find_first_of(" \t")));
}

// Copies the path at once, since the next getpw call may overwrite the record `user` points to.
void add_home(std::vector<std::string>& places, const passwd* user) {
  if (user && user->pw_dir) places.emplace_back(user->pw_dir);
}

}  // namespace

std::optional<PathDevice> stat_path_device(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a device node yields the node's own numbers. `dev` is the
  // device of the file system holding the path, `rdev` the device the path itself stands for.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return PathDevice{st.st_dev, st.st_rdev, S_ISBLK(st.st_mode)};
}

std::vector<dev_t> block_devices_below(dev_t rdev, const SystemTree& tree, ThroughLoops loops) {
  Walk walk{tree, loops, {}};
  walk.block(rdev, 0);
  return walk.found;
}

std::vector<dev_t> file_system_devices(dev_t fs_dev, const SystemTree& tree, ThroughLoops loops) {
  Walk walk{tree, loops, {}};
  walk.file_system(fs_dev, 0);
  return walk.found;
}

std::vector<std::string> system_place_paths() {
  // The order shows in the result: system_devices labels a device with the first place that leads
  // to it. Repeated paths do no harm there.
  std::vector<std::string> places = {"/", "/usr", "/var", "/home", "/boot", "/srv"};
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') places.emplace_back(home);
  add_home(places, ::getpwuid(::getuid()));
  if (const char* sudo_uid = std::getenv("SUDO_UID")) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
    // The whole text must be a number: an empty SUDO_UID or one like "1000x" is ignored.
    if (end != sudo_uid && *end == '\0') add_home(places, ::getpwuid(static_cast<uid_t>(uid)));
  }
  if (const char* sudo_user = std::getenv("SUDO_USER")) add_home(places, ::getpwnam(sudo_user));
  return places;
}

std::vector<SystemDevice> system_devices(const std::vector<std::string>& places, const SystemTree& tree) {
  std::vector<SystemDevice> system;
  // The first place to reach a device keeps it. With / on 8:2 and swap on 8:3, disk 8:0 stays
  // labelled "/" and only 8:3 gets the swap label.
  const auto add = [&](const std::vector<dev_t>& devices, const std::string& place) {
    for (const dev_t device : devices)
      if (std::ranges::find(system, device, &SystemDevice::device) == system.end())
        system.push_back({device, place});
  };
  for (const std::string& place : places)
    if (const std::optional<PathDevice> on = tree.stat_path(place))
      add(file_system_devices(on->dev, tree, ThroughLoops::yes), place);

  const std::optional<std::string> swaps = read_small_file(tree.swaps, TABLE_LIMIT);
  std::string_view rest = swaps ? std::string_view(*swaps) : std::string_view();
  bool header = true;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // The last line may lack its newline; the min keeps the view from being cut past its end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // exchange returns true only for the first line, the column titles, and clears the flag in the
    // same step.
    if (std::exchange(header, false) || line.empty()) continue;
    const std::string path = swap_path(line);
    const std::optional<PathDevice> swap = tree.stat_path(path);
    if (!swap) continue;
    // A swap partition is a device itself, so its rdev is followed; a swap file lies on a file
    // system, so the walk starts from that one's dev.
    add(swap->block ? block_devices_below(swap->rdev, tree, ThroughLoops::yes)
                    : file_system_devices(swap->dev, tree, ThroughLoops::yes),
        "swap " + path);
  }
  return system;
}

// The order of `devices` decides which match is returned. The pointer leads into `system` and
// holds only while that vector lives unchanged; nullptr means no device is in it.
const SystemDevice* find_system_device(const std::vector<dev_t>& devices,
                                       const std::vector<SystemDevice>& system) {
  for (const dev_t device : devices)
    if (const auto it = std::ranges::find(system, device, &SystemDevice::device); it != system.end())
      return &*it;
  return nullptr;
}

}  // namespace capsleuth
