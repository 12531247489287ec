// A clock that test programs can stand still: a program that replaces the C
// library's time() answers through FixedClockTime, so every caller of
// time() in it (the commit records' time among them) reads the fixed second
// while one is set, and the real time otherwise.
//
//     extern "C" time_t time(time_t *pt) { return FixedClockTime(g_tmFixed, pt); }
#pragma once

#include <ctime>

// tmFixed when above 0, else the real time; stored through pt when given.
inline time_t FixedClockTime(time_t tmFixed, time_t *pt)
{
    time_t t = tmFixed;
    if (t <= 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        t = ts.tv_sec;
    }
    if (pt != nullptr)
        *pt = t;
    return t;
}
