/*
 * Pins the naming rules with literal examples: where the number goes, how dots and trailing
 * slashes are treated, and that bytes pass through unchanged. The cases are plain tables or loops
 * over test_file_name, plus direct checks of the splitting helpers beneath it.
 */
#include "core/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace capsleuth {
namespace {

struct NameCase {
  std::string path;
  std::uint64_t index;
  std::string expected;
};

TEST(TestFileName, Examples) {
  const NameCase cases[] = {
      {"testfile.dat", 1, "testfile_1.dat"},
      {"testfile.dat", 2, "testfile_2.dat"},
      {"/mnt/usb/test.bin", 1, "/mnt/usb/test_1.bin"},
      {"/mnt/usb/probe", 1, "/mnt/usb/probe_1"},
      {"a.tar.gz", 1, "a.tar_1.gz"},
      {"a.tar.gz", 2, "a.tar_2.gz"},
      {".probe", 1, ".probe_1"},
      {"dir/.probe", 3, "dir/.probe_3"},
      {"data.", 1, "data_1"},
      {"../rel/x.dat", 1, "../rel/x_1.dat"},
      {"/mnt/usb/dir/", 1, "/mnt/usb/dir_1"},
      {"/mnt/usb/name.d//", 2, "/mnt/usb/name_2.d"},
      {"t.dat", 9, "t_9.dat"},
      {"t.dat", 10, "t_10.dat"},
      {"t.dat", 11, "t_11.dat"},
      {"t.dat", 18446744073709551615u, "t_18446744073709551615.dat"},
  };
  // The path and index are streamed out because the loop shares one assertion, which alone would
  // not say which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(test_file_name(c.path, c.index), c.expected) << c.path << " " << c.index;
}

// Names that differ only in bytes that are not UTF-8 must not meet in one name.
TEST(TestFileName, BytesThatAreNotUtf8StayAsTheyAre) {
  // A hex escape swallows every hex digit after it, so each one here is followed by a character
  // that is not one ("/", "n", "x").
  const std::string path = "/mnt/\xff\xfe/bad\xc3name.\xe9xt";
  EXPECT_EQ(test_file_name(path, 4), "/mnt/\xff\xfe/bad\xc3name_4.\xe9xt");
  EXPECT_NE(test_file_name("a\xff.dat", 1), test_file_name("a\xfe.dat", 1));
}

TEST(TestFileName, NeverTheGivenPathItself) {
  // "x_1" already looks numbered, yet index 1 gives "x_1_1"; "/mnt/" gives "/mnt_1".
  for (const std::string path : {"testfile.dat", "a.tar.gz", ".probe", "data.", "x_1", "x_1.dat", "/mnt/"}) {
    for (std::uint64_t i = 1; i <= 12; ++i) EXPECT_NE(test_file_name(path, i), path) << path << " " << i;
  }
}

TEST(SplitName, StemAndExtension) {
  EXPECT_EQ(split_name("a.tar.gz").stem, "a.tar");
  EXPECT_EQ(split_name("a.tar.gz").extension, "gz");
  EXPECT_EQ(split_name(".probe").extension, std::nullopt);
  // Present but empty, unlike the nullopt of a name without a usable dot.
  EXPECT_EQ(split_name("data.").extension, "");
  EXPECT_EQ(split_name("plain").extension, std::nullopt);
  EXPECT_EQ(final_component("/a/b.c//"), "b.c");
}

}  // namespace
}  // namespace capsleuth
