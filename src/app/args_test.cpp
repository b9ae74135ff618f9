/*
 * Checks how a command line becomes either Args or a ParseExit, and which safety margins count as
 * valid. The parsing tests go through one helper that runs parse_args and returns its result
 * together with what it printed. They assert which alternative the variant holds before reading
 * it, because std::get on the other one throws. Parsing covers syntax and which options go
 * together, not ranges: a size stays text, and a margin outside 1 to 100 still parses and is
 * judged separately by safety_margin_valid. The tests share no state, so their order does not
 * matter.
 */
#include "app/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/process.h"

namespace capsleuth {
namespace {

// Keeps the result beside the captured output, since the contract covers both: a ParseExit means
// that something was printed, and on which stream.
struct Parsed {
  std::variant<Args, ParseExit> result;
  testing::Captured output;
};

// Takes the arguments without the program name and puts one in front, so {"-h"} reaches the parser
// as argc 2. The list is taken by value because argv points into its strings.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "capsleuth");
  std::vector<const char*> argv;
  // Collected only after the insert above, which may move the strings and would leave earlier
  // pointers dangling.
  for (const auto& w : words) argv.push_back(w.c_str());
  // The variant needs a value before the parser runs; -1 is neither of the two statuses a parse
  // ends with, 0 and 2, so it cannot pass for a real one.
  Parsed p{ParseExit{-1}, {}};
  // The result is assigned inside the lambda because the return value of capture is the printed
  // text.
  p.output = testing::capture([&] { p.result = parse_args(static_cast<int>(argv.size()), argv.data()); });
  return p;
}

TEST(ParseArgs, DefaultsWithOnlyTheFilePath) {
  const Parsed p = parse({"/media/usb"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result));
  const Args& a = std::get<Args>(p.result);
  EXPECT_EQ(a.file_path, "/media/usb");
  EXPECT_EQ(a.size, "MAX");
  EXPECT_FALSE(a.skip_verify || a.keep_files || a.verify_only || a.no_color || a.ascii_only || a.quick ||
               a.force || a.allow_system_disk);
  EXPECT_EQ(a.safety_margin, 98.0);
  // Joining the two streams checks in one step that both are empty: a successful parse prints
  // nothing.
  EXPECT_EQ(p.output.out + p.output.err, "");
}

TEST(ParseArgs, EveryArgumentInShortAndLongForm) {
  // The three lists must give the same Args. They cover short options before the path, long
  // options between the path and the size, and a bundle where -skaqf stands for -s -k -a -q -f,
  // with the margin joined by "=".
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"-s", "-k", "--no-color", "-a", "-q", "-f", "-m", "95.5", "--allow-system-disk", "/mnt/x/t.dat",
            "4g"},
           {"/mnt/x/t.dat", "--skip-verify", "--keep-files", "--no-color", "--ascii-only", "--quick",
            "--force", "--safety-margin", "95.5", "--allow-system-disk", "4g"},
           {"-skaqf", "--no-color", "--safety-margin=95.5", "--allow-system-disk", "/mnt/x/t.dat", "4g"}}) {
    const Parsed p = parse(words);
    ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.output.err;
    const Args& a = std::get<Args>(p.result);
    EXPECT_EQ(a.file_path, "/mnt/x/t.dat");
    EXPECT_EQ(a.size, "4g");  // kept as typed
    EXPECT_TRUE(a.skip_verify && a.keep_files && a.no_color && a.ascii_only && a.quick && a.force &&
                a.allow_system_disk);
    // Exact comparison is sound here because 95.5 is 191/2, which a double holds without rounding.
    EXPECT_EQ(a.safety_margin, 95.5);
  }
  // A verification takes the options that mean something to it.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"-v", "-k", "-a", "/mnt/x"},
                                             {"--verify-only", "--keep-files", "-a", "/mnt/x"},
                                             {"-vka", "/mnt/x"}}) {
    const Parsed p = parse(words);
    ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.output.err;
    const Args& a = std::get<Args>(p.result);
    EXPECT_TRUE(a.verify_only && a.keep_files && a.ascii_only);
  }
}

