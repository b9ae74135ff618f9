#include "app/driver.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/process.h"
#include "support/schema_check.h"
#include "ui/cleanup_console.h"
#include "ui/verify_console.h"
#include "ui/write_console.h"

namespace capsleuth {
namespace {

// The strings below are built from one another when the program starts, in the order they are
// defined, so a string has to stand after those it uses.
const std::string RULE = std::string(60, '-') + "\n";
// Written out in full and compared exactly: a new version number or wording in the driver has to
// be changed here, in MAX_BANNER and in the first line of the two styled banners.
const std::string BANNER =
    "Capsleuth v1.21\n"
    "USB storage tester for Linux with fraud detection\n"
    "Capsleuth developers\n"
    "\n";
// A file test that fills the drive says so in its banner.
const std::string MAX_BANNER =
    "Capsleuth v1.21\n"
    "USB storage tester for Linux with fraud detection\n"
    "MAX mode fills the drive until it takes no more\n"
    "Capsleuth developers\n"
    "\n";

// The banner of a run of `words` (a path, then options and a size, none of them a value).
std::string banner_of(const std::vector<std::string>& words) {
  // Starts after the path in words[0]. {"t.dat", "4G"} has a word that is neither an option nor
  // MAX, so it gets BANNER; {"t.dat", "-k"} has none and gets MAX_BANNER. An option's value, such
  // as the 50.5 after -m, would be taken for a size.
  bool sized = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // A run that only verifies writes nothing and so cannot fill the drive, whatever the other
    // words say.
    if (words[i] == "-v" || words[i] == "--verify-only") return BANNER;
    if (!words[i].starts_with("-") && words[i] != "MAX") sized = true;
  }
  return sized ? BANNER : MAX_BANNER;
}
// Comes after the handler is installed: a run whose handler fails ends with the banner alone.
const std::string PRESS = "Press Ctrl+C at any time to interrupt...\n\n";
const std::string WRITE_HEAD = "Starting write test phase...\n" + RULE;
const std::string WRITE_DONE = "\nWrite phase completed\n";
const std::string DISK_FULL =
    "\nWARNING: Disk full error encountered\n  Continuing with verification of written data...\n";
const std::string VERIFY_HEAD = "\nStarting verification and fraud analysis...\n" + RULE;
// Expected between the report and the cleanup of a run that wrote. The verify-only rows go
// straight from the report to their last line.
const std::string FRAUD_WARNING = "\nWARNING: Fraudulent storage device detected!\n";
const std::string DONE = "\nTest completed successfully\n";

// The counts are the same for every level (40 unique + 60 duplicate = 100 blocks), so rows that
// differ only in their level show that the driver's ending follows fraud_level and not the
// numbers.
VerifyStats stats_of(FraudLevel level) {
  VerifyStats s;
  s.total_blocks = 100;
  s.unique_blocks = 40;
  s.duplicate_blocks = 60;
  s.survival_rate = 40.0;
  s.fraud_level = level;
  return s;
}

// The style of the console the driver handed a phase.
template <class Console, class Events>
OutputStyle style_of(const Events& events) {
  // The cast to a reference throws std::bad_cast when the driver passes events of another class,
  // which fails the test instead of reading a wrong object.
  return dynamic_cast<const Console&>(events).style();
}

// Test doubles of the phases: each prints a marker on stdout, so that the
// order of phases and driver lines shows in the output, and records what it got.
struct Doubles {
  // 1 << 20 is 1048576 bytes. By default it must not be 0, since a successful write of 0 bytes
  // takes the driver down its "No data was written" path.
  Result<std::uint64_t> write_result = 1 << 20;
  Result<VerifyStats> verify_result = stats_of(FraudLevel::Genuine);
  Result<void> cleanup_result;
  Result<void> install_result;

  // The values of the last write. It starts zeroed, and size 0 is also what a run without a size
  // passes, so a test that expects 0 should check the path as well to know that the write ran.
  struct WriteCall {
    std::string file_path;
    std::uint64_t size;
    bool force;
    double safety_margin;
    OutputStyle style;
  } write_call{};
  // One entry for each call, in order. Opening the series and checking the target leave no entry
  // here.
  std::vector<std::string> calls;
  std::vector<StopFlag> flags;     // as installed, written with, verified with
  std::vector<bool> styled_flags;  // as given to verify and cleanup
  // Stays empty when the report phase did not run, which is how the sequence test knows whether
  // there is a level to compare.
  std::optional<VerifyStats> reported;

  std::optional<Error> open_failure;  // what opening the series fails with
  // Independent of write_result: a write can return success with bytes written and still note that
  // it did not complete, and the driver has to tell the two apart.
  bool write_complete = true;         // what the write phase notes in its outcome
  bool loss_proven = false;
  bool write_call_quick = false;

