/*
 * Turns the command line into an Args value, or into a ParseExit when the process should end right
 * away. CLI11 fills the fields while parsing; afterwards, hand-written checks turn down
 * combinations of options that contradict each other, and the safety margin is converted from its
 * text last. Help, version text and usage errors are printed here, so a caller that gets a
 * ParseExit has only the status left to use. The helpers above parse_args cut the usage line out
 * of the generated help and decide which spellings count as a decimal number.
 */
#include "app/args.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace capsleuth {

namespace {

// The usage line names the command as it is typed.
constexpr const char* PROGRAM_NAME = "capsleuth";
// The two literals are joined by adjacency, so CAPSLEUTH_VERSION must be defined as a quoted
// string; a bare number would not compile.
constexpr const char* VERSION_TEXT = "Capsleuth " CAPSLEUTH_VERSION;
constexpr const char* ABOUT = "USB storage tester for Linux with fraud detection";

// What the option lines cannot say: where the files go, which files the run
// touches, and how it stops.
constexpr const char* HELP_FOOTER =
    "FILE_PATH names the test files: t.dat gives t_1.dat, t_2.dat, ... beside it.\n"
    "A directory (such as the mount point /media/usb, also written /media/usb/ or .)\n"
    "is tested itself: the files go inside it as testfile_1.dat, testfile_2.dat, ...\n"
    "Only the tool's own test files are ever replaced or deleted; FILE_PATH itself\n"
    "never is. A FILE_PATH on the disk that holds the system (/, /usr, /var, /home\n"
    "or your home) is refused, since the drive is then not mounted where it says:\n"
    "--allow-system-disk tests it all the same. Missing directories are made only\n"
    "on a drive, and removed again when the run ends.\n"
    "\n"
    "SIZE is a number with an optional fraction and unit, in any case: 1.5G, 512M,\n"
    "100K, 4GiB, 2 TB (K, M, G, T, also KB or KiB, all binary: 1G is 2^30 bytes;\n"
    "fractions of a byte are dropped). The smallest test is 64K; 0 is no size.\n"
    "MAX fills the drive until it takes no more, whatever its free space says;\n"
    "the safety margin (-m, 98% by default) only shapes the plan.\n"
    "\n"
    "--no-color and --ascii-only print ASCII tags instead of emoji and colours;\n"
    "NO_COLOR or TERM=dumb only turn the colours off.\n"
    "\n"
    "A block device (sudo capsleuth /dev/sdb) is probed itself, in about a minute:\n"
    "test sectors written and read back all over it, the real capacity found to\n"
    "the sector. It must be the whole disk, unmounted and removable (--force for\n"
    "another; loop devices are allowed, for testing), and you must be root. What\n"
    "the probe overwrites is first saved in an undo journal (--journal DIR; by\n"
    "default /var/lib/capsleuth as root) and written back at the end; a journal\n"
    "left by a crash or an unplug is restored by the next run on the drive\n"
    "(--restore finds it by the device's path). A journal the drive no longer\n"
    "matches (reformatted, refilled, another card of the same serial) or a\n"
    "damaged one is kept and not applied: --restore applies it anyway (of a\n"
    "damaged one, its sound records), --discard-journal deletes it unapplied.\n"
    "--destructive keeps no journal: the drive's data is lost (asks first;\n"
    "--yes when not on a terminal).\n"
    "\n"
    "--fix makes a fake block device usable: after a probe it writes a new\n"
    "partition table (dos, or --label gpt) with one partition that ends within\n"
    "the real capacity (--fix-size SIZE for less, never more), makes a file\n"
    "system on it (FAT32 up to 32 GiB, exFAT above, or --fs vfat|exfat|ext4;\n"
    "--fs-label NAME) and proves it with the full test, mounted where nobody\n"
    "else looks. It erases the drive: it asks first (--yes off a terminal), and\n"
    "says \"fixed\" only once the proof passed.\n"
    "\n"
    "Ctrl-C, SIGTERM or SIGHUP stop the run in order (summary, cleanup); a second\n"
    "one 3 seconds or more later ends it at once with exit status 130.\n"
    "\n"
    "Exit status:\n"
    "  0    GENUINE: every block came back intact; or --skip-verify with the\n"
    "       write phase complete; or --help, --version\n"
    "  3    SUSPICIOUS: data lost or damaged, but no capacity fraud\n"
    "  1    MODERATE FRAUD or worse; or no verdict: a failed or interrupted\n"
    "       phase, nothing written, nothing to verify, a rejected size, margin\n"
    "       or target; or test files left behind, or results not written\n"
    "  2    a usage error\n"
    "  130  ended at once by a second Ctrl-C\n"
    "  101  the Ctrl-C handler could not be installed";

// The usage line shown under every usage error, as in the help.
std::string usage_line(const CLI::App& app) {
  // CLI11 is asked for the whole help text and one line is cut from it, so the usage shown under
  // an error follows the options without a second copy to maintain.
  std::string usage = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  // The first match wins, so any text that comes before the usage line in the help must not
  // contain "Usage:" itself.
  const auto start = usage.find("Usage:");
  // Used when the formatter gives no such line: an error message still ends with a usable hint.
  if (start == std::string::npos) return "Usage: " + app.get_name() + " [OPTIONS] [FILE_PATH] [SIZE]\n";
  const auto end = usage.find('\n', start);
  // The + 1 keeps the newline, which callers rely on: they add "\n" after it to get a blank line.
  // If "Usage:" stands on the last line and no newline follows, the rest of the text is taken.
  return usage.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// Flushing at once keeps this text ahead of whatever is written afterwards to the other stream,
// which has its own buffer.
void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Has the signature failure_message() asks for. CLI11 calls it from app.exit() for real errors,
// not for help or version, and sends the returned text to the error stream.
std::string usage_error(const CLI::App* app, const CLI::Error& e) {
  return "error: " + std::string(e.what()) + "\n\n" + usage_line(*app) +
         "\nFor more information, try '--help'.\n";
}

// Compares with ASCII digits directly: std::isdigit is undefined for negative char values, which
// bytes of UTF-8 text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, so `lower_word` must already be lower case: "INF" matches "inf", but
// nothing matches "Inf" given as the second argument.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Folds A to Z only and leaves other bytes alone, whatever the locale.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_word[i]) return false;
  }
  return true;
}

