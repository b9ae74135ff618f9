#include "cli/size.h"

#include <gtest/gtest.h>

#include <optional>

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
        // MAX in any case, and zero sizes, select MAX mode.
        SizeCase{"MAX", 0}, SizeCase{"max", 0}, SizeCase{"Max", 0}, SizeCase{"mAx", 0}, SizeCase{"0", 0},
        SizeCase{"0G", 0},
        // Units are binary multiples, with or without the "b".
        SizeCase{"4G", 4294967296ULL}, SizeCase{"2M", 2097152ULL}, SizeCase{"1T", 1099511627776ULL},
        SizeCase{"10GB", 10737418240ULL}, SizeCase{"512k", 524288ULL}, SizeCase{"512KB", 524288ULL},
        SizeCase{"3mb", 3145728ULL}, SizeCase{"2tb", 2199023255552ULL}, SizeCase{"100", 100},
        // Digits and unit letters are gathered apart; anything else spoils the unit.
        SizeCase{"1.5G", 15}, SizeCase{"4GiB", 4}, SizeCase{"G5", 5368709120ULL},
        SizeCase{"1g0", 10737418240ULL}, SizeCase{"4 G", 4}, SizeCase{"-4G", 4},
        SizeCase{"1\xE2\x84\xAA", 1024},  // Kelvin sign lower-cases to k
        SizeCase{"1\xC3\xA9", 1}, SizeCase{"007k", 7168},
        // Largest number and largest products that fit.
        SizeCase{"18446744073709551615", UINT64_MAX},
        SizeCase{"000000000000000000000018446744073709551615", UINT64_MAX},
        SizeCase{"16777215T", 16777215ULL << 40},
        // Invalid: no digit, number above 2^64 - 1, product above it.
        SizeCase{"", std::nullopt}, SizeCase{"G", std::nullopt}, SizeCase{" MAX", std::nullopt},
        SizeCase{"MAX ", std::nullopt}, SizeCase{"kb", std::nullopt},
        SizeCase{"18446744073709551616", std::nullopt}, SizeCase{"99999999999999999999", std::nullopt},
        SizeCase{"16777216T", std::nullopt}, SizeCase{"17179869184G", std::nullopt},
        SizeCase{"18446744073709551615k", std::nullopt}));

}  // namespace
}  // namespace capsleuth
