// Protocol time strings.
#include "agent/ag_timestr.h"

#include <cstdio>
#include <cstring>

#include "agent/ag_error.h"
#include "agent/ag_string.h"

// A field read as OSatoi reads it: blanks, sign, then digits.
static Int32_t ag_time_field(const char *szText, size_t dwFrom, size_t dwTo, size_t dwLen)
{
    // The zero fill supplies the terminator, since at most 7 characters are copied. Stopping at
    // dwLen lets the second field of a 14-character text hold just one digit.
    char buf[8] = {0};
    size_t n = 0;
    for (size_t i = dwFrom; i < dwTo && i < dwLen && n < sizeof(buf) - 1; i++) {
        buf[n++] = szText[i];
    }
    return OSatoi(buf);
}

// Weekday of a valid date, counted from Sunday 2 January 2000.
static Int8_t ag_weekday_of(const OSTime &tm)
{
    OSTime ref{};
    ref.wYear = 2000;
    ref.byMonth = 1;
    ref.byDay = 2;
    Int32_t days = 0;
    OSTimeDayInterval(&ref, &tm, &days);
    // The remainder takes the sign of days, so dates before the reference need the added 7: 1
    // January 2000 gives -1, then 6, a Saturday.
    return (Int8_t)(((days % 7) + 7) % 7);
}

OSTime TimeFromStr(const char *szText)
{
    OSTime tm{};
    if (szText == nullptr) {
        AG_RAISE(ERR_INT_INVALID_PARA);
        return tm;
    }
    // Looking one character past the limit is enough to tell a text that is too long without
    // scanning all of it.
    size_t len = strnlen(szText, AG_TIMESTR_LEN + 1);
    if (len < AG_TIMESTR_LEN - 1 || len > AG_TIMESTR_LEN) {
        AG_RAISE(ERR_PT_INVALID_TIME);
        return tm;
    }
    Int32_t year = ag_time_field(szText, 0, 4, len);
    Int32_t month = ag_time_field(szText, 4, 6, len);
    Int32_t day = ag_time_field(szText, 6, 8, len);
    Int32_t hour = ag_time_field(szText, 9, 11, len);
    Int32_t minute = ag_time_field(szText, 11, 13, len);
    Int32_t second = ag_time_field(szText, 13, 15, len);

    tm.wYear = (Int16_t)year;
    tm.byMonth = (Int8_t)month;
    tm.byDay = (Int8_t)day;
    // An all-zero date skips the month lookup, which would otherwise index the table at -1, and
    // keeps weekday 0. Its time of day is still checked below.
    if (!(year == 0 && month == 0 && day == 0)) {
        if (month < 1 || month > 12) {
            AG_RAISE(ERR_PT_INVALID_TIME);
            return tm;
        }
        Int32_t mlen = g_DaysOfMonth[month - 1] + ((month == 2 && OSTimeIsLeapYear(year)) ? 1 : 0);
        if (day < 1 || day > mlen) {
            AG_RAISE(ERR_PT_INVALID_TIME);
            return tm;
        }
        // This needs the year, month and day stored above and already validated.
        tm.byWeekDay = ag_weekday_of(tm);
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        AG_RAISE(ERR_PT_INVALID_TIME);
        return tm;
    }
    tm.byHour = (Int8_t)hour;
    tm.byMinute = (Int8_t)minute;
    tm.bySecond = (Int8_t)second;
    return tm;
}

char *TimeToStr(OSTime tm)
{
    char buf[32];
    // The output has the layout TimeFromStr reads, for example "20240131_235959".
    snprintf(buf, sizeof(buf), "%.4u%.2u%.2u_%.2u%.2u%.2u", (unsigned)tm.wYear, (unsigned)tm.byMonth,
             (unsigned)tm.byDay, (unsigned)tm.byHour, (unsigned)tm.byMinute, (unsigned)tm.bySecond);
    char *copy = strdup(buf);
    if (copy == nullptr) {
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    return copy;
}

Int64_t SecondTimeFromStr(const char *szText)
{
    // Null is answered here because TimeFromStr would raise for it.
    if (szText == nullptr) {
        return 0;
    }
    return SecondFromOSTime(TimeFromStr(szText));
}

char *StrFromSecondTime(Int64_t lwSeconds)
{
    // An instant that cannot be converted to local time comes out as "00000000_000000".
    return TimeToStr(OSTimeSecondTime(lwSeconds));
}