  // The callables hold a pointer to this object, so it must outlive the returned Phases and stay
  // where it is. They read the fields when called, not when built, and a test may set the answers
  // up to the moment of the run.
  Phases phases() {
    return Phases{
        .open_series = [this](const std::string& path) -> Result<TestSeries> {
          // Fails without recording a call, so a run that stops here shows "install" alone.
          if (open_failure) return fail(*open_failure);
          TestSeries series;
          series.file_path = path;
          return series;
        },
        .write = [this](TestSeries& series, const WriteOptions& options, WriteEvents& events,
                        WriteOutcome& outcome) -> Result<void> {
          write_call_quick = options.quick;
          const std::string& path = series.file_path;
          calls.push_back("write " + path);
          // Noted before the result is looked at, because the write phase reports its outcome also
          // when it fails.
          outcome.complete = write_complete;
          // Runs without a size put 0 here, and the skip-verify test below expects that to count
          // as a proven loss too.
          if (loss_proven) outcome.loss_proven_at = options.size;
          write_call = {path, options.size, options.force, options.safety_margin,
                        style_of<ConsoleWriteEvents>(events)};
          flags.push_back(options.stop);
          out("<write>\n");
          if (!write_result) return fail(write_result.error());
          // Set on success only; a failed write leaves the byte count as the driver handed it
          // over.
          outcome.bytes = *write_result;
          return {};
        },
        .verify =
            [this](TestSeries& series, const VerifyOptions& options, VerifyEvents& events, PhaseProfile&) {
              calls.push_back("verify " + series.file_path);
              flags.push_back(options.stop);
              styled_flags.push_back(style_of<ConsoleVerifyEvents>(events).styled);
              out("<verify>\n");
              return verify_result;
            },
        .report =
            [this](VerifyStats stats, OutputStyle) {
              calls.push_back("report");
              reported = stats;
              out("<report>\n");
            },
        .cleanup =
            [this](TestSeries& series, CleanupEvents& events) {
              calls.push_back("cleanup " + series.file_path);
              styled_flags.push_back(style_of<ConsoleCleanupEvents>(events).styled);
              out("<cleanup>\n");
              return cleanup_result;
            },
        .check_target = [](const TestSeries&, bool) -> Result<std::string> { return std::string(); },
        .install_interrupt =
            [this](StopFlag flag) {
              // The handler goes in before any phase, so this is the first entry in calls and its
              // flag the first in flags.
              calls.push_back("install");
              flags.push_back(flag);
              return install_result;
            },
    };
  }
};

// The status starts at -1, which is none of the driver's exit statuses, so a run that never took
// place cannot pass for one that ended.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The pointers lead into the strings of `words`, which must outlive the result; a temporary list
// would leave them dangling. The first entry is the program name, which the parser does not count
// as an argument.
std::vector<const char*> argv_of(const std::vector<std::string>& words) {
  std::vector<const char*> argv{"capsleuth"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return argv;
}

// Runs the driver with stdout and stderr captured in files: the ASCII forms.
Outcome run_driver(const std::vector<std::string>& words, Doubles& doubles) {
  const auto argv = argv_of(words);
  const Phases phases = doubles.phases();
  Outcome o;
  // The captured stdout is a file and not a terminal, which is why the expected text of these runs
  // has plain rules and no escape codes.
  const testing::Captured c =
      testing::capture([&] { o.status = run(static_cast<int>(argv.size()), argv.data(), phases); });
  o.out = c.out;
  o.err = c.err;
  return o;
}

// An error without a system number. Its line ends in the kind alone, as in "[InvalidData]", where
// one from os_error(ENOSPC) ends in "[os error 28, StorageFull]".
Error custom(ErrorKind kind, const std::string& text) { return make_error(kind, text); }

// One row: the words of the command line, what three phases answer, and the ending expected for
// it. A row that does not reach a phase still has to give an answer for it, and that answer then
// has no effect.
struct SequenceCase {
  const char* name;
  std::vector<std::string> words;
  Result<std::uint64_t> write;
  Result<VerifyStats> verify;
  Result<void> cleanup;
  int status;
  std::string out;  // after the banner and the Ctrl+C line
  std::string err;
  std::vector<std::string> calls;  // after "install"
};

std::vector<SequenceCase> sequence_cases() {
  const Result<std::uint64_t> wrote = 4096;
  const Result<VerifyStats> genuine = stats_of(FraudLevel::Genuine);
  const Result<VerifyStats> suspicious = stats_of(FraudLevel::Suspicious);
  const Result<VerifyStats> moderate = stats_of(FraudLevel::ModerateFraud);
  const Result<VerifyStats> severe = stats_of(FraudLevel::SevereFraud);
  const Result<VerifyStats> total = stats_of(FraudLevel::TotalFraud);
  const Result<void> ok;
  // These stay std::unexpected values rather than results, so one error can serve as the answer of
  // a write, a verification or a cleanup, whose success types differ.
  const auto full = std::unexpected(os_error(ENOSPC));
  const auto denied = std::unexpected(os_error(EACCES));
  const auto odd = std::unexpected(custom(ErrorKind::InvalidData, "block size mismatch"));
  // Differs from `missing` in its ending as well: the last line then says "interrupted" where
  // other verification errors say "failed". Both end with status 1.
  const auto interrupted = std::unexpected(custom(ErrorKind::Interrupted, "Verification interrupted"));
  const auto missing = std::unexpected(custom(ErrorKind::NotFound, "No test files found"));
  // Used as a cleanup failure. After a failed or empty write, stderr still names the first error
  // alone. After a genuine verdict there is no earlier error, so this one is printed and turns
  // status 0 into 1.
  const auto busy = std::unexpected(custom(ErrorKind::ResourceBusy, "file in use"));
  const std::string T = "t.dat";
  const std::string W = "<write>\n", V = "<verify>\n", R = "<report>\n", C = "<cleanup>\n";
  // The output of a run that gets as far as verification, up to that phase's marker. Rows add what
  // follows: the report, a warning, the cleanup and the last line.
  const std::string RUN = WRITE_HEAD + W + WRITE_DONE + VERIFY_HEAD + V;
  const std::string FRAUD_END = "\nTest completed: FRAUD DETECTED - the drive is not authentic\n";
  const std::string FRAUD_ERR = "Error: USB fraud detected [InvalidData]\n";
  // The same kind in brackets as for fraud, so a script tells the two apart by the status: 3 here,
  // 1 for fraud.
  const std::string SUSPICIOUS_ERR = "Error: Suspicious drive: data lost or changed [InvalidData]\n";
  const std::string FAILED = "\nTest failed - no verdict\n";
  // For a write that failed. The row where the write succeeded with 0 bytes expects other words,
  // "any partial files", so the two cannot share this string.
  const std::string CLEANUP = "Attempting to clean up partial files...\n";
  const std::string NOTHING = "WARNING: No data was written, skipping verification\n";
  // With -k or --keep-files the cleanup marker, its announcement and its call all drop out of a
  // row together. Verify-only rows have no cleanup either, with or without the option, since the
  // run wrote no files of its own.
  return {
      {"GenuineFullRun",
       {T, "4G"},
       wrote,
       genuine,
       ok,
       0,
       RUN + R + C + DONE,
       "",
       {"write t.dat", "verify t.dat", "report", "cleanup t.dat"}},
      {"SuspiciousEndsWithThree",
       {T},
       wrote,
       suspicious,
       ok,
       3,
       RUN + R + C + "\nTest completed: SUSPICIOUS - the drive lost or changed data\n",
       SUSPICIOUS_ERR,
       {"write t.dat", "verify t.dat", "report", "cleanup t.dat"}},
      {"ModerateFraudFails",
       {T},
       wrote,
       moderate,
       ok,
       1,
       RUN + R + FRAUD_WARNING + C + FRAUD_END,
       FRAUD_ERR,
       {"write t.dat", "verify t.dat", "report", "cleanup t.dat"}},
      {"SevereFraudFails",
       {T},
       wrote,
       severe,
       ok,
       1,
       RUN + R + FRAUD_WARNING + C + FRAUD_END,
       FRAUD_ERR,
       {"write t.dat", "verify t.dat", "report", "cleanup t.dat"}},
      {"TotalFraudKeepFiles",
       {T, "-k"},
       wrote,
       total,
       ok,
       1,
       RUN + R + FRAUD_WARNING + FRAUD_END,
       FRAUD_ERR,
       {"write t.dat", "verify t.dat", "report"}},
      {"SpaceThatDoesNotFitFails",
       {T},
       full,
       genuine,
       ok,
       1,
       WRITE_HEAD + W + CLEANUP + C + FAILED,
       "Error: Write phase failed: No space left on device [os error 28, StorageFull]\n",
       {"write t.dat", "cleanup t.dat"}},
      {"WriteErrorCleansUpAndFails",
       {T},
       denied,
       genuine,
       busy,
       1,
       WRITE_HEAD + W + CLEANUP + C + FAILED,
       "Error: Write phase failed: Permission denied [os error 13, PermissionDenied]\n" +
           advice_for(os_error(EACCES), ::geteuid() == 0),
       {"write t.dat", "cleanup t.dat"}},
      {"WriteErrorKeepFiles",
       {T, "--keep-files"},
       odd,
       genuine,
       ok,
       1,
       WRITE_HEAD + W + FAILED,
       "Error: Write phase failed: block size mismatch [InvalidData]\n",
       {"write t.dat"}},
      {"NothingWrittenFails",
       {T},
       0,
       genuine,
       busy,
       1,
       WRITE_HEAD + W + WRITE_DONE + NOTHING + "Attempting to clean up any partial files...\n" + C + FAILED,
       "Error: No data was written [WriteZero]\n",
       {"write t.dat", "cleanup t.dat"}},
      {"NothingWrittenKeepFiles",
       {T, "-k", "-s"},
       0,
       genuine,
       ok,
       1,
       WRITE_HEAD + W + WRITE_DONE + NOTHING + FAILED,
       "Error: No data was written [WriteZero]\n",
       {"write t.dat"}},
      {"InterruptedVerificationCleansUpAndFails",
       {T},
       wrote,
       interrupted,
       ok,
       1,
       RUN + C + "\nTest interrupted - no verdict\n",
       "Error: Verification failed: Verification interrupted [Interrupted]\n",
       {"write t.dat", "verify t.dat", "cleanup t.dat"}},
      // Test files left behind are no clean end, whatever the verdict.
      {"CleanupErrorFailsTheRun",
       {T},
       wrote,
       genuine,
       busy,
       1,
       RUN + R + C + "\nGENUINE, but test files remain on the drive\n",
       "Error: file in use [ResourceBusy]\n",
       {"write t.dat", "verify t.dat", "report", "cleanup t.dat"}},
      {"SkipVerify",
       {T, "--skip-verify"},
       wrote,
       genuine,
       ok,
       0,
       WRITE_HEAD + W + WRITE_DONE + C + DONE,
       "",
       {"write t.dat", "cleanup t.dat"}},
      {"SkipVerifyKeepFiles",
       {T, "-s", "-k"},
       wrote,
       genuine,
       ok,
       0,
       WRITE_HEAD + W + WRITE_DONE + DONE,
       "",
       {"write t.dat"}},
      {"VerifyOnlyGenuine",
       {T, "-v"},
       wrote,
       genuine,
       ok,
       0,
       V + R + "\nVerification completed successfully\n",
       "",
       {"verify t.dat", "report"}},
      {"VerifyOnlySuspicious",
       {T, "-v"},
       wrote,
       suspicious,
       ok,
       3,
       V + R + "\nVerification completed: SUSPICIOUS - the drive lost or changed data\n",
       SUSPICIOUS_ERR,
       {"verify t.dat", "report"}},
      {"VerifyOnlyFraudFails",
       {T, "-v"},
       wrote,
       moderate,
       ok,
       1,
       V + R + "\nVerification completed: FRAUD DETECTED - the drive is not authentic\n",
       FRAUD_ERR,
       {"verify t.dat", "report"}},
      {"VerifyOnlyErrorFails",
       {T, "-v"},
       wrote,
       missing,
       ok,
       1,
       V + "\nVerification failed - no verdict\n",
       "Error: Verification failed: No test files found [NotFound]\n",
       {"verify t.dat"}},
      {"VerifyOnlyInterruptedFails",
       {T, "--verify-only"},
       wrote,
       interrupted,
       ok,
       1,
       V + "\nVerification interrupted - no verdict\n",
       "Error: Verification failed: Verification interrupted [Interrupted]\n",
       {"verify t.dat"}},
  };
}

// Each row goes through both tests of this suite, once for the printed output and once for the
// results document.
class Sequence : public ::testing::TestWithParam<SequenceCase> {};

// The phases as the row has them answer.
Doubles doubles_for(const SequenceCase& c) {
  Doubles d;
  d.write_result = c.write;
  d.verify_result = c.verify;
  d.cleanup_result = c.cleanup;
  return d;
}

TEST_P(Sequence, PrintsCallsAndEnds) {
  const SequenceCase& c = GetParam();
  Doubles d = doubles_for(c);
  const Outcome o = run_driver(c.words, d);
  // The expected banner is derived from the row's words, so the rows hold only what comes after
  // the Ctrl+C line.
  EXPECT_EQ(o.out, banner_of(c.words) + PRESS + c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, c.status);
  // Put in front here so that the rows need not repeat it.
  std::vector<std::string> calls{"install"};
  calls.insert(calls.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(d.calls, calls);
  // A report implies a verification that succeeded, so c.verify holds a value and may be
  // dereferenced.
  if (d.reported) {
    EXPECT_EQ(d.reported->fraud_level, c.verify->fraud_level);
  }
}

// The results of a run agree with how it ended: the status, the outcome that
// goes with it, the error on stderr, and the schema of the document.
void expect_results_agree(const std::vector<std::string>& words, Doubles& doubles) {
  // A directory for this one run, so that the document read below cannot be left over from another
  // row.
  testing::TempDir dir;
  std::vector<std::string> with_json = words;
  // Appended after the row's own words, so their meaning and order stay as they were.
  with_json.insert(with_json.end(), {"--json", dir / "results.json"});
  const Outcome o = run_driver(with_json, doubles);
  // The document must be written for failed runs as well: a missing or broken file makes the
  // parser throw, and the test fails.
  const nlohmann::json results = nlohmann::json::parse(testing::read_file(dir / "results.json"));
  EXPECT_EQ(results["exit_status"], o.status);
  const std::string outcome = results["outcome"];
  switch (o.status) {
    // "written" is the good end of a run with --skip-verify, which gives no verdict.
    case 0: EXPECT_TRUE(outcome == "genuine" || outcome == "written") << outcome; break;
    case 3: EXPECT_EQ(outcome, "suspicious"); break;
    // The Ctrl-C handler could not be installed; the status is its own, but the outcome is the
    // general "failed".
    case 101: EXPECT_EQ(outcome, "failed"); break;
    default:
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(outcome == "fraud" || outcome == "failed" || outcome == "interrupted") << outcome;
  }
  if (o.status == 0) {
    EXPECT_TRUE(results["error"].is_null());
  } else {
    ASSERT_TRUE(results["error"].is_object());
    // The document holds the text as valid UTF-8; the error line gives the
    // system's number in its brackets instead of after the text.
    std::string text = results["error"]["text"];
    // A text that ends in " (os error 28)" is cut just before it. What is left, "No space left on
    // device", stands in the error line ahead of "[os error 28, StorageFull]".
    if (const std::size_t os = text.find(" (os error "); os != std::string::npos) text.resize(os);
    // The row with the stray byte \xC3 prints it raw on stderr, so stderr has to pass through the
    // same conversion to UTF-8 before the texts can match.
    EXPECT_NE(lossy_utf8(o.err).find(text), std::string::npos) << o.err;
  }
  // A verdict in every outcome that names one; a failed run keeps the one it
  // had when only its cleanup failed.
  if (outcome != "failed") {
    // So "written" and "interrupted" must come without a verdict.
    EXPECT_EQ(results["verdict"].is_object(),
              outcome == "genuine" || outcome == "suspicious" || outcome == "fraud");
  }
  EXPECT_EQ(testing::schema_findings(testing::results_schema(), dir / "results.json"), "")
      << "the document breaks its schema";
}

TEST_P(Sequence, ResultsAgreeWithTheEnd) {
  const SequenceCase& c = GetParam();
  Doubles d = doubles_for(c);
  expect_results_agree(c.words, d);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Driver, Sequence, ::testing::ValuesIn(sequence_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, HandsThePhasesTheirValues) {
  Doubles d;
  const Outcome o = run_driver({"/mnt/usb/x.dat", "10G", "-f", "-m", "50.5", "-a"}, d);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(d.write_call.file_path, "/mnt/usb/x.dat");
  // 10 × 1024³ bytes: the units are binary, not powers of ten.
  EXPECT_EQ(d.write_call.size, 10737418240ULL);
  EXPECT_TRUE(d.write_call.force);
  EXPECT_EQ(d.write_call.safety_margin, 50.5);
  // Two separate reasons: styled is false because stdout is captured in a file, ascii_only is true
  // because of -a.
  EXPECT_FALSE(d.write_call.style.styled);
  EXPECT_TRUE(d.write_call.style.ascii_only);
  EXPECT_EQ(d.styled_flags, (std::vector<bool>{false, false}));
  // One flag, false, handed to the handler and to the phases that poll it.
  ASSERT_EQ(d.flags.size(), 3U);
  EXPECT_TRUE(d.flags[0] && d.flags[0] == d.flags[1] && d.flags[1] == d.flags[2]);
  EXPECT_FALSE(stop_requested(d.flags[0]));
  ASSERT_TRUE(d.reported);
  EXPECT_EQ(d.reported->unique_blocks, 40U);

  // The defaults: without a size the write gets 0, which stands for MAX, and without -m a margin
  // of 98.
  Doubles max;
  ASSERT_EQ(run_driver({"testfile.dat"}, max).status, 0);
  EXPECT_EQ(max.write_call.file_path, "testfile.dat");
  EXPECT_EQ(max.write_call.size, 0U);
  EXPECT_FALSE(max.write_call.force);
  EXPECT_EQ(max.write_call.safety_margin, 98.0);
}

// --quick goes to the write phase alone; the driver's own course is the same.
TEST(Driver, QuickGoesToTheWritePhase) {
  // Two separate doubles, so that the calls and values of one run can be held against those of the
  // other.
  Doubles plain;
  Doubles quick;
  const Outcome a = run_driver({"t.dat", "4G"}, plain);
  const Outcome b = run_driver({"t.dat", "4G", "--quick"}, quick);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(plain.calls, quick.calls);
  EXPECT_EQ(plain.write_call.size, quick.write_call.size);
  EXPECT_FALSE(plain.write_call_quick);
  EXPECT_TRUE(quick.write_call_quick);
}

// A run that ends before any phase. `out` is the whole output here, banner included, because some
// of these rows end before the banner.
struct StopCase {
  const char* name;
  std::vector<std::string> words;
  bool install_fails;
  int status;
  std::string out;
  std::string err;
};

class Stops : public ::testing::TestWithParam<StopCase> {};

Doubles doubles_for(const StopCase& c) {
  Doubles d;
  if (c.install_fails) d.install_result = std::unexpected(custom(ErrorKind::AlreadyExists, "signal ignored"));
  return d;
}

TEST_P(Stops, BeforeAnyPhase) {
  const StopCase& c = GetParam();
  Doubles d = doubles_for(c);
  const Outcome o = run_driver(c.words, d);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  // Holds for an empty list as well, as rows may end before the handler is installed.
  for (const auto& call : d.calls) EXPECT_EQ(call, "install") << "no phase runs";
}

TEST_P(Stops, ResultsAgreeWithTheEnd) {
  const StopCase& c = GetParam();
  Doubles d = doubles_for(c);
  expect_results_agree(c.words, d);
}

// The rows also fix the order of the checks. The margin comes before the banner and the size:
// "bogus" is no size, yet the first row reports the margin and prints nothing on stdout. The size
// and the handler come after the banner, but before the Ctrl+C line. Two rows sit on a limit:
// 65535 is one byte short of the 64 KiB block, and 16777216T is 2^24 × 2^40 = 2^64, one more than
// 64 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Driver, Stops,
    ::testing::Values(
        StopCase{"MarginTooSmall",
                 {"-m", "0.5", "x", "bogus"},
                 false,
                 1,
                 "",
                 "Error: Safety margin must be between 1 and 100%\n"},
        StopCase{"MarginTooLarge",
                 {"t.dat", "-m", "100.5"},
                 false,
                 1,
                 "",
                 "Error: Safety margin must be between 1 and 100%\n"},
        StopCase{"MarginNan",
                 {"t.dat", "--safety-margin", "nan", "-v"},
                 false,
                 1,
                 "",
                 "Error: Safety margin must be between 1 and 100%\n"},
        StopCase{"InvalidSize",
                 {"t.dat", "GiB \xC3"},
                 false,
                 1,
                 BANNER,
                 "Error: Invalid size format: GiB \xC3\nValid formats: 4G, 2M, 1T or MAX\n"},
        StopCase{"ZeroIsNoSize",
                 {"t.dat", "0.0G"},
                 false,
                 1,
                 BANNER,
                 "Error: Size too small: 0.0G (the smallest test is 64 KiB; use MAX to fill the drive)\n"},
        StopCase{"HandlerNotInstalled",
                 {"t.dat", "1G"},
                 true,
                 101,
                 BANNER,
                 "Error setting Ctrl-C handler: signal ignored\n"},
        StopCase{"SmallerThanABlock",
                 {"t.dat", "65535"},
                 false,
                 1,
                 BANNER,
                 "Error: Size too small: 65535 (the smallest test is 64 KiB; use MAX to fill the drive)\n"},
        StopCase{"DigitsAroundTheUnit",
                 {"t.dat", "1g0"},
                 false,
                 1,
                 BANNER,
                 "Error: Invalid size format: 1g0\nValid formats: 4G, 2M, 1T or MAX\n"},
        StopCase{"Overflow",
                 {"t.dat", "16777216T"},
                 false,
                 1,
                 BANNER,
                 "Error: Invalid size format: 16777216T\nValid formats: 4G, 2M, 1T or MAX\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A loss the write phase's samples proved is a fraud outcome, also without
// the read-back.
TEST(Driver, SkipVerifyAfterAProvenLossIsFraud) {
  // The proven loss outweighs an incomplete write: with both noted, the run ends as fraud and not
  // as "Write phase incomplete".
  for (const bool complete : {true, false}) {
    Doubles d;
    d.loss_proven = true;
    d.write_complete = complete;
    const Outcome o = run_driver({"t.dat", "-s"}, d);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.ends_with(
        "\nTest completed: FRAUD DETECTED - the write phase proved that the drive loses data\n"))
        << o.out;
    EXPECT_EQ(o.err, "Error: USB fraud detected: data loss proven while writing [InvalidData]\n");
  }
}

TEST(Driver, SkipVerifyAfterAnIncompleteWriteFails) {
  Doubles d;
  // The write itself still returns success with 1048576 bytes, so the note in the outcome alone
  // makes the run fail. The cleanup runs all the same.
  d.write_complete = false;
  const Outcome o = run_driver({"t.dat", "-s"}, d);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.ends_with("<cleanup>\n\nTest failed - no verdict\n")) << o.out;
  EXPECT_EQ(o.err, "Error: Write phase incomplete [Other]\n");
}

TEST(Driver, DirectoryHeldByAnotherRunTouchesNothing) {
  Doubles d;
  // The series is opened after the handler is installed and the Ctrl+C line printed, but before
  // the write heading. There is no cleanup, as the files there belong to the other run.
  d.open_failure = custom(ErrorKind::ResourceBusy, "Another capsleuth run is testing /m");
  const Outcome o = run_driver({"/m", "1M"}, d);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, BANNER + PRESS + "\nTest failed - no verdict\n");
  EXPECT_EQ(o.err, "Error: Another capsleuth run is testing /m [ResourceBusy]\n");
  EXPECT_EQ(d.calls, std::vector<std::string>{"install"});
}

// Phases without the check of where the files go write nothing.
TEST(Driver, NoTargetCheckWritesNothing) {
  Doubles d;
  const std::vector<std::string> words = {"/m", "1M"};
  const auto argv = argv_of(words);
  Phases phases = d.phases();
  // Leaves an empty std::function. run_driver cannot be used here, since it builds its own
  // complete set of phases.
  phases.check_target = {};
  const testing::Captured c =
      testing::capture([&] { EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data(), phases), 1); });
  EXPECT_NE(c.err.find("no check of where the test files go"), std::string::npos) << c.err;
  EXPECT_EQ(d.calls, std::vector<std::string>{"install"});
}

TEST(Driver, ParserExitsEndTheRun) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_stdout;
  };
  // A margin that is no number is a usage error with status 2, whereas one that reads as a number
  // but lies out of range, nan included, ends with status 1 in the rows above.
  for (const Case& c : std::vector<Case>{{{"--help"}, 0, true},
                                         {{"-V"}, 0, true},
                                         {{"a", "b", "c"}, 2, false},
                                         {{"-m", "abc"}, 2, false}}) {
    Doubles d;
    const Outcome o = run_driver(c.words, d);
    EXPECT_EQ(o.status, c.status) << c.words[0];
    // With the next check: the text goes to exactly one of the two streams, stdout when the user
    // asked for it and stderr for a usage error.
    EXPECT_EQ(o.out.empty(), !c.on_stdout) << c.words[0];
    EXPECT_EQ(o.err.empty(), c.on_stdout) << c.words[0];
    // Not even the Ctrl-C handler is installed.
    EXPECT_TRUE(d.calls.empty());
  }
}

