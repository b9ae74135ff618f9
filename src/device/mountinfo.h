#pragma once
// One line of the mount table in the format of /proc/self/mountinfo. Pure
// text handling, apart from the rest of the drive's description, so that it
// builds on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// A field of the mount table (or of /proc/swaps) with the kernel's escapes
/// undone: \040, \011, \012 and \134 stand for a space, a tab, a newline and
/// a backslash; any other backslash stands for itself.
std::string unescape_mount_field(std::string_view field);

/// Parses one line (without its newline): ID, parent ID, MAJ:MIN, root,
/// mount point, options, optional fields up to "-", then type, source and
/// super options. Fields are split at single spaces; \040, \011, \012 and
/// \134 in a field stand for a space, a tab, a newline and a backslash.
/// nullopt when the line lacks a field or MAJ:MIN is no pair of numbers.
std::optional<MountLine> parse_mount_line(std::string_view line);

/// Every line of a whole mount table that parses, in the table's order.
std::vector<MountLine> parse_mount_table(std::string_view table);

}  // namespace capsleuth