// A decimal floating-point number: an optional sign, then inf, infinity or nan
// in any case, or digits with an optional point and exponent (98, 95.5, .5, 98.,
// 1e2). No blanks, no hex forms, no digit separators, which strtod alone lets in.
bool is_decimal_number(std::string_view text) {
  // Takes off one sign at most: "+-5" becomes "-5", finds no digit and is refused. `text` is a
  // by-value view, so the caller's string is untouched.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan"))
    return true;
  // `i` walks through the text and `digits` counts those on both sides of the point together. That
  // lets "98." and ".5" pass while "." alone fails.
  std::size_t i = 0;
  std::size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (digits == 0) return false;
  // For "1e2", `i` is 1 at the 'e', the exponent starts at 2 and the loop ends at 3, the text's
  // size, so it is accepted.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
    }
    // An exponent sign or letter with no digit after it, as in "1e" or "1e+", is not a number.
    if (i == exponent_start) return false;
  }
  // Anything left over refuses the text: "98%" stops at 2 of 3 characters, "0x10" at the 'x'.
  return i == text.size();
}

// Follows the CLI11 validator convention: an empty string accepts the value, any other string is
// the error message.
std::string check_decimal_number(const std::string& text) {
  return is_decimal_number(text) ? std::string() : "'" + text + "' is not a decimal number";
}

}  // namespace

// NaN fails both comparisons and infinity the second, so this turns down the "nan" and "inf" that
// is_decimal_number accepts. parse_args does not apply it: a margin of 0 or 250 comes back in Args
// as typed.
bool safety_margin_valid(double margin) { return margin >= 1.0 && margin <= 100.0; }

