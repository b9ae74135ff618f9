/*
 * Checks the text that print_report() writes to stdout, from whole reports down to single lines.
 * Tests build a record with pass(), which runs the real classifier, override fields to reach
 * states that plain counts don't give, and search or compare the string that report() returns.
 * Expected sizes follow from blocks of 65,536 bytes, with GB decimal and MiB binary. Colour
 * escapes depend on a global switch besides the style, so tests that turn it on turn it off again
 * before their checks.
 */
#include "ui/report.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fraud.h"
#include "support/process.h"

namespace capsleuth {
namespace {

using testing::capture;
using testing::count_of;

// The record of a finished pass, classified as the verifier does.
VerifyStats pass(std::uint64_t total, std::uint64_t unique, std::optional<std::uint64_t> first_duplicate_at,
                 const WrittenNumbers& numbers = {}) {
  // Level, type and survival come from the real classifier, so moving one of its thresholds can
  // break the expected texts here. It sees only these four inputs: refused or unwritten blocks and
  // the claimed size are set by tests afterwards and leave the level as it was, which is why some
  // tests also set the level by hand.
  const Verdict verdict = classify_fraud(numbers, total, unique, first_duplicate_at);
  // The values are positional and must keep the member order of VerifyStats; two swapped counts
  // would still compile. The subtraction is unsigned, so unique must not exceed total, or the
  // duplicate count wraps to a huge number.
  return VerifyStats{first_duplicate_at,
                     verdict.estimated_real_capacity,
                     total,
                     unique,
                     total - unique,
                     verdict.survival_rate,
                     verdict.fraud_level,
                     verdict.fraud_type,
                     false,
                     {},
                     std::nullopt,
                     std::nullopt};
}

// A drive that wraps at 32 GB: 1,000,000 blocks make 65.54 GB written, and 488,281 unique ones
// make 31,999,983,616 bytes, shown as 32.00 GB. Blocks count from 0, so the first duplicate,
// 488,281, comes right after the unique ones. Survival is 48.8281%, just below the 50% that still
// grades as moderate.
VerifyStats wrapping() { return pass(1'000'000, 488'281, 488'281); }

// The style is taken by value so that a call can pass a braced list, even an empty one for the
// default style.
std::string report(const VerifyStats& stats, OutputStyle style) {
  return capture([&] { print_report(stats, style); }).out;
}

// n counts units, not bytes: "─" takes three bytes in UTF-8, so 70 of them are 210 bytes but still
// 70 characters wide.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The complete unstyled report for wrapping(), with the rule as the only varying part. It is
// compared for equality, so an extra, missing or moved line fails here even where the substring
// checks of other tests would still pass. It has no estimate lines, because wrapping() hands the
// classifier no written numbers.
std::string golden(const std::string& sep) {
  return "\n" + sep + "\n" + "  FRAUD ANALYSIS REPORT\n" + sep +
         "\n"
         "\n"
         "STATISTICS:\n"
         "   -> Blocks written: 1.00M\n"
         "   -> Unique blocks found: 488.3K\n"
         "   -> Duplicate blocks: 511.7K\n"
         "   -> Survival rate: 48.8281%\n"
         "\n"
         "CAPACITIES:\n"
         "   -> Total written: 65.54 GB\n"
         "   -> Unique capacity: 32.00 GB\n"
         "\n"
         "FRAUD LEVEL:\n"
         "   [FIRE] SEVERE FRAUD - Fake capacity detected\n"
         "   [!!] Only 48.8% of blocks survived!\n"
         "\n"
         "FRAUD TYPE DETECTION:\n"
         "   [TYPE] COMMON 32GB FRAUD\n"
         "   -> Typical pattern: 32GB real capacity sold as larger size\n"
         "   [LOOP] Loop detected at: 32.00 GB\n"
         "\n"
         "RECOMMENDATIONS:\n"
         "   [STOP] STOP USING IMMEDIATELY!\n"
         "   [TRASH] Format and dispose of the device.\n"
         "   [POLICE] Report the seller if recently purchased.\n"
         "   [SKULL] Data loss is guaranteed with this device.\n"
         "\n" +
         sep + "\n";
}

TEST(Report, GoldenAsciiOnly) {
  EXPECT_EQ(report(wrapping(), {.styled = false, .ascii_only = true}), golden(repeat("=", 70)));
}

// With styling off, the tags stay in their ASCII form even though ascii_only is off; the rule
// alone changes to box characters.
TEST(Report, GoldenPlainWithBoxRule) {
  EXPECT_EQ(report(wrapping(), {.styled = false, .ascii_only = false}), golden(repeat("─", 70)));
}

// Escapes need two things at once: the styled form, which also picks the emoji, and the colour
// switch.
TEST(Report, StyledEscapes) {
  set_colors_enabled(true);
  const std::string text = report(wrapping(), {.styled = true, .ascii_only = false});
  // The switch outlives the test, so it goes back off as soon as the text is captured; the next
  // test relies on finding colours off.
  set_colors_enabled(false);
  const std::string sep = repeat("─", 70);
  // The elements are wrapped in std::string because a braced list in a range-for must have a
  // single element type, and the first one is already a string.
  for (const std::string& line : {
           "\n\x1b[36m" + sep + "\x1b[0m\n\x1b[1;37m  FRAUD ANALYSIS REPORT\x1b[0m\n\x1b[36m" + sep +
               "\x1b[0m\n",
           std::string("\n\x1b[1mSTATISTICS:\x1b[0m 📊\n"),
           std::string("   \x1b[32m→\x1b[0m Blocks written: 1.00M\n"),
           std::string("   \x1b[33m→\x1b[0m Duplicate blocks: 511.7K\n"),
           std::string("   \x1b[36m→\x1b[0m Survival rate: 48.8281%\n"),
           std::string("   \x1b[1;31m🔥\x1b[0m \x1b[1;31mSEVERE FRAUD - Fake capacity detected\x1b[0m\n"),
           std::string("   \x1b[31m‼️\x1b[0m Only 48.8% of blocks survived!\n"),
           std::string("   \x1b[35m🎯\x1b[0m \x1b[1;35mCOMMON 32GB FRAUD\x1b[0m\n"),
           std::string("   \x1b[36m↻\x1b[0m Loop detected at: 32.00 GB\n"),
           std::string("   \x1b[1;31m🛑\x1b[0m STOP USING IMMEDIATELY!\n"),
           std::string("\n\x1b[1mRECOMMENDATIONS:\x1b[0m 💡\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A substring search would also find this rule in the middle of the text; ends_with proves that
  // nothing is printed after it.
  EXPECT_TRUE(text.ends_with("\n\x1b[36m" + sep + "\x1b[0m\n"));
}

TEST(Report, StyledWithoutColoursKeepsEmoji) {
  const std::string text = report(pass(100, 100, std::nullopt), {.styled = true, .ascii_only = false});
  EXPECT_NE(text.find("   ✓ GENUINE - Storage device appears authentic\n"), std::string::npos);
  EXPECT_NE(text.find("   👍 Storage device appears authentic and functional.\n"), std::string::npos);
  // No escape byte may appear at all, not even a lone reset, when colours are off.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// What happened to the data, for verifiable files only: each class that
// occurred, in blocks and MiB, and where the damage starts.
TEST(Report, DataIntegritySection) {
  // The classes add up to the 1,000 blocks of the pass: 600 intact, 100 copies, 50 corrupted, 0
  // blank, 150 foreign and 100 unreadable. The 20 slightly changed blocks are part of the 50
  // corrupted, and the 32 refused ones come on top because they were not written.
  VerifyStats stats = pass(1'000, 600, 700);
  stats.verifiable = true;
  stats.integrity = {.intact = 600,
                     .copies = 100,
                     .corrupted = 50,
                     .slightly_changed = 20,
                     .blank = 0,
                     .foreign = 150,
                     .unreadable = 100,
                     .refused = 32,
                     .first_damaged_at = 16'384};
  const std::string ascii = report(stats, {});
  // Corrupted prints 30, which is 50 less the 20 slightly changed, so no block is listed twice. A
  // block is 1/16 MiB: 600 give 37.5 MiB, and 100 give exactly 6.25, which formatting rounds to
  // the even digit, 6.2. Block 16,384 starts at 1,073,741,824 bytes, hence 1.07 GB. The
  // neighbouring lines in the string pin the section between the capacities and the level.
  EXPECT_NE(ascii.find("   -> Unique capacity: 0.04 GB\n"
                       "\nDATA INTEGRITY:\n"
                       "   -> Intact: 600 blocks (37.5 MiB)\n"
                       "   [!] Copies of other blocks: 100 blocks (6.2 MiB)\n"
                       "   [!] Corrupted: 30 blocks (1.9 MiB)\n"
                       "   [!] Slightly changed (fewer than 8 bits): 20 blocks (1.2 MiB)\n"
                       "   [!] Foreign (not written by this run): 150 blocks (9.4 MiB)\n"
                       "   [!] Unreadable: 100 blocks (6.2 MiB)\n"
                       "   [!] Not written, refused by the drive: 32 blocks (2.0 MiB)\n"
                       "   -> First damaged block at: 1.07 GB\n"
                       "\nFRAUD LEVEL:\n"),
            std::string::npos)
      << ascii;
  // A class with a count of zero gets no line; blank is the one left at 0 above.
  EXPECT_EQ(ascii.find("Blank"), std::string::npos);

  set_colors_enabled(true);
  const std::string styled = report(stats, {.styled = true});
  set_colors_enabled(false);
  // These elements are plain literals, so the loop variable is a new string made from each, not a
  // reference into the list.
  for (const std::string line :
       {"\n\x1b[1mDATA INTEGRITY:\x1b[0m 🔬\n", "   \x1b[32m✓\x1b[0m Intact: 600 blocks (37.5 MiB)\n",
        "   \x1b[31m↻\x1b[0m Copies of other blocks: 100 blocks (6.2 MiB)\n",
        "   \x1b[33m≈\x1b[0m Slightly changed (fewer than 8 bits): 20 blocks (1.2 MiB)\n"})
    EXPECT_NE(styled.find(line), std::string::npos) << line;

  // The counts are still filled in, so the flag alone must remove the section.
  stats.verifiable = false;  // old-format files: header-only, as ever
  EXPECT_EQ(report(stats, {}).find("DATA INTEGRITY"), std::string::npos);
}

TEST(Report, LostWritesNamesTheRealCapacity) {
  VerifyStats stats = pass(1'000, 600, std::nullopt);
  // Type and estimate are set by hand, since the counts passed in carry no sign of lost writes.
  // 600 blocks are 39,321,600 bytes, shown as 0.04 GB.
  stats.fraud_type = FraudType::LostWrites;
  stats.estimated_real_capacity = 600 * 65536;
  const std::string ascii = report(stats, {});
  EXPECT_NE(ascii.find("   [TYPE] LOST WRITES PATTERN\n"
                       "   -> Data written past the real capacity vanished\n"
                       "   -> Real capacity: 0.04 GB\n"),
            std::string::npos)
      << ascii;
}

// The claim is the drive's own size, not what was written: a 4.29 GB drive
// that holds 0.54 GB is 8 times smaller, whatever share of it a run filled.
TEST(Report, TheClaimIsTheDrivesOwnSize) {
  // The claimed 4,294,967,296 bytes are 8 times the 536,870,912 kept, so the loss is 1 - 1/8 =
  // 87.5%. Measured against the 1.07 GB written it would come out as 50%, which is what this test
  // rules out.
  VerifyStats lost = pass(16'384, 8'192, std::nullopt);  // 1.07 GB written, 0.54 GB kept
  lost.estimated_real_capacity = 8'192 * 65536;
  lost.claimed_bytes = 4'294'967'296;
  const std::string capacities = report(lost, {});
  EXPECT_NE(capacities.find("   -> Advertised vs Real: 4.3 GB vs 0.5 GB\n   -> Fraud percentage: 87.5%\n"),
            std::string::npos)
      << capacities;
  VerifyStats moderate = pass(1'000, 700, std::nullopt);
  // Four times the 700 surviving blocks, so the factor must be 4.0. Without the claim it would be
  // 1,000 / 700, printed as 1.4x.
  moderate.claimed_bytes = 4 * 700 * 65536;
  EXPECT_NE(report(moderate, {}).find("Capacity may be 4.0x less than advertised"), std::string::npos);
}

// A run that wrote less than the drive should hold (--quick after a proven
// loss, a drive that refused data) grades what it should hold, and says so:
// one survival rate in the whole report.
TEST(Report, SurvivalLineGradesWhatTheDriveShouldHold) {
  VerifyStats quick = pass(1'000, 667, std::nullopt);
  // The drive should hold 1,000 + 2,335 = 3,335 blocks, and 667 of them are exactly 20%. The level
  // is set by hand because the classifier was given only the 1,000 written blocks, of which 66.7%
  // survived.
  quick.integrity.unwritten = 2'335;
  quick.fraud_level = FraudLevel::SevereFraud;
  const std::string text = report(quick, {});
  EXPECT_NE(text.find("   -> Survival rate: 20.0000%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   [!!] Only 20.0% of the blocks it should hold survived!\n"), std::string::npos)
      << text;
  // The share of the written blocks must not appear anywhere, or the report would show two
  // survival rates that contradict each other.
  EXPECT_EQ(text.find("66.7"), std::string::npos) << text;

  VerifyStats refused = pass(1'000, 1'000, std::nullopt);
  // Refused blocks enlarge the base just as unwritten ones do: 1,000 / (1,000 + 1,000) is 50%,
  // although each written block survived.
  refused.integrity.refused = 1'000;
  refused.fraud_level = FraudLevel::ModerateFraud;
  const std::string moderate = report(refused, {});
  EXPECT_NE(moderate.find("   -> Survival rate: 50.0000%\n"), std::string::npos) << moderate;
  EXPECT_NE(moderate.find("   ! Survival rate 50.0% - "), std::string::npos) << moderate;
  // Catches a line that still grades against the written blocks alone, which would print 100.0%.
  EXPECT_EQ(moderate.find("100.0"), std::string::npos) << moderate;
}

// Space that other programs took while the run wrote shortened the test: the
// verdict says so, and covers only what was tested.
TEST(Report, TestShortenedByOtherWriters) {
  VerifyStats stats = pass(2'000, 2'000, std::nullopt);
  // 2,000 blocks are 131,072,000 bytes, or 0.13 GB tested. Taken from 268,435,456 that leaves
  // 137,363,456, or 0.14 GB untested. The space taken by others only adds the second warning and
  // does not enter this subtraction.
  stats.untested_of = 268'435'456;
  stats.taken_by_others = 120'000'000;
  const std::string text = report(stats, {});
  EXPECT_NE(
      text.find("   [OK] GENUINE - Storage device appears authentic\n"
                "   [OK] All blocks are unique, no duplication detected.\n"
                "   [!] GENUINE for the 0.13 GB tested (0.14 GB of the drive's 0.27 GB not tested)\n"
                "   [!] The test was shortened: other programs took 0.12 GB of this drive's space while it "
                "ran\n"),
      std::string::npos)
      << text;
}

// A capacity fraud found on a disk of its own names the next steps, with the
// disk and the mount point as a shell reads them; failing flash, and a file
// system on no disk of its own, keep the advice they had.
TEST(Report, NextStepsNameTheDisk) {
  VerifyStats severe = wrapping();
  severe.disk = "/dev/sdb";
  // The blank in the path makes quoting matter: unquoted, a shell would pass umount two arguments.
  severe.mount_point = "/media/user/USB STICK";
  const std::string ascii = report(severe, {});
  // The two steps take the place of the dispose line, between the stop and the police lines. The
  // unmount comes first in the command, before the disk itself is tested.
  EXPECT_NE(
      ascii.find("RECOMMENDATIONS:\n"
                 "   [STOP] STOP USING IMMEDIATELY!\n"
                 "   [?] The exact real capacity, in minutes: umount '/media/user/USB STICK', then sudo "
                 "capsleuth /dev/sdb\n"
                 "   [DRIVE] To use what is real: sudo capsleuth --fix /dev/sdb (it erases the drive)\n"
                 "   [POLICE] Report the seller if recently purchased.\n"),
      std::string::npos)
      << ascii;
  EXPECT_EQ(ascii.find("Format and dispose"), std::string::npos) << ascii;

  VerifyStats moderate = pass(100, 70, 70);
  moderate.disk = "/dev/mmcblk0";
  // Holds the two awkward cases for quoting: a single quote, which would end the quoted text
  // early, and a raw escape byte, which would recolour the terminal if printed as it is.
  moderate.mount_point = "/mnt/it's\x1b[31m";
  set_colors_enabled(true);
  const std::string styled = report(moderate, {.styled = true});
  set_colors_enabled(false);
  // The quote is written as '\'' : close the quoted text, add an escaped quote, open it again. The
  // escape byte is shown as the four visible characters \x1b, so the only real escapes in the line
  // are the report's own.
  EXPECT_NE(
      styled.find("   \x1b[31m→\x1b[0m Return the product if possible.\n"
                  "   \x1b[36m🔍\x1b[0m The exact real capacity, in minutes: umount '/mnt/it'\\''s\\x1b[31m', "
                  "then sudo capsleuth /dev/mmcblk0\n"
                  "   \x1b[36m💾\x1b[0m To use what is real: sudo capsleuth --fix /dev/mmcblk0 (it erases the "
                  "drive)\n"),
      std::string::npos)
      << styled;
  // With a disk named, the moderate level drops its advice to keep the device for temporary
  // storage.
  EXPECT_EQ(styled.find("temporary storage"), std::string::npos) << styled;

  VerifyStats failing = pass(100, 70, std::nullopt);
  // 70% would grade as moderate; severe is forced because the dispose line checked below belongs
  // to that level.
  failing.fraud_level = FraudLevel::SevereFraud;
  // A disk is named here too, so this flag alone must hold back the commands. The other record is
  // the reverse: a mount point without a disk.
  failing.damaged_in_place = true;
  failing.disk = "/dev/sdb";
  VerifyStats no_disk = wrapping();
  no_disk.mount_point = "/mnt/ram";
  for (const VerifyStats& stats : {failing, no_disk}) {
    const std::string text = report(stats, {});
    EXPECT_NE(text.find("   [TRASH] Format and dispose of the device.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("sudo capsleuth"), std::string::npos) << text;
  }
}

// One row of a table test: a record, texts its report must contain and texts it must not. A text
// may span several lines, which also fixes their order and that nothing stands between them.
struct Case {
  const char* name;
  VerifyStats stats;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(Report, Cases) {
  WrittenNumbers truncating;
  // The bound is inclusive, so this adds 488,281 numbers, the same as the unique count of the row
  // that uses them. With these counts and no numbers the golden report has no estimate; the
  // numbers are what bring out the estimate lines.
  for (std::uint64_t n = 0; n <= 488'280; ++n) add_ascending(truncating, n);
  VerifyStats negative = pass(10, 5, 5);
  // 1,000,000 bytes against 10 blocks, or 655,360 bytes, gives 1 - 1.526 = -52.6%. The percentage
  // must therefore be computed in signed or floating arithmetic, and it is printed without
  // clamping to zero.
  negative.estimated_real_capacity = 1'000'000;  // more than 10 blocks hold

  // Several rows sit on an edge. 99.9% is still genuine, yet gets a type section because a
  // duplicate was found, at 999 * 65,536 bytes = 0.07 GB. 50% is still moderate, with 100 / 50 =
  // 2.0x. Counts switch to K at 1,000. An empty pass must print 0.0000% rather than the result of
  // 0 / 0, and grades as total fraud. The 64 GB row wraps at 976,562 blocks and must not get the
  // loop position line that the 32 GB type prints.
  const std::vector<Case> cases = {
      {"genuine",
       pass(1'000'000, 1'000'000, std::nullopt),
       {"   -> Survival rate: 100.0000%\n", "   -> Unique capacity: 65.54 GB\n\nFRAUD LEVEL:\n",
        "   [OK] GENUINE - Storage device appears authentic\n"
        "   [OK] All blocks are unique, no duplication detected.\n\nRECOMMENDATIONS:\n"
        "   [+] Storage device appears authentic and functional.\n"
        "   [OK] Device can be trusted for data storage.\n\n"},
       {"FRAUD TYPE", "Estimated"}},
      {"exactly 99.9",
       pass(1000, 999, 999),
       {"   -> Survival rate: 99.9000%\n", "   [OK] GENUINE",
        "\nFRAUD TYPE DETECTION:\n   [TYPE] CUSTOM LOOP PATTERN\n"
        "   -> Custom loop size: 0.07 GB\n\nRECOMMENDATIONS:\n"},
       {}},
      {"truncating",
       pass(1'000'000, 488'281, 488'281, truncating),
       {"   -> Estimated real capacity: 32.00 GB\n   -> Advertised vs Real: 65.5 GB vs 32.0 GB\n"
        "   -> Fraud percentage: 51.2%\n"},
       {}},
      {"moderate 70",
       pass(100, 70, 70),
       {"   [ALERT] MODERATE FRAUD - Capacity likely exaggerated\n"
        "   ! Survival rate 70.0% - Capacity may be 1.4x less than advertised\n",
        "   [NO] DO NOT USE for important data!\n   -> Return the product if possible.\n"
        "   [DRIVE] Format and use only for non-critical temporary storage.\n"},
       {}},
      {"moderate 50",
       pass(100, 50, 50),
       {"   ! Survival rate 50.0% - Capacity may be 2.0x less than advertised\n"},
       {}},
      {"suspicious",
       pass(100, 96, 96),
       {"   [!] SUSPICIOUS - Minor issues detected\n"
        "   [?] Some duplications found, could be cache issues or minor defects.\n",
        "   [E] Monitor the device, perform additional tests.\n"
        "   [T] Run extended diagnostics with tools like badblocks.\n"
        "   [!] Do not store critical data without further testing.\n"},
       {}},
      {"negative percentage", negative, {"   -> Fraud percentage: -52.6%\n"}, {}},
      {"counts 999", pass(999, 999, std::nullopt), {"Blocks written: 999\n", "Duplicate blocks: 0\n"}, {}},
      {"counts 1000",
       pass(1000, 1000, std::nullopt),
       {"Blocks written: 1.0K\n", "Unique blocks found: 1.0K\n"},
       {}},
      {"nothing read",
       pass(0, 0, std::nullopt),
       {"   -> Blocks written: 0\n   -> Unique blocks found: 0\n   -> Duplicate blocks: 0\n"
        "   -> Survival rate: 0.0000%\n\nCAPACITIES:\n   -> Total written: 0.00 GB\n"
        "   -> Unique capacity: 0.00 GB\n\nFRAUD LEVEL:\n",
        "   [SKULL] TOTAL FRAUD - Completely fake USB drive!\n"
        "   [LOOP] Almost no unique blocks - Complete looping detected!\n",
        "   [TYPE] RANDOM ERRORS PATTERN\n"
        "   -> Duplications appear random, may indicate bad controller or defective media\n",
        "   [STOP] STOP USING IMMEDIATELY!\n"},
       {}},
      {"64GB has no position line",
       pass(2'000'000, 976'562, 976'562),
       {"   [TYPE] COMMON 64GB FRAUD\n   -> Typical pattern: 64GB real capacity\n\nRECOMMENDATIONS:\n"},
       {"Loop detected"}},
      {"128GB",
       pass(4'000'000, 1'953'125, 1'953'125),
       {"   [TYPE] COMMON 128GB FRAUD\n   -> Typical pattern: 128GB real capacity\n\nRECOMMENDATIONS:\n"},
       {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since every row fails on the same source lines.
    SCOPED_TRACE(c.name);
    const std::string text = report(c.stats, {.styled = false, .ascii_only = true});
    for (const std::string& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n--- in:\n" << text;
    for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s;
  }
}

// Repeats the levels and types with colours on, where the mark and the title each carry their own
// look and reset.
TEST(Report, StyledLinesOfEveryLevelAndType) {
  WrittenNumbers truncating;
  for (std::uint64_t n = 0; n <= 488'280; ++n) add_ascending(truncating, n);
  // 60% survival with no duplicate position leads the classifier to the unknown pattern, with
  // nothing overridden.
  VerifyStats unknown = pass(100, 60, std::nullopt);
  // The looks differ between rows on purpose of the expected texts: genuine and total titles are
  // bold, suspicious and moderate ones are not. Among the types, the 64 GB and 128 GB titles are
  // plain magenta, while the 32 GB title checked in StyledEscapes is bold. A change to one shared
  // look would therefore show up in several rows.
  const std::vector<Case> cases = {
      {"genuine",
       pass(100, 100, std::nullopt),
       {"   \x1b[32m✓\x1b[0m \x1b[1;32mGENUINE - Storage device appears authentic\x1b[0m\n"
        "   \x1b[32m✓\x1b[0m All blocks are unique, no duplication detected.\n",
        "\n\x1b[1mRECOMMENDATIONS:\x1b[0m 💡\n"
        "   \x1b[32m👍\x1b[0m Storage device appears authentic and functional.\n"
        "   \x1b[32m✓\x1b[0m Device can be trusted for data storage.\n"},
       {}},
      {"suspicious",
       pass(100, 96, 96),
       {"\n\x1b[1mFRAUD LEVEL:\x1b[0m ⚠️\n"
        "   \x1b[33m⚠️\x1b[0m \x1b[33mSUSPICIOUS - Minor issues detected\x1b[0m\n"
        "   \x1b[33m❓\x1b[0m Some duplications found, could be cache issues or minor defects.\n",
        "   \x1b[33m👀\x1b[0m Monitor the device, perform additional tests.\n"
        "   \x1b[33m🔧\x1b[0m Run extended diagnostics with tools like badblocks.\n"
        "   \x1b[33m⚠️\x1b[0m Do not store critical data without further testing.\n",
        "\n\x1b[1mFRAUD TYPE DETECTION:\x1b[0m 🔍\n"
        "   \x1b[35m🎯\x1b[0m \x1b[35mCUSTOM LOOP PATTERN\x1b[0m\n"
        "   \x1b[35m→\x1b[0m Custom loop size: 0.01 GB\n"},
       {}},
      {"moderate",
       pass(100, 70, 70),
       {"   \x1b[31m🚨\x1b[0m \x1b[31mMODERATE FRAUD - Capacity likely exaggerated\x1b[0m\n"
        "   \x1b[31m!\x1b[0m Survival rate 70.0% - Capacity may be 1.4x less than advertised\n",
        "   \x1b[31m🚫\x1b[0m DO NOT USE for important data!\n"
        "   \x1b[31m→\x1b[0m Return the product if possible.\n"
        "   \x1b[31m💾\x1b[0m Format and use only for non-critical temporary storage.\n"},
       {}},
      {"total, random errors",
       pass(0, 0, std::nullopt),
       {"   \x1b[1;31m💀\x1b[0m \x1b[1;31mTOTAL FRAUD - Completely fake USB drive!\x1b[0m\n"
        "   \x1b[31m↻\x1b[0m Almost no unique blocks - Complete looping detected!\n",
        "   \x1b[33m🌀\x1b[0m \x1b[33mRANDOM ERRORS PATTERN\x1b[0m\n"
        "   \x1b[33m→\x1b[0m Duplications appear random, may indicate bad controller or defective media\n",
        "   \x1b[1;31m🛑\x1b[0m STOP USING IMMEDIATELY!\n"
        "   \x1b[31m🗑️\x1b[0m Format and dispose of the device.\n"
        "   \x1b[31m👮\x1b[0m Report the seller if recently purchased.\n"
        "   \x1b[31m💀\x1b[0m Data loss is guaranteed with this device.\n"},
       {}},
      {"truncating",
       pass(1'000'000, 488'281, 488'281, truncating),
       {"\n\x1b[1mCAPACITIES:\x1b[0m 💾\n"
        "   \x1b[34m→\x1b[0m Total written: 65.54 GB\n"
        "   \x1b[34m→\x1b[0m Unique capacity: 32.00 GB\n"
        "   \x1b[35m→\x1b[0m Estimated real capacity: 32.00 GB\n"
        "   \x1b[35m→\x1b[0m Advertised vs Real: 65.5 GB vs 32.0 GB\n"
        "   \x1b[31m→\x1b[0m Fraud percentage: 51.2%\n",
        "   \x1b[32m→\x1b[0m Unique blocks found: 488.3K\n"},
       {}},
      {"64GB",
       pass(2'000'000, 976'562, 976'562),
       {"   \x1b[35m🎯\x1b[0m \x1b[35mCOMMON 64GB FRAUD\x1b[0m\n"
        "   \x1b[35m→\x1b[0m Typical pattern: 64GB real capacity\n"},
       {}},
      {"128GB",
       pass(4'000'000, 1'953'125, 1'953'125),
       {"   \x1b[35m🎯\x1b[0m \x1b[35mCOMMON 128GB FRAUD\x1b[0m\n"
        "   \x1b[35m→\x1b[0m Typical pattern: 128GB real capacity\n"},
       {}},
      {"unknown",
       unknown,
       {"   \x1b[33m❓\x1b[0m \x1b[33mUNKNOWN PATTERN\x1b[0m\n"
        "   \x1b[33m→\x1b[0m Unusual duplication pattern detected\n"},
       {}},
      {"32GB",
       pass(1'000'000, 488'281, 488'281),
       {"   \x1b[35m→\x1b[0m Typical pattern: 32GB real capacity sold as larger size\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switched on and off around each report, so no expectation runs with colours on. The absent
    // lists are empty in this table and are not looked at.
    set_colors_enabled(true);
    const std::string text = report(c.stats, {.styled = true, .ascii_only = false});
    set_colors_enabled(false);
    for (const std::string& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n--- in:\n" << text;
  }
}

TEST(Report, PositionLinesNeedAFirstDuplicate) {
  // Types that name the loop position leave that line out without one.
  for (FraudType type : {FraudType::Common32GB, FraudType::CustomLoop}) {
    // Without a position the classifier would not give these types here, so they are forced to
    // reach the branch where the optional is empty.
    VerifyStats stats = pass(100, 60, std::nullopt);
    stats.fraud_type = type;
    const std::string text = report(stats, {.styled = false, .ascii_only = true});
    // The position line ends in " GB" and would be the last one before the recommendations, so
    // this text appears only if that line was printed. It covers both wordings, the detected loop
    // and the custom loop size.
    EXPECT_EQ(text.find(" GB\n\nRECOMMENDATIONS"), std::string::npos) << text;
    // Guards the check above: it would also pass if the whole section were gone.
    EXPECT_NE(text.find("FRAUD TYPE DETECTION"), std::string::npos);
  }
}

TEST(Report, UnknownPatternWithoutDuplicate) {
  VerifyStats stats = pass(100, 60, std::nullopt);
  // Stops the test if the classifier stops giving this type, since the text checks after it would
  // then fail for a misleading reason.
  ASSERT_EQ(stats.fraud_type, FraudType::UnknownPattern);
  const std::string text = report(stats, {.styled = false, .ascii_only = true});
  EXPECT_NE(text.find("   [?] UNKNOWN PATTERN\n   -> Unusual duplication pattern detected\n"),
            std::string::npos);
  // The heading must come once, not once for the level and again for the type.
  EXPECT_EQ(count_of(text, "FRAUD TYPE DETECTION"), 1u);
}

// A clean verdict on part of the drive says which part.
TEST(Report, GenuineSaysHowMuchWasTested) {
  VerifyStats part = pass(16'384, 16'384, std::nullopt);  // 1.07 GB
  // 16,000,000,000 less the 1,073,741,824 bytes tested leaves 14,926,258,176, shown as 14.93 GB.
  part.untested_of = 16'000'000'000;
  const std::string text = report(part, {.styled = false, .ascii_only = true});
  EXPECT_NE(
      text.find("   [OK] All blocks are unique, no duplication detected.\n"
                "   [!] GENUINE for the 1.07 GB tested (14.93 GB of the drive's 16.00 GB not tested)\n"),
      std::string::npos)
      << text;
  // The same counts without a drive size give no note, so the note depends on that field and not
  // on how little was written.
  EXPECT_EQ(
      report(pass(16'384, 16'384, std::nullopt), {.styled = false, .ascii_only = true}).find("not tested"),
      std::string::npos)
      << "the whole drive tested";
}

}  // namespace
}  // namespace capsleuth