TEST(Driver, MarginBoundsAreAccepted) {
  // Both ends of the range belong to it, and 1e2 shows that the exponent form is read as 100.
  for (const char* margin : {"1", "100", "1e2"}) {
    Doubles d;
    EXPECT_EQ(run_driver({"t.dat", "-s", "-m", margin}, d).status, 0) << margin;
    EXPECT_EQ(d.write_call.safety_margin, std::strtod(margin, nullptr));
  }
}

// Runs the driver with stdout on a pseudo-terminal, so that it picks the styled
// forms, and stderr captured; colours as the environment variables say.
Outcome run_on_terminal(const std::vector<std::string>& words, Doubles& doubles,
                        const std::vector<std::pair<const char*, const char*>>& env) {
  // Clears what the caller's shell may have set, so that only the variables in `env` decide about
  // colour.
  for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) ::unsetenv(name);
  for (const auto& [name, value] : env) ::setenv(name, value, 1);
  int master = -1;
  int slave = -1;
  // The default outcome has status -1, so the tests fail on their status check where no terminal
  // can be had.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  // Raw mode turns off the terminal's output processing. Without it each "\n" would arrive as
  // "\r\n" and no comparison would match.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);

  const auto argv = argv_of(words);
  const Phases phases = doubles.phases();
  Outcome o;
  // Text still buffered for the old stdout must leave before the descriptor changes, or it would
  // end up in the terminal's output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const testing::Captured c = testing::capture([&] {
    ::dup2(slave, STDOUT_FILENO);  // over the capture's file: only stderr stays captured
    o.status = run(static_cast<int>(argv.size()), argv.data(), phases);
    // Must happen while stdout is still the terminal; text flushed after the descriptor is put
    // back would be missing from the outcome.
    std::fflush(stdout);
  });
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  // The driver's lines fit the terminal's buffer. With every slave side closed,
  // reading the master drains it and then fails with EIO.
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  o.err = c.err;
  for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) ::unsetenv(name);
  // The colour switch belongs to the process, not to the run. Left on, it would put escape codes
  // into the output of later tests.
  set_colors_enabled(false);
  return o;
}

