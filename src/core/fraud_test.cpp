#include "core/fraud.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/block.h"

namespace capsleuth {
namespace {

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// The numbers first..last, walked in order as the verifier does.
WrittenNumbers contiguous(std::uint64_t first, std::uint64_t last) {
  WrittenNumbers numbers;
  for (std::uint64_t n = first; n <= last; ++n) add_ascending(numbers, n);
  return numbers;
}

struct Case {
  const char* name;
  WrittenNumbers numbers;
  std::uint64_t total;
  std::uint64_t unique;
  std::optional<std::uint64_t> first_duplicate_at;
  double survival_rate;
  FraudLevel level;
  std::optional<FraudType> type;
  std::optional<std::uint64_t> estimate;
};

// Only the numbers' summary matters to the estimate; for the level and type
// cases any summary with no estimate does.
const WrittenNumbers NONE{};

std::vector<Case> cases() {
  using L = FraudLevel;
  using T = FraudType;
  return {
      {"genuine", contiguous(0, 999'999), 1'000'000, 1'000'000, std::nullopt, 100.0, L::Genuine, std::nullopt,
       std::nullopt},
      // With copies the drive holds as many blocks as distinct numbers came back.
      {"wrapping", contiguous(511'719, 999'999), 1'000'000, 488'281, 488'281, 48.8281, L::SevereFraud,
       T::Common32GB, 31'999'983'616},
      {"truncating", contiguous(0, 488'280), 1'000'000, 488'281, 488'281, 48.8281, L::SevereFraud,
       T::Common32GB, 31'999'983'616},
      {"95 of 100", NONE, 100, 95, 95, 95.0, L::Suspicious, T::CustomLoop, std::nullopt},
      {"50 of 100", NONE, 100, 50, 50, 50.0, L::ModerateFraud, T::CustomLoop, std::nullopt},
      {"1 of 100", NONE, 100, 1, 1, 1.0, L::SevereFraud, T::CustomLoop, std::nullopt},
      {"1 of 1000", NONE, 1000, 1, 1, 0.1, L::TotalFraud, T::CustomLoop, std::nullopt},
      {"999 of 1000 is exactly 99.9", NONE, 1000, 999, 999, 99.9, L::Genuine, T::CustomLoop, std::nullopt},
      {"998 of 1000", NONE, 1000, 998, 998, 99.8, L::Suspicious, T::CustomLoop, std::nullopt},
      {"949 of 1000", NONE, 1000, 949, 949, 94.9, L::ModerateFraud, T::CustomLoop, std::nullopt},
      {"499 of 1000", NONE, 1000, 499, 499, 49.9, L::SevereFraud, T::CustomLoop, std::nullopt},
      {"9 of 1000", NONE, 1000, 9, 9, 0.9, L::TotalFraud, T::CustomLoop, std::nullopt},
      {"no duplicate below 50", NONE, 100, 49, std::nullopt, 49.0, L::SevereFraud, T::RandomErrors,
       std::nullopt},
      {"9999 of 10000", NONE, 10'000, 9'999, 9'999, 99.99, L::Genuine, std::nullopt, std::nullopt},
      {"nothing read", NONE, 0, 0, std::nullopt, 0.0, L::TotalFraud, T::RandomErrors, std::nullopt},
      {"no duplicate at 50", NONE, 100, 50, std::nullopt, 50.0, L::ModerateFraud, T::UnknownPattern,
       std::nullopt},
      {"one number below N", contiguous(5, 5), 10, 1, 1, 10.0, L::SevereFraud, T::CustomLoop, 65'536},
      {"one number, N - 1", contiguous(9, 9), 10, 1, 1, 10.0, L::SevereFraud, T::CustomLoop, 65'536},
  };
}

TEST(ClassifyFraud, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Verdict verdict = classify_fraud(c.numbers, c.total, c.unique, c.first_duplicate_at);
    EXPECT_NEAR(verdict.survival_rate, c.survival_rate, 1e-4);
    EXPECT_EQ(verdict.fraud_level, c.level);
    EXPECT_EQ(verdict.fraud_type, c.type);
    EXPECT_EQ(verdict.estimated_real_capacity, c.estimate);
  }
}

TEST(ClassifyFraud, ExactSurvivalBoundaries) {
  EXPECT_EQ(classify_fraud(NONE, 1000, 999, 0).survival_rate, 99.9);
  EXPECT_EQ(classify_fraud(NONE, 100, 95, 0).survival_rate, 95.0);
  EXPECT_EQ(classify_fraud(NONE, 100, 50, 0).survival_rate, 50.0);
  EXPECT_EQ(classify_fraud(NONE, 100, 1, 0).survival_rate, 1.0);
}

TEST(ClassifyFraud, TypeWindows) {
  const struct {
    std::uint64_t position;
    FraudType type;
  } windows[] = {
      {473'022, FraudType::CustomLoop},    {473'023, FraudType::Common32GB},
      {503'540, FraudType::Common32GB},    {503'541, FraudType::CustomLoop},
      {946'044, FraudType::CustomLoop},    {946'045, FraudType::Common64GB},
      {1'007'080, FraudType::Common64GB},  {1'007'081, FraudType::CustomLoop},
      {1'892'089, FraudType::CustomLoop},  {1'892'090, FraudType::Common128GB},
      {2'014'160, FraudType::Common128GB}, {2'014'161, FraudType::CustomLoop},
      {1'953'125, FraudType::Common128GB},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.position);
    EXPECT_EQ(classify_fraud(NONE, 4'000'000, 1'000'000, w.position).fraud_type, w.type);
  }
  EXPECT_EQ(blocks_to_gb(1'953'125), 128.0);
}

// Damage and refused writes: Genuine only when every block is intact and the
// drive took everything; otherwise the level follows the planned blocks kept.
TEST(ClassifyFraud, DamageRules) {
  using L = FraudLevel;
  using T = FraudType;
  struct DamageCase {
    const char* name;
    WrittenNumbers numbers;
    std::uint64_t total;
    std::uint64_t unique;
    Damage damage;
    L level;
    std::optional<T> type;
    bool in_place;  // the damage is no capacity loss
  };
  const DamageCase cases[] = {
      {"every block intact", contiguous(0, 9'999), 10'000, 10'000, {0, 0}, L::Genuine, std::nullopt, false},
      {"one block damaged in 10000", NONE, 10'000, 9'999, {1, 0}, L::Suspicious, std::nullopt, true},
      {"one block refused", contiguous(0, 9'999), 10'000, 10'000, {0, 1}, L::Suspicious, std::nullopt, false},
      {"half the plan refused",
       contiguous(0, 999),
       1'000,
       1'000,
       {0, 1'000},
       L::ModerateFraud,
       std::nullopt,
       false},
      {"95 % kept", NONE, 100, 95, {5, 0}, L::Suspicious, T::FailingFlash, true},
      {"94 % kept", NONE, 100, 94, {6, 0}, L::ModerateFraud, T::FailingFlash, true},
      {"the tail never came back",
       contiguous(0, 599),
       1'000,
       600,
       {400, 0},
       L::ModerateFraud,
       T::LostWrites,
       false},
      {"a short tail is no pattern",
       contiguous(0, 995),
       1'000,
       996,
       {4, 0},
       L::Suspicious,
       T::FailingFlash,
       true},
      {"nothing intact", NONE, 1'000, 0, {1'000, 0}, L::TotalFraud, T::FailingFlash, true},
      // A lost tail is 1 % of the blocks (and 16 or more), and proves a
      // smaller capacity; one block less is damage in place.
      {"a tail of 1 %", contiguous(0, 9'899), 10'000, 9'900, {100, 0}, L::ModerateFraud, T::LostWrites, false},
      {"a tail just under 1 %", contiguous(0, 9'900), 10'000, 9'901, {99, 0}, L::Suspicious, T::FailingFlash,
       true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = classify_fraud(c.numbers, c.total, c.unique, std::nullopt, c.damage);
    EXPECT_EQ(v.fraud_level, c.level);
    EXPECT_EQ(v.fraud_type, c.type);
    EXPECT_EQ(v.damaged_in_place, c.in_place);
  }
}

// The span of the numbers overstates what the drive keeps when the files do
// not lie in one line from the start of the flash: never more than was read.
TEST(ClassifyFraud, EstimateNeverExceedsTheIntactData) {
  WrittenNumbers numbers = contiguous(0, 9);
  for (std::uint64_t n = 500; n < 510; ++n) add_ascending(numbers, n);
  const Verdict v = classify_fraud(numbers, 1'000, 20, std::nullopt, {980, 0});
  EXPECT_EQ(v.estimated_real_capacity, 20u * BLOCK_SIZE);
}

// Every kind of fake gets a real capacity: the distinct blocks a drive that
// gives back copies returned (also when no number was read twice), what a
// drive that refused writes took; blocks left unwritten after a proven loss
// say nothing of it.
TEST(ClassifyFraud, RealCapacityOfEveryFake) {
  struct EstimateCase {
    const char* name;
    WrittenNumbers numbers;
    std::uint64_t total;  // blocks read
    std::uint64_t unique;
    std::optional<std::uint64_t> first_duplicate_at;
    Damage damage;
    std::optional<std::uint64_t> blocks;
  };
  const EstimateCase cases[] = {
      {"copies read twice", contiguous(0, 249), 1'000, 100, 250, {900, 0, 900, 0, 0}, 250},
      {"copies shifted, none read twice",
       contiguous(0, 249),
       1'000,
       100,
       std::nullopt,
       {900, 0, 900, 0, 0},
       250},
      {"refused by the drive", contiguous(0, 99), 100, 100, std::nullopt, {0, 900, 0, 0, 900}, 100},
      {"left unwritten after a proven loss",
       contiguous(0, 99),
       100,
       100,
       std::nullopt,
       {0, 900},
       std::nullopt},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = classify_fraud(c.numbers, c.total, c.unique, c.first_duplicate_at, c.damage);
    EXPECT_EQ(v.estimated_real_capacity, c.blocks ? std::optional(*c.blocks * BLOCK_SIZE) : std::nullopt);
    EXPECT_FALSE(v.damaged_in_place);
  }
}

// Once copies prove a real capacity below the claim, the grade follows what
// the drive holds of its claim, whatever SIZE the run tested: a wrap never
// passes as damage, and a smaller SIZE does not make a fake look better.
TEST(ClassifyFraud, AProvenShortfallIsGradedAgainstTheClaim) {
  constexpr std::uint64_t GIB_BLOCKS = (1ull << 30) / BLOCK_SIZE;
  constexpr std::uint64_t CLAIM = 2ull << 30;
  struct ClaimCase {
    const char* name;
    std::uint64_t tested;  // blocks
    std::uint64_t real;    // blocks the flash holds
    FraudLevel level;
  };
  const ClaimCase cases[] = {
      {"2 GiB claimed, 2024 MiB real, all of it tested", 2 * GIB_BLOCKS, 2024 * 16, FraudLevel::ModerateFraud},
      {"2 GiB claimed, 512 MiB real, all of it tested", 2 * GIB_BLOCKS, GIB_BLOCKS / 2, FraudLevel::SevereFraud},
      {"2 GiB claimed, 512 MiB real, 1 GiB tested", GIB_BLOCKS, GIB_BLOCKS / 2, FraudLevel::SevereFraud},
      {"2 GiB claimed, 1 GiB tested of a genuine drive", GIB_BLOCKS, 2 * GIB_BLOCKS, FraudLevel::Genuine},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t kept = std::min(c.tested, c.real);
    const std::optional<std::uint64_t> first_copy =
        c.real < c.tested ? std::optional<std::uint64_t>(c.real) : std::nullopt;
    const Damage damage{c.tested - kept, 0, c.tested - kept, 0, 0};
    const Verdict v = classify_fraud(contiguous(0, kept - 1), c.tested, kept, first_copy, damage, CLAIM);
    EXPECT_EQ(v.fraud_level, c.level);
    EXPECT_EQ(v.fraud_type.has_value(), c.real < c.tested);
  }
}

// A full drive's file system may put its last blocks into holes near the
// start, on real flash: a few intact numbers past a long lost stretch are no
// sign that the flash goes on, and the lost tail is still a lost tail.
TEST(ClassifyFraud, AFewLastBlocksInFrontHolesDoNotHideALostTail) {
  WrittenNumbers numbers = contiguous(0, 999);
  for (std::uint64_t n = 4990; n < 5000; ++n) add_ascending(numbers, n);
  const Verdict v = classify_fraud(numbers, 5'000, 1'010, std::nullopt, {3'990, 0});
  EXPECT_EQ(v.fraud_type, FraudType::LostWrites);
  EXPECT_EQ(v.estimated_real_capacity, 1'000u * BLOCK_SIZE);
  // Stragglers of 1% or more are data, not strays: no such end.
  WrittenNumbers more = contiguous(0, 999);
  for (std::uint64_t n = 4940; n < 5000; ++n) add_ascending(more, n);
  EXPECT_NE(classify_fraud(more, 5'000, 1'060, std::nullopt, {3'940, 0}).fraud_type, FraudType::LostWrites);
}

TEST(EstimateRealCapacity, LargestGapRule) {
  // A gap counts only when it exceeds twice the count, strictly.
  const std::uint64_t spread[] = {0, 9, 10, 11};  // gaps 9, 1, 1; 9 > 8
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(spread, 12), 12), 9 * 65'536);
  const std::uint64_t tight[] = {0, 8, 9, 11};  // gaps 8, 1, 2; 8 is not above 8
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(tight, 12), 12), std::nullopt);
}

TEST(EstimateRealCapacity, GapOfNumbersThatWereAllWritten) {
  // {0, 1, 2, 1000} in a pass of 1001 blocks: kmax + 1 is not below 1001, and
  // the gap 998 is above twice the count.
  const std::uint64_t gap_case[] = {1000, 2, 0, 1};
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(gap_case, 1001), 1001), 65'404'928);
}

TEST(EstimateRealCapacity, LeavesOutNumbersThatWereNeverWritten) {
  // 1000 was never written in a pass of 1000 blocks: the span 0..2 decides.
  const std::uint64_t gap_case[] = {1000, 2, 0, 1};
  const WrittenNumbers numbers = summarize_numbers(gap_case, 1000);
  EXPECT_EQ(numbers.count, 3u);
  EXPECT_EQ(estimate_real_capacity(numbers, 1000), 196'608);
  // The survival rate still counts all four distinct numbers.
  EXPECT_EQ(classify_fraud(numbers, 1000, 4, 4).survival_rate, 0.4);

  // Blank flash past the real capacity: zeros decode to HEADER_MASK.
  std::vector<std::uint64_t> truncated_blank;
  for (std::uint64_t n = 0; n < 300; ++n) truncated_blank.push_back(n);
  truncated_blank.push_back(HEADER_MASK);
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(truncated_blank, 1000), 1000), 300 * 65'536);

  // Only unwritten numbers: no estimate.
  const std::uint64_t foreign[] = {HEADER_MASK, MAX64};
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(foreign, 1000), 1000), std::nullopt);
}

TEST(EstimateRealCapacity, SaturatesInsteadOfWrapping) {
  const std::uint64_t span[] = {0, std::uint64_t{1} << 62};
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(span, std::uint64_t{1} << 63), std::uint64_t{1} << 63),
            MAX64);
  const std::uint64_t gap[] = {0, MAX64 - 1};
  EXPECT_EQ(estimate_real_capacity(summarize_numbers(gap, MAX64), MAX64), MAX64);
}

}  // namespace
}  // namespace capsleuth
