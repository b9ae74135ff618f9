#pragma once

#include <optional>
#include <string>
#include <variant>

namespace capsleuth {

/// The parsed command line.
struct Args {
  std::string file_path;
  std::string size = "MAX";
  bool skip_verify = false;
  bool keep_files = false;
  bool verify_only = false;
  bool no_color = false;
  bool ascii_only = false;
  bool quick = false;
  bool force = false;
  /// Lets a run write on the file system of /, /usr, /var, /home or the user's home.
  bool allow_system_disk = false;
  double safety_margin = 98.0;
  /// --json FILE and --plot FILE ("-" for standard output): results written at the end of the run.
  std::string json_path;
  std::string plot_path;
  /// For a block device: where the undo journal goes (empty: the default
  /// place); restore a journal found by the device's path, or one the drive
  /// no longer matches, or the sound records of a damaged one; delete the
  /// drive's journals unapplied; probe without a journal, and confirm that
  /// without asking.
  std::string journal_dir;
  bool restore = false;
  bool discard_journal = false;
  bool destructive = false;
  bool yes = false;
  /// For a block device: --fix makes one partition of the real capacity, a
  /// file system on it, and proves it; its size (empty: what the probe
  /// finds), partition table ("dos" or "gpt"), file system (empty: by size)
  /// and file system label.
  bool fix = false;
  std::string fix_size;
  std::string label = "dos";
  std::string fs;
  std::string fs_label;
};

/// What parsing ended in when it yields no Args: help or version was printed
/// on stdout (status 0), or a usage error on stderr (status 2).
struct ParseExit {
  int status = 0;
};

/// Parses the program's arguments. Help, version and usage errors are printed
/// here; the caller only exits with the returned status.
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv);

/// True for a safety margin from 1 to 100, both included (never for nan).
bool safety_margin_valid(double margin);

}  // namespace capsleuth
