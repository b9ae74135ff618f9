#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "device/undo_format.h"

namespace capsleuth {

/// How a journal's device compares with the device at hand.
enum class JournalMatch {
  Same,       // the same device: the journal is to be restored onto it
  NeedsPath,  // same size and sector size, and neither has a serial: it may be
              // this device, but only the device path (asked for) can say so
  Other,      // another device: never applied
};

/// Same when size and sector size agree and either both serials are equal
/// (and not empty), or neither has one, `by_path` is set and the paths are
/// equal. A serial on one side only, or two different ones, is another
/// device whatever the path says.
JournalMatch match_journal(const DeviceIdentity& journal, const DeviceIdentity& device, bool by_path);

/// The journals of a directory (files named *.journal) that concern a device.
struct JournalSearch {
  std::vector<std::string> same;        // paths, to restore
  std::vector<std::string> needs_path;  // paths: maybe this device; ask for the path
  std::vector<Error> unreadable;        // *.journal files whose header cannot be read
};

/// Reads the header of every *.journal file of `directory` (a symbolic link
/// is unreadable, never followed). A missing directory holds none; fails
/// with the OS error when the directory cannot be read.
Result<JournalSearch> find_journals(const std::string& directory, const DeviceIdentity& device, bool by_path);

}  // namespace capsleuth
