/*
 * Checks the conversion from Unix seconds to UTC calendar fields, and the two text forms made from
 * those fields, against fixed instants and a separately kept calendar. The tables cover the epoch,
 * leap days, year zero and both ends of the 64-bit range. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pades/time.hpp"

namespace {

using pades::time::UtcTime;

// Below zero the result has to round towards the past: -1 is the last second of 1969-12-31, not a
// negative time on 1970-01-01.
TEST(UtcTime, FromUnixKnownInstants) {
  struct Case {
    std::int64_t seconds;
    UtcTime time;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {-86'400, {1969, 12, 31, 0, 0, 0}},
      {-86'401, {1969, 12, 30, 23, 59, 59}},
      {951'782'400, {2000, 2, 29, 0, 0, 0}},
      {1'741'338'301, {2025, 3, 7, 9, 5, 1}},
      {4'107'456'000, {2100, 2, 28, 0, 0, 0}},  // 2100 is not a leap year
      {4'107'542'400, {2100, 3, 1, 0, 0, 0}},
      {-12'219'292'800, {1582, 10, 15, 0, 0, 0}},  // proleptic: no Julian switch
      {253'402'300'799, {9999, 12, 31, 23, 59, 59}},
      {253'402'300'800, {10000, 1, 1, 0, 0, 0}},
      {-62'167'219'200, {0, 1, 1, 0, 0, 0}},
      {-62'167'219'201, {-1, 12, 31, 23, 59, 59}},
      {std::numeric_limits<std::int64_t>::max(), {292'277'026'596, 12, 4, 15, 30, 7}},
      {std::numeric_limits<std::int64_t>::min(), {-292'277'022'657, 1, 27, 8, 29, 52}},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcTime::from_unix(c.seconds), c.time) << c.seconds;
}

// Walks the calendar one day at a time with the plain leap-year rule and checks every
// day against the era arithmetic, from year -220 to past 9999.
TEST(UtcTime, FromUnixAgreesWithADayByDayCalendar) {
  const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const auto month_days = [&](std::int64_t y, std::uint32_t m) -> std::uint32_t {
    static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
  };
  const auto check = [](std::int64_t day, const UtcTime& date) {
    // 7919 shares no factor with 86'400, so 86'400 consecutive days hit every second of the day
    // once. A negative day leaves a negative remainder: day -1 gives -7919, which the next line
    // moves to 78'481, or 21:48:01.
    const std::int64_t sod = (day * 7919) % 86'400;
    const std::int64_t sod_pos = sod < 0 ? sod + 86'400 : sod;
    const UtcTime want{date.year,
                       date.month,
                       date.day,
                       static_cast<std::uint32_t>(sod_pos / 3600),
                       static_cast<std::uint32_t>(sod_pos / 60 % 60),
                       static_cast<std::uint32_t>(sod_pos % 60)};
    return UtcTime::from_unix(day * 86'400 + sod_pos) == want;
  };

  UtcTime up{1970, 1, 1, 0, 0, 0};
  // Three million days are about 8213 years, enough to take the walk past year 10'000.
  for (std::int64_t day = 0; day < 3'000'000; ++day) {
    ASSERT_TRUE(check(day, up)) << "day " << day << " " << up;
    if (++up.day > month_days(up.year, up.month)) {
      up.day = 1;
      if (++up.month > 12) up.month = 1, ++up.year;
    }
  }
  EXPECT_GT(up.year, 10'000);

  UtcTime down{1970, 1, 1, 0, 0, 0};
  for (std::int64_t day = 0; day > -800'000; --day) {
    ASSERT_TRUE(check(day, down)) << "day " << day << " " << down;
    // Month and year step back before the day is set, since the length needed is that of the month
    // just entered: from 1968-03-01 the day becomes 0, the month 2 and the day then 29.
    if (--down.day == 0) {
      if (--down.month == 0) down.month = 12, --down.year;
      down.day = month_days(down.year, down.month);
    }
  }
  EXPECT_LT(down.year, 0);
}

TEST(UtcTime, TextForms) {
  struct Case {
    std::int64_t seconds;
    // The year is padded to four characters with the sign counted, so 5 gives 0005 and -1 gives
    // -001.
    const char* pdf;
    const char* box;
  } cases[] = {
      {1'741'338'301, "D:20250307090501+00'00'", "2025-03-07 09:05:01 UTC"},
      {0, "D:19700101000000+00'00'", "1970-01-01 00:00:00 UTC"},
      {-1, "D:19691231235959+00'00'", "1969-12-31 23:59:59 UTC"},
      {-62'009'366'400, "D:00050101000000+00'00'", "0005-01-01 00:00:00 UTC"},
      // Outside four digits the year keeps its sign and all its digits.
      {-62'167'219'201, "D:-0011231235959+00'00'", "-001-12-31 23:59:59 UTC"},
      {253'402'300'800, "D:100000101000000+00'00'", "10000-01-01 00:00:00 UTC"},
      {std::numeric_limits<std::int64_t>::min(), "D:-2922770226570127082952+00'00'",
       "-292277022657-01-27 08:29:52 UTC"},
  };
  for (const auto& c : cases) {
    const UtcTime t = UtcTime::from_unix(c.seconds);
    EXPECT_EQ(t.pdf_date(), c.pdf);
    EXPECT_EQ(t.box_text(), c.box);
  }
}

}  // namespace