TEST(ParseArgs, TheFixAndItsOptions) {
  const Parsed p = parse({"--fix", "--fix-size", "7.5G", "--label", "gpt", "--fs", "exfat", "--fs-label",
                          "RESCUED", "-y", "/dev/sdb"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.output.err;
  const Args& a = std::get<Args>(p.result);
  EXPECT_TRUE(a.fix && a.yes);
  EXPECT_EQ(a.fix_size, "7.5G");
  EXPECT_EQ(a.label, "gpt");
  EXPECT_EQ(a.fs, "exfat");
  EXPECT_EQ(a.fs_label, "RESCUED");
  // Without the other options the label falls back to "dos" and the file system stays empty, so
  // the choice is left to later code.
  const Parsed plain = parse({"--fix", "/dev/sdb"});
  ASSERT_TRUE(std::holds_alternative<Args>(plain.result)) << plain.output.err;
  EXPECT_EQ(std::get<Args>(plain.result).label, "dos");
  EXPECT_EQ(std::get<Args>(plain.result).fs, "");
}

TEST(ParseArgs, SafetyMarginForms) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Values such as 0.5, 500 and -5 are expected to parse though they are no valid margins, and -5
  // after -m is a value, not an option. 1e400 is beyond the largest double, about 1.8e308, and
  // becomes infinity. Near 100 doubles are 2^-46 apart, about 1.42e-14; the long text lies just
  // past the midpoint, so it must give the next double up. Dropping its last digits would make a
  // tie, which rounds to 100 and would turn an invalid margin into a valid one.
  for (const Case c :
       {Case{"1e2", 100.0}, Case{"1", 1.0}, Case{"0.5", 0.5}, Case{"100.5", 100.5}, Case{"+98", 98.0},
        Case{"98.", 98.0}, Case{".5e3", 500.0}, Case{"95.5E0", 95.5}, Case{"-5", -5.0}, Case{"inf", inf},
        Case{"-Infinity", -inf}, Case{"1e400", inf},
        // Rounded once to the nearest double: just above 100 + half an ulp is not 100.
        Case{"100.0000000000000071054273576010018587112426757812500001", 100.00000000000001421}}) {
    const Parsed p = parse({"/m", "-m", c.text});
    ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << c.text;
    EXPECT_EQ(std::get<Args>(p.result).safety_margin, c.value);
  }
  // These need a loop of their own: nan compares unequal even to itself, so EXPECT_EQ could not
  // confirm it.
  for (const char* text : {"nan", "NaN", "-nan"}) {
    const Parsed nan = parse({"/m", "-m", text});
    ASSERT_TRUE(std::holds_alternative<Args>(nan.result)) << text;
    EXPECT_TRUE(std::isnan(std::get<Args>(nan.result).safety_margin)) << text;
  }
}

TEST(ParseArgs, HelpAndVersionOnStdoutWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    const Parsed p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(p.result));
    EXPECT_EQ(std::get<ParseExit>(p.result).status, 0);
    EXPECT_EQ(p.output.err, "");
    // Looked up as substrings, so the layout around them may change. The text with a line break in
    // it also fixes where that sentence wraps.
    for (const char* text :
         {"USB storage tester for Linux with fraud detection",
          "Usage: capsleuth",
          "FILE_PATH",
          "SIZE",
          "SAFETY_MARGIN",
          "The drive's mount point, or a test file's path on it",
          "--allow-system-disk",
          "is tested itself: the files go inside it as testfile_1.dat",
          "a second\none 3 seconds or more later ends it at once with exit status 130",
          "Size to test (e.g., 4G, 2M, 1T) or MAX to fill the drive until it takes no more",
          "Skip verification after writing",
          "Keep test files after execution",
          "Verification only mode (don't write new files)",
          "Disable colors in output",
          "Force ASCII-only output: tags instead of emoji, no colours, = rulers",
          "Stop writing at the first proven loss of data and verify what was written",
          "Force writing even if disk space is low",
          "Safety margin percentage for MAX mode's plan (1-100%, default: 98%)",
          "--skip-verify",
          "--keep-files",
          "--verify-only",
          "--no-color",
          "--ascii-only",
          "--quick",
          "--force",
          "--safety-margin",
          "--version",
          "MAX",
          "98"}) {
      EXPECT_NE(p.output.out.find(text), std::string::npos) << "missing in help: " << text << "\n"
                                                            << p.output.out;
    }
  }
  for (const char* flag : {"-V", "--version"}) {
    const Parsed p = parse({flag});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(p.result));
    EXPECT_EQ(std::get<ParseExit>(p.result).status, 0);
    // Compared whole, unlike the help, so a new version number has to be changed here too.
    EXPECT_EQ(p.output.out, "Capsleuth 1.21\n");
    EXPECT_EQ(p.output.err, "");
  }
}

