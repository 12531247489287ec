// Calendar time and day arithmetic.
#include "agent/ag_time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Converts between second counts, the packed OSTime and calendar text, and moves or compares dates
// by Gregorian rules. Conversions to and from seconds pass through struct tm and the C library, so
// they depend on the process's time zone; the day arithmetic works from the month table and the
// leap rule alone. The table keeps February at 28, and the leap day is added where it is used.
// Intervals count both dates from 1 January of the earlier year and subtract.
const Int32_t g_DaysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const Int32_t g_DaysOfYear = 365;
const Int32_t g_DaysOfWeek = 7;

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 1 becomes year
// 2024, month 2. Weekdays count from Sunday as 0 on both sides.
static OSTime ag_time_from_tm(const struct tm *t)
{
    OSTime r{};
    r.wYear = (Int16_t)(t->tm_year + 1900);
    r.byMonth = (Int8_t)(t->tm_mon + 1);
    r.byDay = (Int8_t)t->tm_mday;
    r.byHour = (Int8_t)t->tm_hour;
    r.byMinute = (Int8_t)t->tm_min;
    r.bySecond = (Int8_t)t->tm_sec;
    r.byWeekDay = (Int8_t)t->tm_wday;
    return r;
}

OSTime OSTimeCurTime()
{
    return OSTimeSecondTime((Int64_t)time(nullptr));
}

OSTime OSTimeSecondTime(Int64_t lwSeconds)
{
    time_t t = (time_t)lwSeconds;
    struct tm b;
    // The conversion fails when the year does not fit struct tm; the caller then gets the all-zero
    // time.
    if (localtime_r(&t, &b) == nullptr) {
        return OSTime{};
    }
    return ag_time_from_tm(&b);
}

Int64_t SecondFromOSTime(OSTime tm)
{
    struct tm b;
    memset(&b, 0, sizeof(b));
    b.tm_year = tm.wYear - 1900;
    b.tm_mon = tm.byMonth - 1;
    b.tm_mday = tm.byDay;
    b.tm_hour = tm.byHour;
    b.tm_min = tm.byMinute;
    b.tm_sec = tm.bySecond;
    b.tm_wday = tm.byWeekDay;
    // -1 makes mktime work out daylight saving for that date; the 0 left by memset would declare
    // standard time and shift summer times.
    b.tm_isdst = -1;
    time_t t = mktime(&b);
    return (Int64_t)t;
}

// Packs the chosen fields into one number, a byte for each field below the year, so that
// subtracting two keys orders them from year down to second. The difference is not a duration:
// 01:00:00 gives 65536 and 00:59:59 gives 15163. With no part selected both keys are 0 and compare
// equal.
static Int64_t ag_time_key(OSTime tm, Uint32_t dwParts)
{
    Int64_t key = 0;
    if (dwParts & OSTIME_CMP_DATE) {
        key = (((Int64_t)tm.wYear * 256 + tm.byMonth) * 256 + tm.byDay) * 256;
    }
    if (dwParts & OSTIME_CMP_TIME) {
        key = ((key + tm.byHour) * 256 + tm.byMinute) * 256 + tm.bySecond;
    }
    return key;
}

Int64_t OSTimeCmp(OSTime tm1, OSTime tm2, Uint32_t dwParts)
{
    return ag_time_key(tm1, dwParts) - ag_time_key(tm2, dwParts);
}

Bool_t OSTimeIsLeapYear(Int32_t dwYear)
{
    if (dwYear % 400 == 0) {
        return TRUE;
    }
    return (dwYear % 4 == 0 && dwYear % 100 != 0) ? TRUE : FALSE;
}

// dwMonth must be 1 to 12, as it indexes the table unchecked.
static Int32_t ag_month_len(Int32_t dwYear, Int32_t dwMonth)
{
    Int32_t len = g_DaysOfMonth[dwMonth - 1];
    if (dwMonth == 2 && OSTimeIsLeapYear(dwYear)) {
        len++;
    }
    return len;
}

// Day of the year (1 January is 1) of a valid date.
static Int32_t ag_day_of_year(Int32_t dwYear, Int32_t dwMonth, Int32_t dwDay)
{
    Int32_t n = 0;
    for (Int32_t m = 1; m < dwMonth && m <= 12; m++) {
        n += g_DaysOfMonth[m - 1];
    }
    // The leap day counts only from March on: 1 March 2024 is 31 + 28 + 1 + 1 = 61.
    if (dwMonth >= 3 && OSTimeIsLeapYear(dwYear)) {
        n++;
    }
    return n + dwDay;
}

// Days from 1 January of dwBase to the date (dwBase <= the date's year).
static Int64_t ag_days_from_base(Int32_t dwBase, const OSTime *p)
{
    Int64_t n = 0;
    for (Int32_t y = dwBase; y < p->wYear; y++) {
        n += g_DaysOfYear + (OSTimeIsLeapYear(y) ? 1 : 0);
    }
    return n + ag_day_of_year(p->wYear, p->byMonth, p->byDay) - 1;
}

