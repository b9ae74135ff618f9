/*
 * Turns the text of a mount table into MountLine values. parse_mount_table cuts the text into
 * lines, parse_mount_line splits each into fields and checks them, and unescape_mount_field makes
 * the owned strings, so a result does not depend on the input text staying alive. Lines that do
 * not parse are skipped without an error.
 */
#include "device/mountinfo.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <vector>

namespace capsleuth {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    // A space at the very front gives no field, so runs of spaces collapse: "a  b" yields "a" and
    // "b".
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool parse_device_numbers(std::string_view text, unsigned& major_number, unsigned& minor_number) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const char* end = text.data() + text.size();
  const auto [major_end, major_ec] = std::from_chars(text.data(), text.data() + colon, major_number);
  const auto [minor_end, minor_ec] = std::from_chars(text.data() + colon + 1, end, minor_number);
  // Both numbers must use up their whole half: "8:1" passes, while "8:1x", "8:" and ":1" do not.
  return major_ec == std::errc() && major_end == text.data() + colon && minor_ec == std::errc() &&
         minor_end == end;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \377 is 3*64 + 7*8 + 7 = 255.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::optional<MountLine> parse_mount_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  // The search starts after the six fixed fields, so a "-" among those is not taken for the
  // separator. A shorter line starts at its end and finds nothing; a match therefore guarantees
  // that fields 2 to 4 exist.
  const auto dash =
      std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)), fields.end(), "-");
  if (dash == fields.end() || fields.end() - dash < 3) return std::nullopt;
  MountLine mount;
  if (!parse_device_numbers(fields[2], mount.major, mount.minor)) return std::nullopt;
  mount.root = unescape_mount_field(fields[3]);
  mount.mount_point = unescape_mount_field(fields[4]);
  mount.fs_type = unescape_mount_field(dash[1]);
  mount.source = unescape_mount_field(dash[2]);
  return mount;
}

std::vector<MountLine> parse_mount_table(std::string_view table) {
  std::vector<MountLine> mounts;
  while (!table.empty()) {
    // Without a final newline, find gives npos and the minimum makes the rest of the text the last
    // line.
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (std::optional<MountLine> mount = parse_mount_line(table.substr(0, end))) mounts.push_back(std::move(*mount));
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return mounts;
}

}  // namespace capsleuth
