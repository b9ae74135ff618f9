/*
 * Checks the option parsers directly, without mounting a drive. One test feeds parse_bytes a table
 * of good and malformed sizes. The other sends a series of option strings through apply_option
 * into a single Options, reads the fields back, and then tries a foreign option and bad values.
 * Its steps share that Options, so their order matters: the geometry is checked as valid before
 * the last lines spoil it.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace fakedrive {
namespace {

TEST(Options, Bytes) {
  // An empty {} stands for nullopt. The last entry has digits that fit in 64 bits, but multiplying
  // by 2^40 would overflow.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"4096", 4096}, {"64K", 65536}, {"512M", 536870912}, {"2G", 2147483648}, {"1T", 1099511627776},
      {"", {}},       {"G", {}},      {"1X", {}},          {"-1", {}},         {"99999999999T", {}},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_bytes(text), bytes) << text;
}

TEST(Options, SimulatorOptionsAreTakenOthersLeftToFuse) {
  Options o;
  bool mine = false;
  std::string why;
  // Each option here has a value different from the field's default where options.h shows one, so
  // a setter that did nothing would show up in the checks below.
  for (const char* opt :
       {"advertised=1G", "real=256M",          "mode=wrap",       "cluster=16K",      "blank=ff",
        "keep_cache",    "backing=/dev/shm/x", "direct_io",       "write_rate=10M",   "read_rate=20M",
        "hold_reads=8M", "flip_every=16",      "drop_every=5",    "bad_zero=8M:256K", "bad_eio=1G:64K",
        "renumber",      "slow_unlink=500",    "enospc_at=5500K", "wr_eio_total=0",   "statfs_free=3M",
        "cache=4M",      "cache_kind=seq",     "hang_after=64M",  "latency_us=250",   "bad_wr_eio=2M:512",
        "image=disk",    "keep_flash",         "refuse_table"}) {
    EXPECT_TRUE(apply_option(o, opt, &mine, &why)) << opt;
    EXPECT_TRUE(mine) << opt;
  }
  EXPECT_EQ(o.geometry.advertised, 1073741824u);
  EXPECT_EQ(o.geometry.real, 268435456u);
  EXPECT_EQ(o.geometry.mode, Mode::Wrap);
  EXPECT_EQ(o.geometry.cluster, 16384u);
  EXPECT_EQ(o.geometry.blank, std::byte{0xFF});
  EXPECT_TRUE(o.keep_cache);
  EXPECT_TRUE(o.direct_io);
  EXPECT_EQ(o.backing, "/dev/shm/x");
  EXPECT_EQ(o.write_rate, 10485760u);
  EXPECT_EQ(o.read_rate, 20971520u);
  EXPECT_EQ(o.hold_reads, 8388608u);
  EXPECT_EQ(o.geometry.faults.flip_every, 16u);
  EXPECT_EQ(o.geometry.faults.drop_every, 5u);
  EXPECT_EQ(o.geometry.faults.bad_zero.start, 8388608u);
  EXPECT_EQ(o.geometry.faults.bad_zero.length, 262144u);
  EXPECT_EQ(o.geometry.faults.bad_eio.start, 1073741824u);
  EXPECT_EQ(o.geometry.faults.bad_eio.length, 65536u);
  EXPECT_TRUE(o.renumber);
  EXPECT_EQ(o.slow_unlink, std::chrono::milliseconds(500));
  // An empty optional never equals a number, so these comparisons also prove that the option was
  // set. 5500K is 5500 * 1024 = 5632000.
  EXPECT_EQ(o.enospc_at, 5632000u);
  EXPECT_EQ(o.wr_eio_total, 0u);  // set: no write at all goes through
  EXPECT_EQ(o.statfs_free, 3145728u);
  EXPECT_EQ(o.cache, 4194304u);
  EXPECT_EQ(o.cache_kind, CacheKind::Seq);
  EXPECT_EQ(o.hang_after, 67108864u);
  EXPECT_EQ(o.latency_us, 250u);
  EXPECT_EQ(o.geometry.faults.bad_wr_eio.start, 2097152u);
  EXPECT_EQ(o.geometry.faults.bad_wr_eio.length, 512u);
  EXPECT_EQ(o.image, "disk");
  EXPECT_TRUE(o.keep_flash);
  EXPECT_TRUE(o.geometry.faults.refuse_table);
  EXPECT_TRUE(geometry_problem(o.geometry).empty());

  // A foreign name is no error: the call succeeds and only `mine` tells the caller to pass it on.
  EXPECT_TRUE(apply_option(o, "allow_other", &mine, &why));
  EXPECT_FALSE(mine);
  // Every name here is the simulator's, so `mine` must stay true while the value is refused. In
  // "bad_eio=16777215T:2T" each size fits in 64 bits by itself, but their sum does not.
  for (const char* opt : {"mode=fast",       "real=lots",        "hold_reads=soon",      "flip_every=4K",
                          "drop_every=",     "drop_every=-1",    "bad_zero=8M",          "bad_zero=8M:",
                          "bad_eio=:64K",    "bad_eio=1G:64X",   "bad_eio=16777215T:2T", "slow_unlink=1s",
                          "enospc_at=",      "wr_eio_total=5MB", "statfs_free=-1",       "cache=big",
                          "cache_kind=fifo", "hang_after=",      "latency_us=1ms",       "bad_wr_eio=1M",
                          "image=a/b"}) {
    EXPECT_FALSE(apply_option(o, opt, &mine, &why)) << opt;
    EXPECT_TRUE(mine) << opt;
  }
  // Replaces the wrap mode set earlier, as a later option overrides an earlier one.
  EXPECT_TRUE(apply_option(o, "mode=droprandom", &mine, &why));
  EXPECT_EQ(o.geometry.mode, Mode::DropRandom);

  // One byte more real flash than advertised is enough to be refused.
  o.geometry.real = o.geometry.advertised + 1;
  EXPECT_FALSE(geometry_problem(o.geometry).empty());
  // Brings real back below advertised, so that the excess just tested cannot be what fails the
  // next check.
  o.geometry.real = 1;
  o.geometry.advertised = 1000;  // not whole clusters
  EXPECT_FALSE(geometry_problem(o.geometry).empty());
}

}  // namespace
}  // namespace fakedrive
