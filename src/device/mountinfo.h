#pragma once
// One line of the mount table in the format of /proc/self/mountinfo. Pure
// text handling, apart from the rest of the drive's description, so that it
// builds on its own.

#include <optional>
#include <string>
#include <string_view>

namespace capsleuth {

/// The fields of a mount the drive's description uses, unescaped.
struct MountLine {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;
  std::string mount_point;
  std::string fs_type;
  std::string source;
  friend bool operator==(const MountLine&, const MountLine&) = default;
};

/// Parses one line (without its newline): ID, parent ID, MAJ:MIN, root,
/// mount point, options, optional fields up to "-", then type, source and
/// super options. Fields are split at single spaces; \040, \011, \012 and
/// \134 in a field stand for a space, a tab, a newline and a backslash.
/// nullopt when the line lacks a field or MAJ:MIN is no pair of numbers.
std::optional<MountLine> parse_mount_line(std::string_view line);

}  // namespace capsleuth
