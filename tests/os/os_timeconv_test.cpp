// Conversion into the thread's buffer and the clocks.
#include "src/os/os_timeconv.h"

#include "os/threadvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

TEST(OsTimeconv, GmtimeFillsEveryFieldOfTheThreadBuffer)
{
    // 2024-02-29 23:59:58 UTC, a Thursday, day 59 of the year.
    TmData *p = gmtime_linux_(1709251198);
    ASSERT_NE(p, nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 mean February 2024. Day 59 is 31 +
    // 28, counted from 0.
    EXPECT_EQ(p->tm_year, 124);
    EXPECT_EQ(p->tm_mon, 1);
    EXPECT_EQ(p->tm_mday, 29);
    EXPECT_EQ(p->tm_hour, 23);
    EXPECT_EQ(p->tm_min, 59);
    EXPECT_EQ(p->tm_sec, 58);
    EXPECT_EQ(p->tm_wday, 4);
    EXPECT_EQ(p->tm_yday, 59);
    EXPECT_EQ(p->tm_gmtoff, 0);
    // The same thread gets the same buffer; another thread its own.
    EXPECT_EQ(gmtime_linux_(0), p);
    TmData *other = nullptr;
    std::thread([&] { other = gmtime_linux_(0); }).join();
    // The other thread has ended, so only the address is compared, not what it points to.
    EXPECT_NE(other, p);
    // The later call with 0 overwrote the buffer, so a result lasts only until the thread's next
    // conversion.
    EXPECT_EQ(p->tm_year, 70);
}

TEST(OsTimeconv, LocaltimeFollowsTheTimeZone)
{
    const char *old = getenv("TZ");
    // Copied because setenv can invalidate the pointer that getenv returned.
    std::string saved = old != nullptr ? old : "";
    // POSIX offsets count westward, so UTC-8 lies eight hours east and second 0 is 08:00.
    setenv("TZ", "UTC-8", 1);
    tzset();
    TmData *p = localtime_linux_(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tm_hour, 8);
    EXPECT_EQ(p->tm_gmtoff, 8 * 3600);
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(OsTimeconv, ClocksAndTimeString)
{
    Uint64_t a = OSGetInstanceCurrentTime();
    Uint64_t b = OSGetInstanceCurrentTime();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
    // Without volatile the loop could be optimised away and use no CPU time.
    volatile Uint64_t spin = 0;
    for (int i = 0; i < 2000000; ++i)
        spin = spin + (Uint64_t)i;
    EXPECT_GT(OSGetThreadCpuTime(), 0u);

    char buf[26];
    ASSERT_TRUE(OSGetCurrentTimeStr(buf));
    EXPECT_EQ(strlen(buf), 25u);
    EXPECT_EQ(buf[24], '\n');
    EXPECT_EQ(buf[3], ' ');
}

TEST(OsTimeconv, ThreadWithABlockConvertsIntoItsTmBuf)
{
    ThreadVarP_t pVars = os_new_thread_vars();
    ASSERT_NE(pVars, nullptr);
    ThreadVarP_t pOld = ThreadVarsSwitchTo(pVars);
    TmData *p = gmtime_linux_(86400);
    EXPECT_EQ(p, &pVars->tmBuf);
    EXPECT_EQ(pVars->tmBuf.tm_mday, 2);
    // Switched back before the free, or the thread would be left with a freed block as its current
    // one.
    ThreadVarsSwitchTo(pOld);
    os_free_thread_vars(pVars);
}
