// Time conversion into the calling thread's own buffer, and the clocks.
#pragma once

#include "os/types.h"

// Broken-down time as the system gives it, each field widened to 64 bits
// (months from 0, years from 1900).  Every engine thread owns one in its
// per-thread block (tmBuf).
typedef struct tagTmData {
    Int_t tm_sec;
    Int_t tm_min;
    Int_t tm_hour;
    Int_t tm_mday;
    Int_t tm_mon;
    Int_t tm_year;
    Int_t tm_wday;
    Int_t tm_yday;
    Int_t tm_isdst;
    Int_t tm_gmtoff;     // seconds east of UTC
    const char *tm_zone; // time-zone abbreviation (a system text)
} TmData, TmData_t, *TmDataP_t;

// The time as UTC broken-down time, in the calling thread's buffer (tmBuf of
// its per-thread block; a thread without a block gets a thread-local one);
// NULL when the time cannot be converted.  Valid until the thread converts
// again.
TmData *gmtime_linux_(Time_t tmTime);
// The same in the system's local time zone.
TmData *localtime_linux_(Time_t tmTime);

// Monotonic clock in microseconds (seconds x 1000000 + nanoseconds / 1000);
// 0 when the clock cannot be read.
Uint64_t OSGetInstanceCurrentTime();
// Processor time of the calling thread in microseconds, computed the same way.
Uint64_t OSGetThreadCpuTime();
// The current UTC time in the C library's fixed 26-byte asctime form
// ("Wed Jun 30 21:49:08 1993\n"); szBuf holds at least 26 bytes.  FALSE when
// the time cannot be read.
Bool_t OSGetCurrentTimeStr(char *szBuf);
