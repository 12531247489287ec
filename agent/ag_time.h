// Calendar time: a compact local date and time with Gregorian day
// arithmetic, and conversions to and from second counts and the calendar
// text "YYYY-MM-DD HH:MM:SS".
#pragma once

#include "os/types.h"

// A local calendar time, 8 bytes, passed by value.  All zero stands for an
// absent date in the protocol's time strings.
typedef struct tagOSTime {
    Int16_t wYear;    // full year (2024)
    Int8_t byMonth;   // 1 to 12
    Int8_t byDay;     // 1 to 31
    Int8_t byHour;    // 0 to 23
    Int8_t byMinute;  // 0 to 59
    Int8_t bySecond;  // 0 to 59
    Int8_t byWeekDay; // 0 to 6, 0 being Sunday
} OSTime, OSTime_t, *OSTimeP_t;
static_assert(sizeof(OSTime) == 8);

// Parts compared by OSTimeCmp.
#define OSTIME_CMP_DATE 0x1
#define OSTIME_CMP_TIME 0x2

extern const Int32_t g_DaysOfMonth[12];
extern const Int32_t g_DaysOfYear;
extern const Int32_t g_DaysOfWeek;

OSTime OSTimeCurTime();
OSTime OSTimeSecondTime(Int64_t lwSeconds);
// Seconds since the epoch of a local time; -1 when it cannot be represented.
Int64_t SecondFromOSTime(OSTime tm);
// Negative, zero or positive as tm1 is earlier than, equal to or later than
// tm2 in the parts selected by dwParts (OSTIME_CMP_DATE, OSTIME_CMP_TIME).
Int64_t OSTimeCmp(OSTime tm1, OSTime tm2, Uint32_t dwParts);
// Moves the date by dwDays; hour, minute, second and weekday are copied
// unchanged.  FALSE for a null out pointer or a year-0 date crossing a year.
Bool_t OSTimeDayAdjust(OSTime tm, Int32_t dwDays, OSTime *pOut);
// Days from the first date to the second (time of day ignored).
Bool_t OSTimeDayInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pDays);
// Week boundaries (weeks start on Sunday) between the two dates.
Bool_t OSTimeWeekInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pWeeks);
// (second year - first year) * 12 + second month - first month.
Bool_t OSTimeMonthInterval(const OSTime *pFirst, const OSTime *pSecond, Int32_t *pMonths);
Bool_t OSTimeIsLeapYear(Int32_t dwYear);
// "YYYYMMDD_HHMMSS" to a new "YYYY-MM-DD HH:MM:SS" (free with free()), or
// null for a text that is not exactly 15 characters.
char *ISO8601TimeFromStr(const char *szTime);
// Seconds since the epoch of a local "YYYY-MM-DD HH:MM:SS"; -1 for a null
// text or one shorter than 19 characters.
Int64_t SecondFromISO8601Time(const char *szTime);
