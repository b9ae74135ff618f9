// parse_mount_line on arbitrary bytes: never crashes, and what it returns
// comes back unchanged from a line the kernel would write for it (its
// fields escaped, the rest filled in).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/mountinfo.h"

namespace {

// A field as the mount table writes it: space, tab, newline and backslash in octal.
std::string escaped(std::string_view field) {
  std::string out;
  for (const char c : field) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<capsleuth::MountLine> mount = capsleuth::parse_mount_line(line);
  if (!mount) return 0;
  if (mount->root.empty() || mount->mount_point.empty() || mount->fs_type.empty() || mount->source.empty())
    __builtin_trap();  // every field holds something
  const std::string written = "36 35 " + std::to_string(mount->major) + ":" + std::to_string(mount->minor) +
                              " " + escaped(mount->root) + " " + escaped(mount->mount_point) +
                              " rw shared:1 - " + escaped(mount->fs_type) + " " + escaped(mount->source) +
                              " rw";
  if (capsleuth::parse_mount_line(written) != mount) __builtin_trap();
  return 0;
}
