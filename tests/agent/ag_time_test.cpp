// Calendar arithmetic across leap years, comparisons and CRC-64.
#include "agent/ag_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/ag_crc64.h"

namespace {

// Checks calendar arithmetic, comparisons, conversion to and from epoch seconds, and the CRC-64
// routine. D builds a time from plain numbers and puts the weekday before the time of day. It
// neither computes nor checks the weekday, so tests that depend on it pass the right one
// themselves. The library functions mostly return success separately from the result, which they
// write through a pointer.
OSTime D(int y, int m, int d, int wd = 0, int hh = 0, int mi = 0, int ss = 0)
{
    OSTime t{};
    t.wYear = (Int16_t)y;
    t.byMonth = (Int8_t)m;
    t.byDay = (Int8_t)d;
    t.byHour = (Int8_t)hh;
    t.byMinute = (Int8_t)mi;
    t.bySecond = (Int8_t)ss;
    t.byWeekDay = (Int8_t)wd;
    return t;
}

TEST(AgTime, LeapYears)
{
    EXPECT_TRUE(OSTimeIsLeapYear(2000));
    EXPECT_TRUE(OSTimeIsLeapYear(2024));
    // Year 0 is divisible by 400 and counts as a leap year; 1900 is divisible by 100 but not by
    // 400 and does not.
    EXPECT_TRUE(OSTimeIsLeapYear(0));
    EXPECT_FALSE(OSTimeIsLeapYear(1900));
    EXPECT_FALSE(OSTimeIsLeapYear(2023));
}

TEST(AgTime, DayIntervalCountsAcrossFebruaryAndYearEnds)
{
    // The result is b minus a in days and turns negative when b is earlier. Four years with one
    // leap day give 4 * 365 + 1 = 1461. The time of day is ignored, so 23:59 and 0:00 of one date
    // are 0 days apart.
    struct {
        OSTime a, b;
        int days;
    } cases[] = {
        {D(2024, 2, 28), D(2024, 3, 1), 2},   {D(2023, 2, 28), D(2023, 3, 1), 1},
        {D(2023, 12, 31), D(2024, 1, 1), 1},  {D(2024, 1, 1), D(2023, 12, 31), -1},
        {D(2000, 1, 1), D(2001, 1, 1), 366},  {D(1900, 1, 1), D(1901, 1, 1), 365},
        {D(2020, 3, 1), D(2024, 3, 1), 1461}, {D(2024, 3, 5, 0, 23, 59), D(2024, 3, 5), 0},
    };
    for (auto &c : cases) {
        Int32_t n = 99;
        ASSERT_TRUE(OSTimeDayInterval(&c.a, &c.b, &n));
        EXPECT_EQ(n, c.days) << c.a.wYear << "-" << (int)c.a.byMonth << "-" << (int)c.a.byDay;
    }
    Int32_t n;
    EXPECT_FALSE(OSTimeDayInterval(nullptr, &cases[0].b, &n));
}

TEST(AgTime, DayAdjustMovesAcrossLeapDaysAndYears)
{
    // Going 366 days forward from 2023-12-31 uses up the whole leap year 2024. Going 366 back from
    // 2024-03-01 passes 29 February and lands on the same day of 2023.
    struct {
        OSTime from;
        int days;
        OSTime to;
    } cases[] = {
        {D(2024, 2, 28), 1, D(2024, 2, 29)},   {D(2023, 2, 28), 1, D(2023, 3, 1)},
        {D(2024, 12, 31), 1, D(2025, 1, 1)},   {D(2024, 1, 1), -1, D(2023, 12, 31)},
        {D(2024, 12, 31), 0, D(2024, 12, 31)}, {D(2023, 12, 31), 366, D(2024, 12, 31)},
        {D(2024, 3, 1), -366, D(2023, 3, 1)},  {D(2020, 1, 1), 1461, D(2024, 1, 1)},
    };
    for (auto &c : cases) {
        OSTime out{};
        ASSERT_TRUE(OSTimeDayAdjust(c.from, c.days, &out));
        EXPECT_EQ(OSTimeCmp(out, c.to, OSTIME_CMP_DATE), 0)
            << out.wYear << "-" << (int)out.byMonth << "-" << (int)out.byDay;
    }
    OSTime t = D(2024, 5, 6, 3, 10, 11, 12), out{};
    ASSERT_TRUE(OSTimeDayAdjust(t, 10, &out));
    EXPECT_EQ(out.byHour, 10);
    EXPECT_EQ(out.byWeekDay, 3); // copied, not recomputed
    // Year 0 can be adjusted within itself, but a step that leaves it in either direction is
    // refused.
    EXPECT_FALSE(OSTimeDayAdjust(D(0, 12, 31), 1, &out));
    EXPECT_FALSE(OSTimeDayAdjust(D(0, 1, 1), -1, &out));
    EXPECT_TRUE(OSTimeDayAdjust(D(0, 1, 1), 5, &out));
    EXPECT_FALSE(OSTimeDayAdjust(t, 1, nullptr));
}

TEST(AgTime, WeekAndMonthIntervals)
{
    // Weeks begin on Sunday: Saturday to the next day crosses into a new week and gives 1, while
    // Sunday to the following Saturday stays in one week and gives 0.
    OSTime sat = D(2024, 3, 2, 6), sun = D(2024, 3, 3, 0), sat2 = D(2024, 3, 9, 6);
    Int32_t n = 0;
    ASSERT_TRUE(OSTimeWeekInterval(&sat, &sun, &n));
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(OSTimeWeekInterval(&sun, &sat2, &n));
    EXPECT_EQ(n, 0);
    // Only year and month count: 12 - 11 + 2 = 3, although just 63 days lie between the dates.
    OSTime nov = D(2023, 11, 30), feb = D(2024, 2, 1);
    ASSERT_TRUE(OSTimeMonthInterval(&nov, &feb, &n));
    EXPECT_EQ(n, 3);
}

TEST(AgTime, CompareSelectedParts)
{
    // The earlier date has the later time of day, so the two parts disagree. When both are
    // selected the date decides, and with none selected the times are equal.
    OSTime a = D(2020, 1, 1, 0, 10, 0, 0), b = D(2030, 6, 6, 0, 9, 59, 59);
    EXPECT_GT(OSTimeCmp(a, b, OSTIME_CMP_TIME), 0);
    EXPECT_LT(OSTimeCmp(a, b, OSTIME_CMP_DATE), 0);
    EXPECT_LT(OSTimeCmp(a, b, OSTIME_CMP_DATE | OSTIME_CMP_TIME), 0);
    EXPECT_EQ(OSTimeCmp(a, b, 0), 0);
}

TEST(AgTime, SecondsAndCalendarTexts)
{
    // Fixes the zone so the expected seconds do not depend on the machine. The setting stays in
    // force for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    OSTime t = OSTimeSecondTime(1709629622); // 2024-03-05 09:07:02 UTC, a Tuesday
    EXPECT_EQ(t.wYear, 2024);
    EXPECT_EQ(t.byMonth, 3);
    EXPECT_EQ(t.byDay, 5);
    EXPECT_EQ(t.byHour, 9);
    EXPECT_EQ(t.byWeekDay, 2);
    EXPECT_EQ(SecondFromOSTime(t), 1709629622);

    char *iso = ISO8601TimeFromStr("20240305_090702");
    ASSERT_NE(iso, nullptr);
    EXPECT_STREQ(iso, "2024-03-05 09:07:02");
    EXPECT_EQ(SecondFromISO8601Time(iso), 1709629622);
    free(iso);
    // One digit short gives null here, although TimeFromStr accepts a text of that shape.
    EXPECT_EQ(ISO8601TimeFromStr("20240305_09070"), nullptr);
    EXPECT_EQ(ISO8601TimeFromStr(nullptr), nullptr);
    EXPECT_EQ(SecondFromISO8601Time("2024-03"), -1);
}

TEST(AgCrc64, CheckValueAndTable)
{
    EXPECT_EQ(MyOSComputeCRC("123456789", 9), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(MyOSComputeCRC("", 0), 0ull);
    // In a table built from the most significant bit first, entry 1 is the polynomial itself, so
    // this line pins the CRC variant.
    EXPECT_EQ(OS_m_alwCRCTable[1], 0x42F0E1EBA9EA3693ull);
    // A flipped bit changes the value.
    EXPECT_NE(MyOSComputeCRC("123456788", 9), 0x62EC59E3F1A4F00Aull);
}

} // namespace
