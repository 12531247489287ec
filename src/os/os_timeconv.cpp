// Time conversion and clocks; see os_timeconv.h.
#include "src/os/os_timeconv.h"

#include <ctime>

#include "os/threadvar.h"

namespace {

// The buffer of a thread that has no per-thread block (yet).
thread_local TmData gt_tmBufNoVars;

// The calling thread's conversion buffer: tmBuf of its per-thread block.
TmData *os_thread_tmbuf()
{
    // Tested at each call: once a thread gets a block, later results go there, while earlier ones
    // stay in the fallback buffer.
    return gt_Vars != nullptr ? &gt_Vars->tmBuf : &gt_tmBufNoVars;
}

TmData *os_tm_copy(const struct tm &tmSys)
{
    // Both conversions write here, so a localtime_linux_ call overwrites the thread's previous
    // gmtime_linux_ result.
    TmData *p = os_thread_tmbuf();
    p->tm_sec = tmSys.tm_sec;
    p->tm_min = tmSys.tm_min;
    p->tm_hour = tmSys.tm_hour;
    p->tm_mday = tmSys.tm_mday;
    p->tm_mon = tmSys.tm_mon;
    p->tm_year = tmSys.tm_year;
    p->tm_wday = tmSys.tm_wday;
    p->tm_yday = tmSys.tm_yday;
    p->tm_isdst = tmSys.tm_isdst;
    p->tm_gmtoff = tmSys.tm_gmtoff;
    p->tm_zone = tmSys.tm_zone;
    return p;
}

Uint64_t os_clock_us(clockid_t clk)
{
    struct timespec ts;
    if (clock_gettime(clk, &ts) != 0)
        return 0;
    // Part microseconds are dropped: 2 s and 3500999 ns give 2003500.
    return (Uint64_t)ts.tv_sec * 1000000u + (Uint64_t)ts.tv_nsec / 1000u;
}

} // namespace

TmData *gmtime_linux_(Time_t tmTime)
{
    time_t t = (time_t)tmTime;
    struct tm tmSys;
    // Converting into a local first leaves the thread's previous result intact on failure.
    if (gmtime_r(&t, &tmSys) == nullptr)
        return nullptr;
    return os_tm_copy(tmSys);
}

TmData *localtime_linux_(Time_t tmTime)
{
    time_t t = (time_t)tmTime;
    struct tm tmSys;
    if (localtime_r(&t, &tmSys) == nullptr)
        return nullptr;
    return os_tm_copy(tmSys);
}

Uint64_t OSGetInstanceCurrentTime()
{
    // The starting point is unspecified, so only differences between readings mean anything.
    return os_clock_us(CLOCK_MONOTONIC);
}

Uint64_t OSGetThreadCpuTime()
{
    // Time the thread spends sleeping or blocked does not count.
    return os_clock_us(CLOCK_THREAD_CPUTIME_ID);
}

Bool_t OSGetCurrentTimeStr(char *szBuf)
{
    if (szBuf == nullptr)
        return FALSE;
    time_t now = time(nullptr);
    if (now == (time_t)-1)
        return FALSE;
    struct tm tmSys;
    // Works in tmSys and szBuf, leaving the thread's conversion buffer undisturbed.
    if (gmtime_r(&now, &tmSys) == nullptr || asctime_r(&tmSys, szBuf) == nullptr)
        return FALSE;
    return TRUE;
}
