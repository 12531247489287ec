// Direct-path writes and read-ahead, side by side in balanced rounds
// (bench_abba.h):
//   - a direct-path load: every page of a file taken from a direct-path
//     handle, filled and written by the thread's flush thread (gathered
//     asynchronous writes, one sync per group), against pwrite of the same
//     pages one by one plus one fdatasync;
//   - a sequential scan through the pool that keeps four 64-page runs
//     prefetched ahead of itself, against plain O_DIRECT reads of 64-page runs.
//
//   bench_buf_dp_bench [DIR (default /tmp)] [MiB (default 1024)] [rounds (default 6)]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

constexpr Count32_t kRun = 64;      // pages per read-ahead run and per plain read
constexpr Count32_t kRunsAhead = 4; // runs the scan keeps in flight ahead of itself

double DirectPath(Count32_t dwPages, Uint32_t dwRound)
{
    AcXid_t x;
    x.dwQuadPart = 0x10001;
    auto t0 = std::chrono::steady_clock::now();
    Handle_t h = BUFDPWriteBegin(x);
    if (h == nullptr) {
        fprintf(stderr, "direct-path begin failed\n");
        exit(1);
    }
    for (Id32_t p = 0; p < dwPages; p++) {
        PageP_t pg = BUFDPWriteAlloc(h, 0, p);
        if (pg == nullptr) {
            fprintf(stderr, "direct-path page %u failed\n", p);
            exit(1);
        }
        ((Caddr_t)pg)[44] = 19;
        kv_put_le32((Caddr_t)pg + 100, p ^ dwRound);
    }
    if (!BUFDPWriteEnd(h)) {
        fprintf(stderr, "direct-path end failed\n");
        exit(1);
    }
    return BenchSecondsSince(t0);
}

// Every page latched and released in order; the run after the one being
// read is prefetched first. The pool is emptied of the file before.
double PoolScan(Count32_t dwPages)
{
    BUFDropDataFile(0);
    auto t0 = std::chrono::steady_clock::now();
    const Count32_t dwAhead = kRun * kRunsAhead;
    BUFPrefetchRange(0, 0, std::min(dwAhead, dwPages));
    Uint64_t lwSum = 0;
    for (Id32_t p = 0; p < dwPages; p++) {
        if (p % kRun == 0 && p + dwAhead < dwPages)
            BUFPrefetchRange(0, p + dwAhead, std::min<Count32_t>(kRun, dwPages - p - dwAhead));
        PageP_t pg = BUFLatch(0, p, 1, nullptr);
        if (pg == nullptr) {
            fprintf(stderr, "latch of page %u failed\n", p);
            exit(1);
        }
        lwSum += kv_get_le32((Caddr_t)pg + 100);
        BUFUnlatch(pg);
    }
    double d = BenchSecondsSince(t0);
    if (lwSum == 1)
        printf(" ");
    return d;
}

double PlainScan(const std::string &strPath, Count32_t dwPages)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0)
        fd = open(strPath.c_str(), O_RDONLY);
    Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA * kRun);
    Uint64_t lwSum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (Id32_t p = 0; p < dwPages; p += kRun) {
        const Count32_t n = std::min<Count32_t>(kRun, dwPages - p);
        if (pread(fd, s, (size_t)n * PAGE_SIZE_DATA, (off_t)p * PAGE_SIZE_DATA) !=
            (ssize_t)n * PAGE_SIZE_DATA) {
            perror("pread");
            exit(1);
        }
        for (Count32_t i = 0; i < n; i++)
            lwSum += kv_get_le32(s + (size_t)i * PAGE_SIZE_DATA + 100);
    }
    double d = BenchSecondsSince(t0);
    if (lwSum == 1)
        printf(" ");
    OSVirtualFree(s);
    close(fd);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const Count32_t dwMiB = argc > 2 ? (Count32_t)atoi(argv[2]) : 1024;
    int nRounds = argc > 3 ? atoi(argv[3]) : 6;
    const Count32_t dwPages = dwMiB * 128;
    if (!OSInitialize())
        return 1;
    std::string strPath = strDir + "/buf_dp_bench.dbf";
    unlink(strPath.c_str());
    Handle_t hFile = OSCreateFile(strPath.c_str(), PAGE_SIZE_DATA, dwPages, FALSE);
    if (hFile == nullptr || !BenchPoolStart(hFile, 16384))
        return 1;
    printf("direct path and read-ahead: %u MiB (%u pages) in %s, pool of %u pages, %d rounds\n", dwMiB,
           dwPages, strDir.c_str(), (unsigned)DB_CFG_BUF_DATA_BUFFER_PAGES, nRounds);
    Uint32_t dwRound = 0;
    BenchPair w = BenchAbba(
        nRounds, [&] { return BenchPlainWrite(strPath, dwPages, ++dwRound); },
        [&] { return DirectPath(dwPages, ++dwRound); });
    BenchPrint("direct-path load vs pwrite+fdatasync", w, 0.8, "pwrite", "dp");
    printf("  direct path %.0f pages/s, plain %.0f pages/s\n", dwPages / BenchMedian(w.aSecondsB),
           dwPages / BenchMedian(w.aSecondsA));
    BenchPair r = BenchAbba(
        nRounds, [&] { return PlainScan(strPath, dwPages); }, [&] { return PoolScan(dwPages); });
    BenchPrint("scan with prefetch vs O_DIRECT reads", r, 0.8, "odirect", "pool");
    printf("  pool %.1f MiB/s, plain %.1f MiB/s\n", dwMiB / BenchMedian(r.aSecondsB),
           dwMiB / BenchMedian(r.aSecondsA));
    BenchPoolStop();
    OSCloseFile(hFile);
    unlink(strPath.c_str());
    OSDestroy();
    return 0;
}
