/*
 * Checks the partition planner from two sides: a table of drives with the exact plan or error
 * expected for each, and a sweep over many geometries that checks only the rules a plan must keep.
 * Both build their input through one helper and need no drive, so the results depend on the
 * numbers alone. A last test pins the label names, the parsing of labels and the sectors a GPT's
 * backup takes.
 */
#include "core/partition_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace capsleuth {
namespace {

constexpr std::uint64_t MIB_512 = 2048;  // sectors of 512 bytes in a MiB
// The same MiB in sectors of 4096 bytes: 1048576 / 4096.
constexpr std::uint64_t MIB_4K = 256;

// One row of the table: an empty `error` means the plan must succeed with exactly `first` and
// `count`.
struct PlanCase {
  std::string name;
  PartitionRequest request;
  std::uint64_t first = 0;  // expected; ignored when `error` is set
  std::uint64_t count = 0;
  std::string error{};  // a part of the expected error text
};

// The defaults describe a drive that does not wrap and has 512-byte sectors, so rows name only
// what differs.
PartitionRequest request(std::uint64_t device, std::uint64_t usable, LabelKind label, std::uint64_t wrap = 0,
                         std::uint32_t sector_size = 512) {
  return {.device_sectors = device,
          .sector_size = sector_size,
          .usable_sectors = usable,
          .label = label,
          .wrap_modulus = wrap};
}

TEST(PlanPartition, Cases) {
  using enum LabelKind;
  const std::uint64_t gib8 = 8192 * MIB_512;
  // 524288 and 131072 sectors of 512 bytes; rows with 4096-byte sectors divide them by 8 to keep
  // the same sizes in bytes.
  const std::uint64_t m256 = 256 * MIB_512, m64 = 64 * MIB_512;
  // Rows with a wrapping GPT follow from the backup's sectors modulo the wrap. With 524288 + 32
  // sectors it takes 524287 to 524319, which land on 131071 and on 0 to 31, over the primary
  // table. With 1024 extra it lands on 991 to 1023, below the partition's start at 2048, so the
  // partition keeps its full length. With 3072 extra it lands on 3039 to 3071, and the MiB
  // boundary below that is the start itself, so no room is left.
  const PlanCase cases[] = {
      {"genuine_dos", request(gib8, gib8, Dos), MIB_512, gib8 - MIB_512},
      // The backup takes the last 33 sectors: the end falls back to the MiB before them.
      {"genuine_gpt", request(gib8, gib8, Gpt), MIB_512, gib8 - 2 * MIB_512},
      {"drop_dos_unaligned_end", request(m256, m64 + 100, Dos), MIB_512, m64 - MIB_512},
      {"drop_gpt", request(m256, m64 + 100, Gpt), MIB_512, m64 - MIB_512},
      {"wrap_dos", request(m256, m64, Dos, m64), MIB_512, m64 - MIB_512},
      // 256 MiB wrapping at 64 MiB: the backup lands on the last 33 sectors of the real 64 MiB.
      {"wrap_gpt_tail_lands_inside", request(m256, m64, Gpt, m64), MIB_512, m64 - 2 * MIB_512},
      // The backup lands between the primary table and the partition's start.
      {"wrap_gpt_tail_lands_before_start", request(m256 + MIB_512 / 2, m64, Gpt, m64), MIB_512,
       m64 - MIB_512},
      // Past the sectors that keep their data (those are lost anyway).
      {"wrap_gpt_tail_lands_past_usable", request(m256, m64, Gpt, 2 * m64), MIB_512, m64 - MIB_512},
      {"wrap_gpt_tail_lands_on_primary", request(m256 + 32, m64, Gpt, m64), 0, 0, "--label dos"},
      {"wrap_gpt_tail_leaves_too_little", request(m256 + 3 * MIB_512 / 2, m64, Gpt, m64), 0, 0,
       "--label dos"},
      {"wrap_dos_where_gpt_cannot", request(m256 + 32, m64, Dos, m64), MIB_512, m64 - MIB_512},
      // Only the last 10 sectors wrap, onto the end of the real 64 MiB.
      {"wrap_gpt_tail_partly_usable", request(m256, m256 - 10, Gpt, m64), MIB_512, m64 - 2 * MIB_512},
      {"wrap_gpt_tail_all_usable", request(m256, m256, Gpt, m64), MIB_512, m256 - 2 * MIB_512},
      {"sector_4k_gpt", request(gib8 / 8, gib8 / 8, Gpt, 0, 4096), MIB_4K, gib8 / 8 - 2 * MIB_4K},
      {"sector_4k_wrap_dos", request(m256 / 8, m64 / 8, Dos, m64 / 8, 4096), MIB_4K, m64 / 8 - MIB_4K},
      {"sector_4k_wrap_gpt", request(m256 / 8, m64 / 8, Gpt, m64 / 8, 4096), MIB_4K, m64 / 8 - 2 * MIB_4K},
      {"mbr_limit_exactly", request(std::uint64_t{1} << 32, std::uint64_t{1} << 32, Dos), MIB_512,
       (std::uint64_t{1} << 32) - MIB_512},
      {"mbr_limit_passed", request(std::uint64_t{1} << 33, (std::uint64_t{1} << 32) + MIB_512, Dos), 0, 0,
       "--label gpt"},
      {"mbr_limit_claimed_only", request(std::uint64_t{1} << 40, m64, Dos, m64), MIB_512, m64 - MIB_512},
      {"mbr_limit_4k_sectors", request(std::uint64_t{1} << 32, std::uint64_t{1} << 31, Dos, 0, 4096), MIB_4K,
       (std::uint64_t{1} << 31) - MIB_4K},
      {"gpt_past_mbr_limit", request(std::uint64_t{1} << 33, std::uint64_t{1} << 33, Gpt), MIB_512,
       (std::uint64_t{1} << 33) - 2 * MIB_512},
      {"smallest_dos", request(m256, 2 * MIB_512, Dos), MIB_512, MIB_512},
      {"tiny_dos", request(m256, 2 * MIB_512 - 1, Dos), 0, 0, "too little"},
      {"tiny_gpt_genuine", request(2 * MIB_512, 2 * MIB_512, Gpt), 0, 0, "too little"},
      {"nothing_usable", request(m256, 0, Dos), 0, 0, "too little"},
      {"odd_sector_size", request(m256, m64, Dos, 0, 1000), 0, 0, "sector size"},
      {"usable_past_device", request(m64, m256, Dos), 0, 0, "sectors"},
      {"empty_device", request(0, 0, Gpt), 0, 0, "no sectors"},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since the rows share one test body.
    SCOPED_TRACE(c.name);
    const auto plan = plan_partition(c.request);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT: it leaves the test before error() is asked of a plan that
      // succeeded.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind, ErrorKind::InvalidInput);
      // Only a fragment is matched, so the wording may change as long as the hint, such as --label
      // gpt, stays.
      EXPECT_NE(plan.error().text.find(c.error), std::string::npos) << plan.error().text;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    EXPECT_EQ(plan->label, c.request.label);
    EXPECT_EQ(plan->sector_size, c.request.sector_size);
    EXPECT_EQ(plan->first, c.first);
    EXPECT_EQ(plan->count, c.count);
  }
}

// Whatever the drive, a plan lies inside the sectors that keep their data, on
// MiB boundaries, below a GPT's backup and off every sector that backup lands on.
TEST(PlanPartition, PlansKeepClearOfWhatTheTableWrites) {
  for (const std::uint32_t ss : {512u, 4096u}) {
    const std::uint64_t mib = (1 << 20) / ss;
    // With 512-byte sectors the steps are 513 for the device and 1027 for the usable part; neither
    // divides a MiB, so the sizes fall on and off its boundaries.
    for (std::uint64_t device = 4 * mib; device <= 40 * mib; device += mib / 4 + 1) {
      for (std::uint64_t usable = 0; usable <= device; usable += mib / 2 + 3) {
        // No wrapping, wrapping right at the end of the usable sectors, and wrapping one MiB past
        // it, where some sectors land outside the usable ones.
        for (const std::uint64_t wrap : {std::uint64_t{0}, usable, usable + mib}) {
          for (const LabelKind label : {LabelKind::Dos, LabelKind::Gpt}) {
            const PartitionRequest r = request(device, usable, label, wrap, ss);
            const auto plan = plan_partition(r);
            // A refusal passes here; the table above fixes which drives are refused.
            if (!plan) continue;
            const std::uint64_t end = plan->first + plan->count;
            ASSERT_EQ(plan->first % mib, 0u);
            ASSERT_EQ(end % mib, 0u);
            ASSERT_GE(plan->count, mib);
            ASSERT_LE(end, usable);
            if (label == LabelKind::Dos) continue;
            const std::uint64_t tail = gpt_tail_sectors(ss);
            // Cannot go below zero: the device has at least 4 MiB and the tail is 33 or 5 sectors.
            ASSERT_LE(end, device - tail);
            // The test of `wrap` in the condition keeps the modulo below from dividing by zero.
            for (std::uint64_t s = device - tail; s < device && wrap != 0; ++s) {
              // Sectors below `usable` stay where they are addressed, so they do not wrap.
              if (s < usable) continue;
              ASSERT_TRUE(s % wrap < plan->first || s % wrap >= end) << device << " " << usable << " " << s;
              // Sectors 0 to `tail` hold the MBR, the primary header and its entry array: 0 to 33
              // with 512-byte sectors.
              ASSERT_GE(s % wrap, 1 + tail);
            }
          }
        }
      }
    }
  }
}

TEST(PartitionLabel, NamesAndParsing) {
  EXPECT_EQ(label_name(LabelKind::Dos), "dos");
  EXPECT_EQ(label_name(LabelKind::Gpt), "gpt");
  EXPECT_EQ(parse_label("dos"), LabelKind::Dos);
  EXPECT_EQ(parse_label("MBR"), LabelKind::Dos);
  EXPECT_EQ(parse_label("Gpt"), LabelKind::Gpt);
  // The trailing space is not trimmed, so the text matches no label.
  EXPECT_EQ(parse_label("gpt "), std::nullopt);
  EXPECT_EQ(parse_label(""), std::nullopt);
  EXPECT_EQ(gpt_tail_sectors(512), 33u);
  // 16 KiB of entries fill 4 sectors of 4096 bytes, and the header takes one more.
  EXPECT_EQ(gpt_tail_sectors(4096), 5u);
}

}  // namespace
}  // namespace capsleuth