// What follows an error the user can do something about: sudo only helps a user without root.
TEST(Driver, AdviceAfterASystemRefusal) {
  EXPECT_EQ(advice_for(os_error(EACCES), false), "Run it with sudo, or test a directory you own\n");
  EXPECT_EQ(advice_for(os_error(EACCES), true), "");
  EXPECT_TRUE(advice_for(os_error(EROFS), true).ends_with("(remount it with rw)\n"));
  EXPECT_EQ(advice_for(os_error(EIO), false), "");
  // The same kind as EACCES but without a system number: advice goes by the number, so the
  // driver's own refusals get none.
  EXPECT_EQ(advice_for(make_error(ErrorKind::PermissionDenied, "holds the running system"), false), "");
}

constexpr const char* ESC = "\x1b";
const std::string STYLED_RULE = "\x1b[2m" + std::string(60, '-') + "\x1b[0m\n";
// Only the first line is coloured. The rest is taken from the plain banner, starting after its
// first line break.
const std::string STYLED_BANNER = "\x1b[1;36mCapsleuth v1.21\x1b[0m\n" + BANNER.substr(BANNER.find('\n') + 1);
const std::string STYLED_MAX_BANNER =
    "\x1b[1;36mCapsleuth v1.21\x1b[0m\n" + MAX_BANNER.substr(MAX_BANNER.find('\n') + 1);

