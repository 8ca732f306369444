/*
 * Tests TEntryBudget, which caps both an entry count and a byte total. Over names the limit that
 * is crossed, and Within is true only when Over gives None.
 */
#include "KivTrans2/message/entry_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace KivTrans2 {
namespace {

TEST(EntryBudgetTest, AtMostTheLimitsAndWhichOneIsCrossed) {
  const TEntryBudget Budget(3, 100);
  struct TCase {
    size_t Entries;
    uint64_t Bytes;
    TBudgetLimit Expected;
  };
  // Both limits are inclusive, so 3 entries and 100 bytes still pass. When both limits are
  // crossed, Entries is the one reported.
  const TCase Cases[] = {
      {0, 0, TBudgetLimit::None},
      {3, 100, TBudgetLimit::None},
      {4, 100, TBudgetLimit::Entries},
      {3, 101, TBudgetLimit::Bytes},
      {4, 101, TBudgetLimit::Entries},              // both: the entries are named
      {0, uint64_t{1} << 40, TBudgetLimit::Bytes},  // a file past 4 GiB, also on 32-bit hosts
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Entries << " entries, " << C.Bytes << " bytes");
    EXPECT_EQ(Budget.Over(C.Entries, C.Bytes), C.Expected);
    EXPECT_EQ(Budget.Within(C.Entries, C.Bytes), C.Expected == TBudgetLimit::None);
  }
  // With kUnlimited entries even SIZE_MAX passes, and only the byte limit is checked.
  const TEntryBudget BytesOnly(TEntryBudget::kUnlimited, 10);
  EXPECT_TRUE(BytesOnly.Within(SIZE_MAX, 10));
  EXPECT_EQ(BytesOnly.Over(SIZE_MAX, 11), TBudgetLimit::Bytes);
}

}  // namespace
}  // namespace KivTrans2
