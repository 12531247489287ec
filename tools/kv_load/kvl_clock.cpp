// The loader's clock. With KV_LOAD_CLOCK=S in the environment (S seconds
// since the epoch, above 0) every caller of time() in kv_load reads the
// second S, the time its commit records carry among them: a test places
// commits at exact time points (for restores to a time point) without
// waiting for the clock. Without it time() is the real time.
#include <cstdlib>
#include <ctime>

#include "tests/support/fixed_clock.h"

namespace {

time_t kvl_fixed_second()
{
    static const time_t s_tm = [] {
        const char *sz = getenv("KV_LOAD_CLOCK");
        if (sz == nullptr || *sz == '\0')
            return (time_t)0;
        char *pEnd = nullptr;
        const long long v = strtoll(sz, &pEnd, 10);
        return *pEnd == '\0' && v > 0 ? (time_t)v : (time_t)0;
    }();
    return s_tm;
}

} // namespace

extern "C" time_t time(time_t *pt)
{
    return FixedClockTime(kvl_fixed_second(), pt);
}
