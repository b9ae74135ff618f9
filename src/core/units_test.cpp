/*
 * Pins the size constants at compile time, and checks that byte counts, integer or floating-point,
 * convert to decimal GB and binary MiB.
 */
#include "core/units.h"

#include <gtest/gtest.h>

namespace capsleuth {
namespace {

static_assert(KIB == 1024);
static_assert(MIB == 1'048'576);
static_assert(GIB == 1'073'741'824);
static_assert(TIB == 1'099'511'627'776);
static_assert(GB == 1'000'000'000);

TEST(Units, BytesInGbAreDecimal) {
  EXPECT_EQ(bytes_to_gb(std::uint64_t{4'294'967'296}), 4.294967296);
  EXPECT_EQ(bytes_to_gb(2.5e9), 2.5);
  EXPECT_EQ(bytes_to_gb(0), 0.0);
}

TEST(Units, BytesInMibAreBinary) {
  // 98304 / 1048576 is 3/32, which a double holds exactly.
  EXPECT_EQ(bytes_to_mib(std::uint64_t{98'304}), 0.09375);
  EXPECT_EQ(bytes_to_mib(GIB), 1024.0);
  EXPECT_EQ(bytes_to_mib(1.5 * static_cast<double>(MIB)), 1.5);
}

}  // namespace
}  // namespace capsleuth
