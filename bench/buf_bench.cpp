// Buffer pool figures, side by side in balanced rounds (bench_abba.h):
//   - the writers: a checkpoint (BUFFlushAll) of a pool whose every page is
//     dirty, against pwrite of the same pages one by one plus one fdatasync
//     of the file; pages per second and fsyncs per 1000 pages;
//   - the hit path: BUFLatch shared + BUFUnlatch of a resident page, on 1
//     thread and on 8 threads (distinct pages and one page), against a
//     std::shared_mutex lock_shared/unlock_shared pair.
//
//   bench_buf_bench [DIR (default /tmp)] [pages (default 16384)] [rounds (default 7)]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_abba.h"
#include "bench/bench_pool.h"
#include "os/bytes.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"

namespace {

std::atomic<Uint64_t> g_lwFsyncs{0};

int CountingFsync(int fd)
{
    g_lwFsyncs.fetch_add(1);
    return fsync(fd);
}

// Dirties every page (not timed), then times a checkpoint.
double PoolFlush(Count32_t dwPages, Uint64_t *plwFsyncs)
{
    for (Id32_t p = 0; p < dwPages; p++) {
        PageP_t pg = BUFLatch(0, p, (Mode_t)-1, nullptr);
        if (pg == nullptr) {
            fprintf(stderr, "latch of page %u failed\n", p);
            exit(1);
        }
        BUFMarkDirtyNoLog(pg);
        pg->lwPageSequence++;
        BUFUnlatch(pg);
    }
    BenchPoolLsnEnd().fetch_add(4096);
    g_lwFsyncs.store(0);
    auto t0 = std::chrono::steady_clock::now();
    if (!BUFFlushAll()) {
        fprintf(stderr, "flush-all failed\n");
        exit(1);
    }
    double s = BenchSecondsSince(t0);
    *plwFsyncs = g_lwFsyncs.load();
    return s;
}

// Seconds for nThreads x nPairs latch pairs; bSame: all on page 0.
double PoolHits(int nThreads, long nPairs, bool bSame)
{
    std::vector<std::thread> vt;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nThreads; t++) {
        vt.emplace_back([=] {
            Id32_t pg = bSame ? 0 : (Id32_t)(t * 64 + 1);
            for (long i = 0; i < nPairs; i++)
                BUFUnlatch(BUFLatch(0, pg, 1, nullptr));
        });
    }
    for (auto &t : vt)
        t.join();
    return BenchSecondsSince(t0);
}

double MutexHits(int nThreads, long nPairs, bool bSame)
{
    static std::shared_mutex am[8 * 16];
    std::vector<std::thread> vt;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nThreads; t++) {
        vt.emplace_back([=] {
            std::shared_mutex &m = am[bSame ? 0 : t * 16];
            for (long i = 0; i < nPairs; i++) {
                m.lock_shared();
                m.unlock_shared();
            }
        });
    }
    for (auto &t : vt)
        t.join();
    return BenchSecondsSince(t0);
}

} // namespace

int main(int argc, char **argv)
{
    std::string strDir = argc > 1 ? argv[1] : "/tmp";
    Count32_t dwPages = argc > 2 ? (Count32_t)atoi(argv[2]) : 16384;
    int nRounds = argc > 3 ? atoi(argv[3]) : 7;
    if (!OSInitialize())
        return 1;
    std::string strPath = strDir + "/buf_bench.dbf";
    unlink(strPath.c_str());
    Handle_t hFile = OSCreateFile(strPath.c_str(), PAGE_SIZE_DATA, dwPages, FALSE);
    if (hFile == nullptr)
        return 1;
    Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA);
    for (Id32_t p = 0; p < dwPages; p++) {
        memset(s, 0, PAGE_SIZE_DATA);
        s[44] = 19;
        OSWriteFile(hFile, s, p, 1, FALSE);
    }
    OSVirtualFree(s);
    OSFileSync(hFile);

    if (!BenchPoolStart(hFile, dwPages + 256))
        return 1;
    os_file_set_fsync_fn(CountingFsync);

    printf("buffer pool: %u pages of 8 KiB in %s, %d rounds\n", dwPages, strDir.c_str(), nRounds);
    std::vector<Uint64_t> vFsyncs;
    BenchPair w = BenchAbba(
        nRounds, [&] { return BenchPlainWrite(strPath, dwPages, 0); },
        [&] {
            Uint64_t n = 0;
            double d = PoolFlush(dwPages, &n);
            vFsyncs.push_back(n);
            return d;
        });
    BenchPrint("writers: checkpoint vs pwrite+fdatasync", w, 0.8, "pwrite", "pool");
    double dPool = BenchMedian(w.aSecondsB), dPlain = BenchMedian(w.aSecondsA);
    printf("  pool %.0f pages/s, plain %.0f pages/s, pool fsyncs per 1000 pages %.2f (plain %.2f)\n",
           dwPages / dPool, dwPages / dPlain,
           1000.0 * BenchMedian(std::vector<double>(vFsyncs.begin(), vFsyncs.end())) / dwPages,
           1000.0 / dwPages);

    // Resident pages for the hit path.
    for (Id32_t p = 0; p < 8 * 64 + 2 && p < dwPages; p++)
        BUFUnlatch(BUFLatch(0, p, 1, nullptr));
    const long nPairs = 2000000;
    struct {
        const char *what;
        int threads;
        bool same;
        long pairs;
    } hits[] = {{"hit path: 1 thread", 1, false, nPairs},
                {"hit path: 8 threads, distinct pages", 8, false, nPairs / 4},
                {"hit path: 8 threads, one page", 8, true, nPairs / 4}};
    for (auto &c : hits) {
        BenchPair p = BenchAbba(
            nRounds, [&] { return MutexHits(c.threads, c.pairs, c.same); },
            [&] { return PoolHits(c.threads, c.pairs, c.same); });
        // Within 1.5x of the shared mutex on distinct pages.
        BenchPrint(c.what, p, c.same ? 0 : 1 / 1.5, "shared_mutex", "pool");
    }
    os_file_set_fsync_fn(nullptr);
    BenchPoolStop();
    OSCloseFile(hFile);
    unlink(strPath.c_str());
    OSDestroy();
    return 0;
}
