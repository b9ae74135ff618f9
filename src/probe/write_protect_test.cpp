// A drive that takes no writes (a lock switch, flash gone read-only) ends the
// probe at once as write-protected, with no verdict; one whose first sectors
// merely fail does not.
#include <gtest/gtest.h>

#include <cerrno>

#include "probe/fake_sector_device.h"
#include "probe/probe.h"
#include "probe/sector_io.h"
#include "probe/verdict.h"

namespace capsleuth {
namespace {

using testing::FakeConfig;
using testing::FakeSectorDevice;

// A drive that reads as the fake does and refuses every write with `code`.
struct RefusingDevice : SectorDevice {
  RefusingDevice(FakeSectorDevice& reads, int code) : inner(reads), code(code) {}
  std::uint64_t size() const override { return inner.size(); }
  std::uint32_t sector_size() const override { return inner.sector_size(); }
  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    return inner.read(offset, out);
  }
  Result<void> write(std::uint64_t, std::span<const std::byte>) override {
    ++writes;
    return fail(os_error(code));
  }
  Result<void> flush() override { return {}; }
  FakeSectorDevice& inner;
  int code;
  std::uint64_t writes = 0;
};

FakeConfig drive(std::uint64_t size) {
  FakeConfig config;
  config.size = size;
  return config;
}

ProbeOptions options() {
  ProbeOptions o;
  o.run = new_run_id();
  o.seed = 7;
  return o;
}

struct Refusal {
  int code;
  std::uint64_t most_writes;  // the requests it may take to tell
};

class WriteProtected : public ::testing::TestWithParam<Refusal> {};

TEST_P(WriteProtected, EndsAtOnceWithNoVerdict) {
  FakeSectorDevice reads(drive(1 * GIB));
  RefusingDevice device(reads, GetParam().code);
  ProbeEvents events;
  const auto outcome = probe_device(device, options(), events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::WriteProtected);
  EXPECT_EQ(outcome->bytes_written, 0u);
  EXPECT_LE(device.writes, GetParam().most_writes);
  const ProbeVerdict verdict = judge_probe(*outcome);
  EXPECT_FALSE(verdict.given);
  EXPECT_FALSE(verdict.type);
}

INSTANTIATE_TEST_SUITE_P(Refusals, WriteProtected,
                         ::testing::Values(Refusal{EROFS, WRITE_PROTECT_REFUSALS},
                                           Refusal{EPERM, WRITE_PROTECT_REFUSALS},
                                           Refusal{EACCES, WRITE_PROTECT_REFUSALS},
                                           Refusal{EIO, WRITE_PROTECT_FAILURES}));

// Failing sectors at the very start are failing flash, not a locked drive:
// the writes past them are taken.
TEST(WriteProtected, BadFirstSectorsAreNotALock) {
  FakeConfig config = drive(256 * MIB);
  config.write_errors = {{0, 128}};
  FakeSectorDevice device(config);
  ProbeEvents events;
  const auto outcome = probe_device(device, options(), events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::Finished);
  EXPECT_GT(outcome->bytes_written, 0u);
}

}  // namespace
}  // namespace capsleuth