TEST(DriverStyled, FullRunInColour) {
  Doubles d;
  d.verify_result = stats_of(FraudLevel::SevereFraud);
  // The line breaks stand outside the colour codes, so a colour is closed before its line ends.
  // Headings are bold cyan, success is green and fraud is bold red. The markers of the doubles
  // stay plain.
  const Outcome o = run_on_terminal({"t.dat", "1G"}, d, {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: USB fraud detected [InvalidData]\n");
  EXPECT_EQ(
      o.out,
      STYLED_BANNER + PRESS + "\x1b[1;36mStarting write test phase...\x1b[0m\n" + STYLED_RULE +
          "<write>\n\n\x1b[32mWrite phase completed\x1b[0m\n" +
          "\n\x1b[1;36mStarting verification and fraud analysis...\x1b[0m\n" + STYLED_RULE +
          "<verify>\n<report>\n\n\x1b[1;31mWARNING: Fraudulent storage device detected!\x1b[0m\n" +
          "<cleanup>\n\n\x1b[1;31mTest completed: FRAUD DETECTED - the drive is not authentic\x1b[0m\n");
  EXPECT_TRUE(d.write_call.style.styled);
  EXPECT_EQ(d.styled_flags, (std::vector<bool>{true, true}));
}

TEST(DriverStyled, VerifyOnlyVerdictsInColour) {
  Doubles fraud;
  fraud.verify_result = stats_of(FraudLevel::TotalFraud);
  // CLICOLOR=1 gives the same colours on a terminal as leaving it unset, which the second run
  // does.
  const Outcome f = run_on_terminal({"t.dat", "-v"}, fraud, {{"CLICOLOR", "1"}});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out,
            STYLED_BANNER + PRESS +
                "<verify>\n<report>\n\n\x1b[1;31mVerification completed: FRAUD DETECTED - the drive is not "
                "authentic\x1b[0m\n");
  Doubles genuine;
  const Outcome g = run_on_terminal({"t.dat", "-v"}, genuine, {});
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, STYLED_BANNER + PRESS +
                       "<verify>\n<report>\n\n\x1b[32mVerification completed successfully\x1b[0m\n");
}

