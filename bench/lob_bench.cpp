// Large-object figures, side by side in balanced rounds (bench_abba.h):
// writing a value of 1 MiB and of 64 MiB with LOBAppend (1 MiB per call, a
// transaction per 8 MiB)
// into a buffer pool over one data file, against write() of a plain file of
// the same size in 1 MiB calls (neither side syncs); and reading it back
// whole with LOBRead against read() of the plain file. MB/s per side.
//
// The pool is checkpointed after each value, outside the timing.
// The engine runs over the stand-ins of bench_engine.h: an extent
// allocator over the one data file, a transaction table of one writer and
// one reader per round, redo that marks pages dirty and undo that only
// counts (as the segment tests' world does).
//
//   bench_lob_bench [DIR (default /tmp)] [rounds (default 3)]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/acc_services.h"
#include "access/heap_page.h"
#include "access/lob.h"
#include "access/lob_liblock.h"
#include "bench/bench_abba.h"
#include "bench/bench_engine.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/segment/seg_internal.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/ut_threadvar.h"

namespace {

constexpr Count32_t kExtents = 8000; // 64000 pages: the rounds of both sizes

// The engine's stand-ins (bench_engine.h) with the appliers of the heap
// data pages and the large objects' index pages.
void InstallStandins()
{
    BenchEngineInstall();
    PHBlockRegisterLogOps();
    LIBlockRegisterRedoAppliers();
    LIBlockRegisterUndoOps();
}

SegInfo_t g_si{};

// One value written through the interface, 1 MiB per call, a transaction
// per 8 MiB (a transaction's updated-page records are bounded); its
// descriptor.
Lob_t WriteValue(const std::vector<Uint8_t> &src, double *pdSeconds)
{
    Lob_t h = LOBInit(TRUE);
    SegId_t seg = g_si.segId;
    LOBSetLocatorInfo(h, nullptr, nullptr, &seg, &g_si, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < src.size(); off += 8 << 20) {
        AcXid_t a = BenchBegin();
        LOBSetLocatorInfo(h, &a, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (size_t o = off; o < std::min(src.size(), off + (8 << 20)); o += 1 << 20) {
            const size_t n = std::min<size_t>(1 << 20, src.size() - o);
            if (!LOBAppend(h, (Caddr_t)src.data() + o, n))
                BenchFail("LOBAppend");
        }
        BenchCommit(a);
    }
    *pdSeconds = BenchSecondsSince(t0);
    // The pool's dirty pages written back outside the timing, as the plain
    // side's page cache is left to the kernel: the next round finds free
    // frames.
    if (!BUFFlushAll())
        BenchFail("BUFFlushAll");
    return h;
}

double ReadValue(Lob_t h, std::vector<Uint8_t> &dst)
{
    AcXid_t r = BenchBegin();
    LOBSetLocatorInfo(h, &r, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    if (!LOBSeek(h, 0, FALSE))
        BenchFail("LOBSeek");
    Size_t got = 0;
    if (!LOBRead(h, (Caddr_t)dst.data(), dst.size(), &got) || got != dst.size())
        BenchFail("LOBRead");
    return BenchSecondsSince(t0);
}

double PlainWrite(const std::string &strPath, const std::vector<Uint8_t> &src)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < src.size(); off += 1 << 20) {
        const size_t n = std::min<size_t>(1 << 20, src.size() - off);
        if (write(fd, src.data() + off, n) != (ssize_t)n) {
            perror("write");
            exit(1);
        }
    }
    double d = BenchSecondsSince(t0);
    close(fd);
    return d;
}

double PlainRead(const std::string &strPath, std::vector<Uint8_t> &dst)
{
    int fd = open(strPath.c_str(), O_RDONLY);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < dst.size(); off += 1 << 20) {
        const size_t n = std::min<size_t>(1 << 20, dst.size() - off);
        if (read(fd, dst.data() + off, n) != (ssize_t)n) {
            perror("read");
            exit(1);
        }
    }
    double d = BenchSecondsSince(t0);
    close(fd);
    return d;
}

void PrintMBs(const char *name, const BenchPair &p, size_t bytes)
{
    const double mb = (double)bytes / 1e6;
    printf("%-34s large object %8.1f MB/s  plain file %8.1f MB/s  (time ratio %.2fx, range %.2f-%.2f)\n",
           name, mb / BenchMedian(p.aSecondsA), mb / BenchMedian(p.aSecondsB), p.dMedian, p.dLow, p.dHigh);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    if (!OSInitialize() || !MemoryContextInit())
        return 1;
    const std::string strPath = strDir + "/lob_bench.dbf", strPlain = strDir + "/lob_bench.plain";
    InstallStandins();
    (void)BenchEngineStart(strPath, kExtents, 24576);
    SegInfo_t d{};
    d.segId = SEG_ID_NONE;
    d.lwInitSize = SEG_EXTENT_BYTES;
    d.lwNextSize = SEG_EXTENT_BYTES;
    const SegId_t data = SEGCreateSegment(acxid_of(5), &d);
    SegInfo_t x = d;
    x.segId = SEG_ID_NONE;
    const SegId_t index = SEGCreateSegment(acxid_of(5), &x);
    if (data == SEG_ID_NONE || index == SEG_ID_NONE)
        BenchFail("segment creation");
    g_si = d;
    g_si.segId = data;
    g_si.byNeedLogging = 1;
    g_si.byPctFree = 10;
    g_si.byPctUsed = 40;
    g_si.byItsNum = 1;
    g_si.bNeedTOAST = TRUE;
    g_si.TOASTSID = index;

    for (size_t mib : {(size_t)1, (size_t)64}) {
        std::vector<Uint8_t> src(mib << 20), dst(mib << 20);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (Uint8_t)(i * 2654435761u >> 13);
        const int n = mib == 1 ? rounds * 4 : rounds;
        std::vector<Lob_t> values;
        BenchPair w = BenchAbba(
            n,
            [&] {
                double s = 0;
                values.push_back(WriteValue(src, &s));
                return s;
            },
            [&] { return PlainWrite(strPlain, src); });
        BenchPair r = BenchAbba(
            n,
            [&] {
                double s = ReadValue(values.back(), dst);
                if (memcmp(dst.data(), src.data(), src.size()) != 0)
                    BenchFail("read-back comparison");
                return s;
            },
            [&] { return PlainRead(strPlain, dst); });
        char name[64];
        snprintf(name, sizeof(name), "write %zu MiB (1 MiB per call)", mib);
        PrintMBs(name, w, src.size());
        snprintf(name, sizeof(name), "read %zu MiB whole", mib);
        PrintMBs(name, r, src.size());
        for (Lob_t h : values) {
            AcXid_t a = BenchBegin();
            LOBSetLocatorInfo(h, &a, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (!LOBEmpty(h))
                BenchFail("LOBEmpty");
            BenchCommit(a);
        }
    }
    unlink(strPlain.c_str());
    unlink(strPath.c_str());
    return 0;
}
