#include "core/verdict.h"

#include <gtest/gtest.h>

namespace capsleuth {
namespace {

WrittenNumbers contiguous(std::uint64_t first, std::uint64_t last) {
  WrittenNumbers numbers;
  for (std::uint64_t n = first; n <= last; ++n) add_ascending(numbers, n);
  return numbers;
}

// Blocks whose read failed are lost data: never a Genuine drive, and a drive
// that gave nothing back at all loses every write past its start.
TEST(JudgeReadBack, UnreadableBlocksAreLost) {
  struct Case {
    const char* name;
    std::uint64_t intact;
    std::uint64_t unreadable;
    FraudLevel level;
    std::optional<FraudType> type;
  };
  const Case cases[] = {
      {"one unreadable block in 10000", 9'999, 1, FraudLevel::Suspicious, std::nullopt},
      {"nothing readable", 0, 10'000, FraudLevel::TotalFraud, FraudType::LostWrites},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyStats stats;
    stats.verifiable = true;
    stats.total_blocks = c.intact + c.unreadable;
    stats.integrity.intact = c.intact;
    stats.integrity.unreadable = c.unreadable;
    const WrittenNumbers numbers = c.intact == 0 ? WrittenNumbers{} : contiguous(0, c.intact - 1);
    WriteOutcome written;
    written.complete = true;
    judge_read_back(stats, numbers, written, true, std::nullopt);
    EXPECT_EQ(stats.fraud_level, c.level);
    EXPECT_EQ(stats.fraud_type, c.type);
  }
}

}  // namespace
}  // namespace capsleuth
