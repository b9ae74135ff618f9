#include "app/size.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace capsleuth {
namespace {

struct SizeCase {
  const char* text;
  std::optional<std::uint64_t> bytes;
};

class ParseSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSize, GivesBytesOrInvalid) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(parse_size(c.text), c.bytes) << "size text: \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSize,
    ::testing::Values(
        // MAX in any case selects MAX mode; a zero size is one byte, too small, never MAX.
        SizeCase{"MAX", 0}, SizeCase{"max", 0}, SizeCase{"Max", 0}, SizeCase{"mAx", 0}, SizeCase{"0", 1},
        SizeCase{"0G", 1}, SizeCase{"0.0", 1}, SizeCase{"0K", 1},
        // Units are binary multiples, with or without "b" or "ib", in any case.
        SizeCase{"4G", 4294967296ULL}, SizeCase{"2M", 2097152ULL}, SizeCase{"1T", 1099511627776ULL},
        SizeCase{"10GB", 10737418240ULL}, SizeCase{"512k", 524288ULL}, SizeCase{"512KB", 524288ULL},
        SizeCase{"3mb", 3145728ULL}, SizeCase{"2tb", 2199023255552ULL}, SizeCase{"100", 100},
        SizeCase{"4GiB", 4294967296ULL}, SizeCase{"100MiB", 104857600ULL}, SizeCase{"1tib", 1099511627776ULL},
        SizeCase{"4 G", 4294967296ULL}, SizeCase{"4\tkb", 4096}, SizeCase{"007k", 7168},
        SizeCase{"1\xE2\x84\xAA", 1024},  // Kelvin sign lower-cases to k
        // Fractions, rounded down to whole bytes.
        SizeCase{"1.5G", 1610612736ULL}, SizeCase{".5G", 536870912ULL}, SizeCase{"2.M", 2097152ULL},
        SizeCase{"0.1K", 102}, SizeCase{"1.5", 1}, SizeCase{"0.4", 1},  // above zero: never MAX
        SizeCase{"1.0000000000000000000000000001G", 1073741824ULL},
        // Largest number and largest products that fit.
        SizeCase{"18446744073709551615", UINT64_MAX},
        SizeCase{"000000000000000000000018446744073709551615", UINT64_MAX},
        SizeCase{"16777215T", 16777215ULL << 40}, SizeCase{"16777215.99999999T", 18446744073709540620ULL},
        // Invalid: no digit, signs, other letters, digits around the unit,
        // several points, blanks before the number, too large.
        SizeCase{"", std::nullopt}, SizeCase{"G", std::nullopt}, SizeCase{" MAX", std::nullopt},
        SizeCase{"MAX ", std::nullopt}, SizeCase{"kb", std::nullopt}, SizeCase{".", std::nullopt},
        SizeCase{"-5", std::nullopt}, SizeCase{"+5", std::nullopt}, SizeCase{"100X", std::nullopt},
        SizeCase{"1g0", std::nullopt}, SizeCase{"G5", std::nullopt}, SizeCase{"1.2.3", std::nullopt},
        SizeCase{" 4G", std::nullopt}, SizeCase{"4G ", std::nullopt}, SizeCase{"4gibb", std::nullopt},
        SizeCase{"1\xC3\xA9", std::nullopt}, SizeCase{"4kbit", std::nullopt},
        SizeCase{"18446744073709551616", std::nullopt}, SizeCase{"99999999999999999999", std::nullopt},
        SizeCase{"16777216T", std::nullopt}, SizeCase{"17179869184G", std::nullopt},
        SizeCase{"18446744073709551615k", std::nullopt}),
    [](const auto& info) {
      // The index keeps names unique; the text, letters and digits only, makes them readable.
      std::string name = std::to_string(info.index) + "_";
      for (const char c : std::string_view(info.param.text))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace capsleuth
