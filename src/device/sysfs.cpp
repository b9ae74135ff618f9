/*
 * Turns sysfs directories into facts about a disk. A MAJ:MIN pair is resolved through dev/block to
 * a real directory, from there to the whole disk, and the disk's attributes are read as small
 * files and cleaned before use. Strings the disk's own device lacks are filled in from the USB
 * device found by climbing the directory tree. File system calls take an error_code, so an absent
 * entry ends in an empty result and not in an exception.
 */
#include "device/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/text.h"
#include "device/unique_fd.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

// Strings the kernel hands over for a drive are short; a longer one is cut.
constexpr std::size_t VALUE_LIMIT = 128;
// A sysfs attribute is at most a page; nothing beyond that is read.
constexpr std::size_t ATTRIBUTE_LIMIT = 4096;

// Leading blanks go before the cut, so padding uses up none of the 128 bytes; trailing ones go
// after it, so the cut leaves no blank at the end.
std::optional<std::string> clean_value(std::string_view raw) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const std::size_t first = raw.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return std::nullopt;
  std::string value(raw.substr(first, VALUE_LIMIT));
  value.erase(value.find_last_not_of(SPACE) + 1);
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, hence
  // below 0x20, and be replaced.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // Comes after the cut, which can split a multi-byte character.
  return lossy_utf8(value);
}

// True when `path` lies below `dir` (both canonical), `dir` itself excluded.
bool is_below(const fs::path& path, const fs::path& dir) {
  // Compares whole path components, not characters: /sys/devices2 is not below /sys/devices
  // although the text begins the same.
  const auto [dir_end, path_end] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_end != path.end();
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t got = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    // An error halfway drops what was read before it, so a caller never takes a broken read for
    // the whole text.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::optional<std::string> sysfs_attribute(const fs::path& dir, std::string_view name) {
  const std::optional<std::string> raw = read_small_file((dir / name).string(), ATTRIBUTE_LIMIT);
  return raw ? clean_value(*raw) : std::nullopt;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<fs::path> usb_device_of(const fs::path& device, const fs::path& sysfs_root) {
  std::error_code ec;
  fs::path bound = fs::canonical(sysfs_root / "devices", ec);
  // A tree without devices/ is bounded by its root instead.
  if (ec) bound = fs::canonical(sysfs_root, ec);
  if (ec) return std::nullopt;
  // `device` is a link in sysfs; it is resolved first so that parent_path() climbs the real device
  // tree. If that fails, ec is set and the loop never starts.
  for (fs::path dir = fs::canonical(device, ec); !ec && is_below(dir, bound); dir = dir.parent_path())
    if (present(dir / "idVendor")) return dir;
  return std::nullopt;
}

std::optional<fs::path> block_node(const std::string& dev_numbers, const fs::path& sysfs_root) {
  std::error_code ec;
  // The entry in dev/block is a link. disk_of relies on the resolved path: the parent of the link
  // itself would be dev/block, not the disk.
  fs::path node = fs::canonical(sysfs_root / "dev" / "block" / dev_numbers, ec);
  if (ec) return std::nullopt;
  return node;
}

std::optional<fs::path> disk_of(const std::string& dev_numbers, const fs::path& sysfs_root) {
  const std::optional<fs::path> node = block_node(dev_numbers, sysfs_root);
  if (!node) return std::nullopt;
  return present(*node / "partition") ? node->parent_path() : *node;
}

std::optional<std::string> disk_node(const fs::path& disk) {
  std::string name = disk.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  // A missing slaves/ sets ec and counts as having none; a single entry is enough to refuse the
  // disk.
  if (fs::directory_iterator slaves(disk / "slaves", ec); !ec && slaves != fs::directory_iterator())
    return std::nullopt;
  // For example, cciss!c0d0 becomes /dev/cciss/c0d0.
  std::replace(name.begin(), name.end(), '!', '/');
  return "/dev/" + name;
}

DiskStrings describe_disk(const fs::path& disk, const fs::path& sysfs_root) {
  const fs::path device = disk / "device";
  DiskStrings strings;
  strings.vendor = sysfs_attribute(device, "vendor");
  strings.model = sysfs_attribute(device, "model");
  if (!strings.model) strings.model = sysfs_attribute(device, "name");
  strings.serial = sysfs_attribute(device, "serial");
  const std::optional<fs::path> usb = usb_device_of(device, sysfs_root);
  if (!usb) return strings;
  if (!strings.vendor) strings.vendor = sysfs_attribute(*usb, "manufacturer");
  if (!strings.model) strings.model = sysfs_attribute(*usb, "product");
  if (!strings.serial) strings.serial = sysfs_attribute(*usb, "serial");
  const std::optional<std::string> vendor_id = sysfs_attribute(*usb, "idVendor");
  const std::optional<std::string> product_id = sysfs_attribute(*usb, "idProduct");
  if (vendor_id && product_id) strings.usb_id = *vendor_id + ":" + *product_id;
  return strings;
}

}  // namespace capsleuth