TEST(DriverStyled, NoColourOnATerminal) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<const char*, const char*>> env;
    bool styled;
  };
  // Styled and coloured are separate things. --no-color and -a turn the styled forms off
  // altogether, the first even against CLICOLOR_FORCE=1. NO_COLOR and CLICOLOR=0 take away the
  // escape codes alone, so the phases are still handed a styled console.
  for (const Case& c : std::vector<Case>{{{"t.dat", "-s", "--no-color"}, {{"CLICOLOR_FORCE", "1"}}, false},
                                         {{"t.dat", "-s", "-a"}, {}, false},
                                         {{"t.dat", "-s"}, {{"NO_COLOR", "1"}}, true},
                                         {{"t.dat", "-s"}, {{"CLICOLOR", "0"}}, true}}) {
    Doubles d;
    const Outcome o = run_on_terminal(c.words, d, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find(ESC), std::string::npos) << o.out;
    // None of the rows has a size, hence the banner for a run that fills the drive.
    EXPECT_EQ(o.out, MAX_BANNER + PRESS + WRITE_HEAD + "<write>\n" + WRITE_DONE + "<cleanup>\n" + DONE);
    EXPECT_EQ(d.write_call.style.styled, c.styled);
  }
}

}  // namespace
}  // namespace capsleuth
