// Spin mutex against std::mutex: nanoseconds per acquire/release pair,
// uncontended on one thread and contended by 2, 4 and 8 threads
// incrementing one counter. Prints a table; the goal is an uncontended pair
// within 1.2x of std::mutex.
//
//   bench_os_mutex_bench [pairs, default 2000000]
//
// A contended run of N threads makes the same number of pairs in all as the
// uncontended one, each thread its Nth.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "src/os/os_init.h"
#include "src/os/os_mutex.h"
#include "src/os/os_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_pair(Clock::time_point t0, Clock::time_point t1, long lPairs)
{
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)lPairs;
}

volatile long g_lCounter = 0;

double bench_os_uncontended(long lPairs)
{
    Mutex_t m;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    auto t0 = Clock::now();
    for (long i = 0; i < lPairs; i++) {
        OSAcquireMutexX(&m, "bench");
        g_lCounter = g_lCounter + 1;
        OSReleaseMutex(&m);
    }
    return ns_per_pair(t0, Clock::now(), lPairs);
}

double bench_std_uncontended(long lPairs)
{
    std::mutex m;
    auto t0 = Clock::now();
    for (long i = 0; i < lPairs; i++) {
        m.lock();
        g_lCounter = g_lCounter + 1;
        m.unlock();
    }
    return ns_per_pair(t0, Clock::now(), lPairs);
}

struct OSContended {
    Mutex_t m;
    long lPairs;
};

void *os_contended_body(void *pArg)
{
    OSContended *c = static_cast<OSContended *>(pArg);
    for (long i = 0; i < c->lPairs; i++) {
        OSAcquireMutexX(&c->m, "bench");
        g_lCounter = g_lCounter + 1;
        OSReleaseMutex(&c->m);
    }
    return nullptr;
}

double bench_os_contended(int nThreads, long lPairs)
{
    OSContended c;
    OSInitializeMutex(&c.m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    c.lPairs = lPairs;
    // Engine threads (OSCreateThread) so that each has its descriptor and
    // statistics, as in the engine.
    auto t0 = Clock::now();
    std::vector<Thread_t> threads;
    for (int i = 0; i < nThreads; i++)
        threads.push_back(OSCreateThread(os_contended_body, &c, 0, "bench"));
    for (Thread_t t : threads)
        OSWaitThreadToFinish(t);
    return ns_per_pair(t0, Clock::now(), lPairs * nThreads);
}

double bench_std_contended(int nThreads, long lPairs)
{
    std::mutex m;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < nThreads; i++) {
        threads.emplace_back([&] {
            for (long j = 0; j < lPairs; j++) {
                m.lock();
                g_lCounter = g_lCounter + 1;
                m.unlock();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return ns_per_pair(t0, Clock::now(), lPairs * nThreads);
}

} // namespace

int main(int argc, char **argv)
{
    long lPairs = (argc > 1) ? atol(argv[1]) : 2000000;
    if (lPairs <= 0)
        lPairs = 2000000;
    if (const char *szSpin = getenv("KV_BENCH_MUTEX_SPIN"))
        g_dwMutexExclusiveSpinCnt = (Count32_t)atol(szSpin);
    if (!OSInitialize()) {
        fprintf(stderr, "OSInitialize failed\n");
        return 1;
    }
    // The engine process always runs several threads; the C library takes
    // cheaper paths while a process has never had a second thread, so one is
    // started (and ended) before measuring.
    std::thread([] {}).join();
    // Warm-up.
    bench_os_uncontended(lPairs / 10);
    bench_std_uncontended(lPairs / 10);

    double fOsU = bench_os_uncontended(lPairs);
    double fStdU = bench_std_uncontended(lPairs);

    printf("hardware threads: %u, pairs per run: %ld\n", std::thread::hardware_concurrency(), lPairs);
    printf("%-28s %14s %14s %10s\n", "case", "OSMutex ns", "std::mutex ns", "ratio");
    printf("%-28s %14.2f %14.2f %10.2f\n", "uncontended, 1 thread", fOsU, fStdU, fOsU / fStdU);
    for (int nThreads : {2, 4, 8}) {
        const long lEach = lPairs / nThreads;
        double fOsC = bench_os_contended(nThreads, lEach);
        double fStdC = bench_std_contended(nThreads, lEach);
        char szCase[40];
        snprintf(szCase, sizeof szCase, "contended, %d threads", nThreads);
        printf("%-28s %14.2f %14.2f %10.2f\n", szCase, fOsC, fStdC, fOsC / fStdC);
    }
    printf("goal: uncontended ratio <= 1.20: %s\n", (fOsU / fStdU <= 1.2) ? "met" : "NOT met");
    OSDestroy();
    return 0;
}
