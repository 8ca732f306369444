#include "KivTrans2/host/sysutils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "KivTrans2/host/exceptions.h"

namespace KivTrans2 {
namespace {

TEST(StrToIntTest, AcceptsOnlyStrictDecimal) {
  struct {
    const char* Text;
    int32_t Value;
  } Good[] = {{"0", 0},
              {"17", 17},
              {"-5", -5},
              {"+8", 8},
              {"007", 7},
              {"2147483647", 2147483647},
              {"-2147483648", INT32_MIN}};
  for (const auto& G : Good) EXPECT_EQ(StrToInt(G.Text), G.Value) << G.Text;
  for (const char* Bad : {"", "-", "+", " 1", "1 ", "1a", "0x10", "$10", "2147483648",
                          "-2147483649", "99999999999999999999"})
    EXPECT_THROW(StrToInt(Bad), EConvertError) << Bad;
}

TEST(TrimTest, RemovesBlanksAndControlBytes) {
  EXPECT_EQ(Trim(" \t\r\n x y \x01"), "x y");
  EXPECT_EQ(Trim("\x20\x20"), "");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(Trim("\xD7 a"), "\xD7 a");  // 0xD7 is not blank
}

TEST(NowTest, CountsDaysSince1899WithTheLocalTimeAsFraction) {
  // Checked against the local calendar date and clock time, counted from
  // 1899-12-30 by the calendar: day 0 is 1899-12-30, day 1 1899-12-31, day
  // 25569 1970-01-01, day 45658 2025-01-01.
  using namespace std::chrono;
  constexpr sys_days kDayZero = 1899y / December / 30;
  EXPECT_EQ((sys_days{1970y / January / 1} - kDayZero).count(), 25569);
  EXPECT_EQ((sys_days{2025y / January / 1} - kDayZero).count(), 45658);
#if !defined(_WIN32)
  // A zone ahead of UTC by 5:30, so that a count in UTC time would be off by
  // a fraction of 0.229. (Windows takes the zone from the system, not from TZ:
  // there the test compares with the system's own zone.)
  const char* Saved = std::getenv("TZ");
  const std::string SavedTZ = Saved ? Saved : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
#endif
  const std::time_t Before = std::time(nullptr);
  const double Days = Now();
  std::tm Local;
#if defined(_WIN32)
  localtime_s(&Local, &Before);
#else
  localtime_r(&Before, &Local);
#endif
  const sys_days Today = year{Local.tm_year + 1900} / (Local.tm_mon + 1) / Local.tm_mday;
  const int SecondOfDay = Local.tm_hour * 3600 + Local.tm_min * 60 + Local.tm_sec;
  // The count runs on across midnight, so a second's difference is one 86400th.
  const double Expected = static_cast<double>((Today - kDayZero).count()) + SecondOfDay / 86400.0;
  EXPECT_NEAR(Days, Expected, 5.0 / 86400.0);
#if !defined(_WIN32)
  if (Saved)
    ::setenv("TZ", SavedTZ.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
#endif
}

TEST(RandomTest, StaysInRangeAndRepeatsForASeed) {
  RandSeed(42);
  std::vector<int> First;
  for (int I = 0; I < 20; ++I) First.push_back(Random(10000));
  RandSeed(42);
  for (int I = 0; I < 20; ++I) EXPECT_EQ(Random(10000), First[static_cast<size_t>(I)]);
  std::set<int> Seen;
  for (int I = 0; I < 2000; ++I) {
    int R = Random(26);
    ASSERT_GE(R, 0);
    ASSERT_LT(R, 26);
    Seen.insert(R);
  }
  EXPECT_EQ(Seen.size(), 26u);
  Randomize();
}

}  // namespace
}  // namespace KivTrans2