// The options are bound by reference to `args` and to the local margin string, so both must stay
// alive and in place until app.parse() has run. Every path that returns a ParseExit has already
// printed its message.
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv) {
  Args args;
  // Kept as typed and converted after parsing: the parser's own conversion goes
  // through long double, and rounding twice can land on a different double.
  std::string safety_margin = "98";
  CLI::App app{ABOUT, PROGRAM_NAME};
  app.set_version_flag("-V,--version", VERSION_TEXT);
  app.failure_message(usage_error);
  // Switches take no value: --no-color=0 is a usage error, not a way to unset one.
  app.option_defaults()->disable_flag_override();

  // Required: without it a run would fill the disk of the current directory.
  app.add_option("FILE_PATH", args.file_path, "The drive's mount point, or a test file's path on it")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& path) { return path.empty() ? std::string("FILE_PATH is empty") : ""; }, "",
          "not empty"));
  app.footer(HELP_FOOTER);
  // The option's pointer is kept because the value alone cannot tell a SIZE that was typed from
  // the default; the checks after parsing ask count() instead.
  CLI::Option* size =
      app.add_option("SIZE", args.size,
                     "Size to test (e.g., 4G, 2M, 1T) or MAX to fill the drive until it takes no more")
          ->capture_default_str();
  // The flags from here on inherit the no-override rule set above. CLI11 copies the defaults when
  // an option is created, so that setting has to come before them.
  app.add_flag("-s,--skip-verify", args.skip_verify, "Skip verification after writing");
  app.add_flag("-k,--keep-files", args.keep_files, "Keep test files after execution");
  app.add_flag("-v,--verify-only", args.verify_only, "Verification only mode (don't write new files)");
  app.add_flag("--no-color", args.no_color, "Disable colors in output");
  app.add_flag("-a,--ascii-only", args.ascii_only,
               "Force ASCII-only output: tags instead of emoji, no colours, = rulers");
  app.add_flag("-q,--quick", args.quick,
               "Stop writing at the first proven loss of data and verify what was written");
  app.add_flag("-f,--force", args.force,
               "Force writing even if disk space is low; probe a block device that is not removable");
  app.add_flag("--allow-system-disk", args.allow_system_disk,
               "Test even when FILE_PATH is on the disk that holds the system (/, /usr, /var, /home)");
  // Bound to the string, so the validator sees the text as typed and the help shows 98 as the
  // default. Only the spelling is checked here, not the range.
  app.add_option("-m,--safety-margin", safety_margin,
                 "Safety margin percentage for MAX mode's plan (1-100%, default: 98%)")
      ->type_name("SAFETY_MARGIN")
      ->capture_default_str()
      ->check(CLI::Validator(check_decimal_number, "", "decimal number"));
  app.add_option("--json", args.json_path,
                 "Write the results as JSON to FILE (- for stdout; the report then goes to stderr)")
      ->type_name("FILE");
  app.add_option(
         "--plot", args.plot_path,
         "Write the speed profile as an SVG chart to FILE (- for stdout; the report then goes to stderr)")
      ->type_name("FILE");
  // An empty directory stands for "no --journal given"; the --destructive check below depends on
  // that.
  app.add_option("--journal", args.journal_dir, "Keep the block device probe's undo journal in DIR")
      ->type_name("DIR");
  app.add_flag("--restore", args.restore,
               "Restore the undo journal of the block device at FILE_PATH (found by its path, even when the "
               "drive no longer matches it or it is damaged), then probe");
  app.add_flag("--discard-journal", args.discard_journal,
               "Delete the undo journal of the block device at FILE_PATH without applying it, then probe");
  app.add_flag("--destructive", args.destructive,
               "Probe a block device without an undo journal: its data is lost");
  app.add_flag("-y,--yes", args.yes, "Answer yes to the confirmation --destructive or --fix asks for");
  app.add_flag("--fix", args.fix,
               "Make a block device usable: one partition of its real capacity, a file system, a proof");
  // These four pointers serve the check that their options come only with --fix.
  CLI::Option* fix_size = app.add_option("--fix-size", args.fix_size,
                                         "With --fix: the partition's size, at most the real capacity")
                              ->type_name("SIZE");
  // IsMember without a filter compares exactly, so "GPT" is a usage error.
  CLI::Option* label = app.add_option("--label", args.label, "With --fix: the partition table, dos or gpt")
                           ->type_name("TABLE")
                           ->check(CLI::IsMember({"dos", "gpt"}))
                           ->capture_default_str();
  // No default is captured: without --fs the field keeps its initial value.
  CLI::Option* fs =
      app.add_option("--fs", args.fs, "With --fix: the file system, vfat, exfat or ext4 (default: by size)")
          ->type_name("TYPE")
          ->check(CLI::IsMember({"vfat", "exfat", "ext4"}));
  CLI::Option* fs_label =
      app.add_option("--fs-label", args.fs_label, "With --fix: the file system's label")->type_name("NAME");

  // CLI11 also throws for --help and --version, as exceptions derived from ParseError, so this one
  // catch handles requests that succeed as well as errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit() sorts the text into help or version on the first stream and errors on the second.
    // Collecting both in strings lets write_to print and flush them.
    std::ostringstream to_out;
    std::ostringstream to_err;
    const int code = app.exit(e, to_out, to_err);
    write_to(stdout, to_out.str());
    write_to(stderr, to_err.str());
    // CLI11 has an exit code per error type; the command line knows only 0 and 2.
    return ParseExit{code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2};
  }
  // A verification writes nothing: the write options would mean nothing with it.
  if (args.verify_only && (args.skip_verify || args.quick || args.force || size->count() > 0)) {
    // Reached even if the SIZE typed equals the default, since count() looks at what was given and
    // not at its value.
    write_to(stderr,
             "error: --verify-only writes nothing: it takes no SIZE, --skip-verify, --quick or --force\n\n" +
                 usage_line(app) + "\nFor more information, try '--help'.\n");
    return ParseExit{2};
  }
  // The journal keeps the data --destructive gives up.
  if (args.destructive && (args.restore || args.discard_journal || !args.journal_dir.empty())) {
    // --journal is recognised by its directory not being empty, the other two by their flags.
    write_to(
        stderr,
        "error: --destructive keeps no journal: it takes no --journal, --restore or --discard-journal\n\n" +
            usage_line(app) + "\nFor more information, try '--help'.\n");
    return ParseExit{2};
  }
  // Prints the message and yields the status, so each check below is a single return. The first
  // conflict found is the only one reported.
  const auto refuse = [&](const std::string& text) {
    write_to(stderr, "error: " + text + "\n\n" + usage_line(app) + "\nFor more information, try '--help'.\n");
    return ParseExit{2};
  };
  // Uses count() because --label has a default: even "--label dos" typed without --fix is refused.
  if (!args.fix && (fix_size->count() > 0 || label->count() > 0 || fs->count() > 0 || fs_label->count() > 0))
    return refuse("--fix-size, --label, --fs and --fs-label go with --fix");
  // Comes before the --fix checks, so with all three options given this is the message shown.
  if (args.restore && args.discard_journal)
    return refuse("--restore applies the journal and --discard-journal deletes it: choose one");
  // The fix's probe keeps its journal (--journal says where) only until the
  // fix goes ahead; then it replaces everything on the drive.
  if (args.fix && (args.restore || args.discard_journal || args.destructive))
    return refuse("--fix erases the drive: it takes no --restore, --discard-journal or --destructive");
  // --journal, --force and --yes are in neither --fix list and stay allowed with it.
  if (args.fix &&
      (args.verify_only || args.skip_verify || args.keep_files || args.quick || size->count() > 0))
    return refuse(
        "--fix proves the whole partition: it takes no SIZE, --verify-only, --skip-verify, "
        "--keep-files or --quick");
  // No end pointer is needed: the text is either the initial "98" or has passed
  // check_decimal_number, so strtod has no trailing characters to report. A huge value such as
  // "1e999" becomes infinity, which safety_margin_valid rejects.
  args.safety_margin = std::strtod(safety_margin.c_str(), nullptr);
  return args;
}

}  // namespace capsleuth
