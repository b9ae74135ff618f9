#include <gtest/gtest.h>

#include <algorithm>

#include "probe/fake_sector_device.h"
#include "probe/probe.h"
#include "probe/verdict.h"
#include "probe/sector_io.h"

namespace capsleuth {
namespace {

using testing::FakeConfig;
using testing::FakeDropRead;
using testing::FakeLie;
using testing::FakeSectorDevice;
using testing::SectorRange;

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

struct StopOnAliasing : ProbeEvents {
  void found(const ProbeFinding& finding) override {
    if (finding.kind == ProbeFinding::Kind::Aliasing) stop = true;
  }
  bool stop = false;
};

TEST(ProbeStop, EndsAtTheNextBatchWithWhatItFound) {
  // Asked to stop as soon as the first pass shows a collision.
  FakeConfig config = drive(2 * GIB);
  config.lie = FakeLie::Wrap;
  config.real_sectors = 40 * MIB / 512;
  FakeSectorDevice device(config);
  StopOnAliasing events;
  ProbeOptions o = options();
  std::uint64_t requests_at_stop = 0;
  o.stop_requested = [&] {
    if (events.stop && requests_at_stop == 0) requests_at_stop = device.reads + device.writes;
    return events.stop;
  };
  const auto outcome = probe_device(device, o, events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::Interrupted);
  EXPECT_FALSE(outcome->exact);
  EXPECT_EQ(device.reads + device.writes, requests_at_stop);
  EXPECT_LE(outcome->real_sectors, config.real_sectors);
  // The first pass's samples are there, the collisions among them.
  EXPECT_TRUE(std::ranges::any_of(outcome->samples,
                                  [](const SampleRun& r) { return r.state == SampleState::Aliased; }));
}

TEST(ProbeStop, AskedBeforeAnythingWritesNothing) {
  FakeSectorDevice device(drive(GIB));
  ProbeOptions o = options();
  o.stop_requested = [] { return true; };
  ProbeEvents events;
  const auto outcome = probe_device(device, o, events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::Interrupted);
  EXPECT_EQ(device.writes, 0u);
}

class DriveStops : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(DriveStops, SoonAfterItStopsAnswering) {
  FakeConfig config = drive(16 * GIB);
  config.answer_requests = GetParam();
  FakeSectorDevice device(config);
  ProbeEvents events;
  const auto outcome = probe_device(device, options(), events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::DriveStopped);
  EXPECT_FALSE(outcome->exact);
  EXPECT_GE(outcome->io_errors, 1u);
  EXPECT_LE(device.reads + device.writes, GetParam() + 2 * MAX_CONSECUTIVE_FAILURES);
}

// Stops at once, during the first writes, among the spread samples, during the reading.
INSTANTIATE_TEST_SUITE_P(Requests, DriveStops, ::testing::Values(1, 10, 200, 2000));

// A genuine drive of 256 MiB: a quarter of it is a whole 64 MiB edge, as on
// any larger drive, and the probe's filler is a quarter of what 1 GiB takes.
constexpr std::uint64_t FAILING_DRIVE = 256 * MIB;

TEST(ProbeIoErrors, CountedWhereTheyAreAndTheProbeGoesOn) {
  // Unreadable sectors on a genuine drive, inside the first 64 MiB where every sector is read.
  FakeConfig config = drive(FAILING_DRIVE);
  config.read_errors = {{100000, 10}};
  FakeSectorDevice device(config);
  ProbeEvents events;
  const auto outcome = probe_device(device, options(), events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::Finished);
  EXPECT_TRUE(outcome->exact);
  ASSERT_FALSE(outcome->io_error_runs.empty());
  EXPECT_EQ(outcome->io_error_runs.front().first, 100000u);
  EXPECT_EQ(outcome->io_error_runs.front().count, 10u);
  EXPECT_FALSE(outcome->io_error_runs.front().write);
  // Good sectors past them: they failed in place, the capacity is whole,
  // and the drive is failing flash.
  EXPECT_EQ(outcome->real_sectors, FAILING_DRIVE / 512);
  EXPECT_GE(outcome->failing_sectors, 1u);
  EXPECT_EQ(judge_probe(*outcome).type, FraudType::FailingFlash);
}

TEST(ProbeIoErrors, FailedWritesAreCountedAsWrites) {
  FakeConfig config = drive(FAILING_DRIVE);
  config.write_errors = {{2048, 8}};
  FakeSectorDevice device(config);
  ProbeEvents events;
  const auto outcome = probe_device(device, options(), events);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ProbeStatus::Finished);
  ASSERT_FALSE(outcome->io_error_runs.empty());
  EXPECT_TRUE(outcome->io_error_runs.front().write);
  EXPECT_LE(outcome->io_error_runs.front().first, 2048u);
  // Sectors past them keep their data: they failed in place, the capacity is whole.
  EXPECT_EQ(outcome->real_sectors, FAILING_DRIVE / 512);
}

TEST(ProbeDevice, RefusesASectorSizeItCannotUse) {
  FakeConfig config = drive(GIB);
  config.sector_size = 520;
  FakeSectorDevice device(config);
  ProbeEvents events;
  EXPECT_FALSE(probe_device(device, options(), events));
}

}  // namespace
}  // namespace capsleuth
