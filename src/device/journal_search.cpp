/*
 * Sorts the journals in a directory by whether they belong to a given device. find_journals
 * gathers the *.journal names, reads each header and lets match_journal decide which list the path
 * joins; journals of other devices are dropped silently.
 */
#include "device/journal_search.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "device/undo_journal.h"

namespace capsleuth {

JournalMatch match_journal(const DeviceIdentity& journal, const DeviceIdentity& device, bool by_path) {
  if (journal.size != device.size || journal.sector_size != device.sector_size) return JournalMatch::Other;
  // One serial is enough to make serials decide: "A1" against an empty one is Other, even when
  // by_path is set and the paths agree.
  if (!journal.serial.empty() || !device.serial.empty())
    return journal.serial == device.serial ? JournalMatch::Same : JournalMatch::Other;
  return by_path && journal.path == device.path ? JournalMatch::Same : JournalMatch::NeedsPath;
}

Result<JournalSearch> find_journals(const std::string& directory, const DeviceIdentity& device,
                                    bool by_path) {
  JournalSearch search;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    if (errno == ENOENT) return search;
    return fail(file_error("read", directory, last_os_error()));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The suffix is 8 characters long, so a file named just ".journal" is left out.
    if (name.size() > 8 && name.ends_with(".journal")) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    const Result<JournalHeader> header = read_journal_header(path);
    if (!header) {
      // One bad file is noted and the search goes on.
      search.unreadable.push_back(header.error());
      continue;
    }
    switch (match_journal(header->device, device, by_path)) {
      case JournalMatch::Same: search.same.push_back(path); break;
      case JournalMatch::NeedsPath: search.needs_path.push_back(path); break;
      case JournalMatch::Other: break;
    }
  }
  return search;
}

}  // namespace capsleuth