TEST(ParseArgs, UsageErrorsOnStderrWithStatusTwo) {
  // "MAX" after -v is refused although it is also the default of Args::size, so the parser has to
  // tell a size that was typed from one left out. Likewise plain "nan" parses as a margin, but
  // "nan(1)" does not.
  for (const auto& words : std::vector<std::vector<std::string>>{
           // No FILE_PATH: a run would fill the disk of the current directory.
           {},
           {""},
           // A verification writes nothing.
           {"-v", "/m", "4G"},
           {"-v", "/m", "MAX"},
           {"-v", "-s", "/m"},
           {"-v", "-q", "/m"},
           {"-vf", "/m"},
           {"--bogus"},
           {"-x"},
           {"a", "4G", "third"},
           {"-m"},
           {"-m", "abc"},
           {"--safety-margin", "5%"},
           // Only decimal numbers: no hex, no blanks, no separators, not empty.
           {"-m", "0x62"},
           {"-m", "0x1p6"},
           {"-m", ""},
           {"-m", " 98"},
           {"-m", "98 "},
           {"-m", "9_8"},
           {"-m", "nan(1)"},
           {"-m", "1e"},
           {"-m", "."},
           {"--safety-margin="},
           // The fix's options go with --fix, and --fix with none that keeps or narrows.
           {"--fix-size", "1G", "/dev/sdb"},
           {"--label", "gpt", "/dev/sdb"},
           {"--fs", "ext4", "/dev/sdb"},
           {"--fs-label", "X", "/dev/sdb"},
           {"--fix", "--label", "bsd", "/dev/sdb"},
           {"--fix", "--fs", "ntfs", "/dev/sdb"},
           {"--fix", "--destructive", "/dev/sdb"},
           {"--fix", "-k", "/dev/sdb"},
           {"--fix", "--discard-journal", "/dev/sdb"},
           // A journal is applied or deleted, and --destructive keeps none.
           {"--restore", "--discard-journal", "/dev/sdb"},
           {"--destructive", "--discard-journal", "/dev/sdb"},
           {"--fix", "/dev/sdb", "4G"},
           // Switches take no value.
           {"--no-color=0"},
           {"--skip-verify=no"},
           {"--force=1"}}) {
    const Parsed p = parse(words);
    // Brackets make empty words and blanks visible in a failure message: {"-m", " 98"} shows as
    // [-m][ 98], and {""} as [] where no words at all give an empty line.
    std::string line;
    for (const auto& w : words) line += "[" + w + "]";
    ASSERT_TRUE(std::holds_alternative<ParseExit>(p.result)) << line;
    EXPECT_EQ(std::get<ParseExit>(p.result).status, 2) << line;
    EXPECT_EQ(p.output.out, "");
    // rfind with position 0 can match only at the very start, so this means that stderr begins
    // with "error: ".
    EXPECT_EQ(p.output.err.rfind("error: ", 0), 0U) << p.output.err;
    // The leading line break requires the usage to start a line of its own, after the error text.
    EXPECT_NE(p.output.err.find("\nUsage: capsleuth [OPTIONS] FILE_PATH [SIZE]\n"), std::string::npos)
        << p.output.err;
  }
}

// Both bounds belong to the range, and 0.999999 and 100.0000001 probe just outside them.
// Comparisons with nan are false, so a check written as "not below 1 and not above 100" would let
// it through; the nan case guards against that.
TEST(SafetyMargin, AcceptsOneToHundredOnly) {
  for (double ok : {1.0, 98.0, 100.0, 50.25}) EXPECT_TRUE(safety_margin_valid(ok)) << ok;
  for (double bad : {0.0, 0.5, 0.999999, 100.5, 100.0000001, -98.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(safety_margin_valid(bad)) << bad;
}

}  // namespace
}  // namespace capsleuth