Bool_t OSTimeDayInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pDays)
{
    if (pFirst == nullptr || pSecond == nullptr || pDays == nullptr) {
        return FALSE;
    }
    // Starting at the smaller year keeps both year loops running upwards. From 31 December 2023 to
    // 1 January 2024 the counts are 364 and 365, giving 1; swapped dates give -1.
    Int32_t base = pFirst->wYear < pSecond->wYear ? pFirst->wYear : pSecond->wYear;
    *pDays = (Int32_t)(ag_days_from_base(base, pSecond) - ag_days_from_base(base, pFirst));
    return TRUE;
}

Bool_t OSTimeWeekInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pWeeks)
{
    // Adding the first weekday and taking off the second turns the day count into the distance
    // between the two weeks' Sundays. Saturday to the next day gives (6 + 1 - 0) / 7 = 1, Sunday
    // to the following Saturday (0 + 6 - 6) / 7 = 0. Both weekdays must match their dates.
    Int32_t days = 0;
    if (pWeeks == nullptr || !OSTimeDayInterval(pFirst, pSecond, &days)) {
        return FALSE;
    }
    *pWeeks = (pFirst->byWeekDay + days - pSecond->byWeekDay) / g_DaysOfWeek;
    return TRUE;
}

Bool_t OSTimeMonthInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pMonths)
{
    if (pFirst == nullptr || pSecond == nullptr || pMonths == nullptr) {
        return FALSE;
    }
    *pMonths = (pSecond->wYear - pFirst->wYear) * 12 + pSecond->byMonth - pFirst->byMonth;
    return TRUE;
}

Bool_t OSTimeDayAdjust(OSTime tm, Int32_t dwDays, OSTime *pOut)
{
    if (pOut == nullptr) {
        return FALSE;
    }
    OSTime out = tm;
    Int64_t n = (Int64_t)ag_day_of_year(tm.wYear, tm.byMonth, tm.byDay) + dwDays;
    Int32_t year = tm.wYear;
    // Day 0 is the last day of the year before: 1 January 2024 moved by -1 gives n = 0, then 365
    // in 2023, which is 31 December.
    while (n < 1) {
        if (tm.wYear == 0) {
            return FALSE;
        }
        year--;
        n += g_DaysOfYear + (OSTimeIsLeapYear(year) ? 1 : 0);
    }
    while (n > g_DaysOfYear) {
        bool leap = OSTimeIsLeapYear(year);
        // Day 366 still belongs to a leap year; going on would leave day 0 of the next year.
        if (leap && n == 366) {
            break;
        }
        if (tm.wYear == 0) {
            return FALSE;
        }
        n -= g_DaysOfYear + (leap ? 1 : 0);
        year++;
    }
    Int32_t month = 1;
    // n now lies within the length of the year, so this stops at December at the latest.
    while (n > ag_month_len(year, month)) {
        n -= ag_month_len(year, month);
        month++;
    }
    out.wYear = (Int16_t)year;
    out.byMonth = (Int8_t)month;
    out.byDay = (Int8_t)n;
    *pOut = out;
    return TRUE;
}

char *ISO8601TimeFromStr(const char *szTime)
{
    if (szTime == nullptr || strlen(szTime) != 15) {
        return nullptr;
    }
    // The template supplies the punctuation and the copies fill in the digits, skipping the
    // input's character 8. "20240131_235959" becomes "2024-01-31 23:59:59"; the characters are not
    // checked for being digits.
    char buf[] = "0000-00-00 00:00:00";
    memcpy(buf + 0, szTime + 0, 4);
    memcpy(buf + 5, szTime + 4, 2);
    memcpy(buf + 8, szTime + 6, 2);
    memcpy(buf + 11, szTime + 9, 2);
    memcpy(buf + 14, szTime + 11, 2);
    memcpy(buf + 17, szTime + 13, 2);
    return strdup(buf);
}

static int ag_atoi_n(const char *s, size_t n)
{
    char buf[8];
    if (n >= sizeof(buf)) {
        n = sizeof(buf) - 1;
    }
    memcpy(buf, s, n);
    buf[n] = '\0';
    return atoi(buf);
}

Int64_t SecondFromISO8601Time(const char *szTime)
{
    // Text after the 19th character is ignored, and the separators between the fields are not
    // examined.
    if (szTime == nullptr || strnlen(szTime, 19) < 19) {
        return -1;
    }
    struct tm b;
    memset(&b, 0, sizeof(b));
    b.tm_year = ag_atoi_n(szTime + 0, 4) - 1900;
    b.tm_mon = ag_atoi_n(szTime + 5, 2) - 1;
    b.tm_mday = ag_atoi_n(szTime + 8, 2);
    b.tm_hour = ag_atoi_n(szTime + 11, 2);
    b.tm_min = ag_atoi_n(szTime + 14, 2);
    b.tm_sec = ag_atoi_n(szTime + 17, 2);
    b.tm_isdst = -1;
    return (Int64_t)mktime(&b);
}
