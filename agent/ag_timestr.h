// Protocol time strings "YYYYMMDD_HHMMSS" (any character may stand at
// position 8; a 14-character text has a one-digit second).  An all-zero date
// stands for "no date" and is accepted without a date check.
#pragma once

#include "os/types.h"
#include "agent/ag_time.h"

#define AG_TIMESTR_LEN 15

// Reads and validates a time string; raises ERR_INT_INVALID_PARA for null
// and ERR_PT_INVALID_TIME for a bad text.  The weekday is computed.
OSTime TimeFromStr(const char *szText);
// A new time string (free with free()); raises ERR_OS_MEMORY_FAILURE.
char *TimeToStr(OSTime tm);
// Seconds since the epoch of a local time string; 0 for null.
Int64_t SecondTimeFromStr(const char *szText);
// The time string of the local time of an instant.
char *StrFromSecondTime(Int64_t lwSeconds);
