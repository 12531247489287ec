// Segment figures over a buffer pool and one data file, the tablespaces and
// the transaction manager played by stand-ins (redo records are not kept):
//   - page allocation and free through the free-space tree: a page taken
//     with the space search (SEGBeginSearch, SEGSearchNext) and reported
//     full, then reported empty again (SEGUpdatePageInfo); operations (an
//     allocation or a free) per second on 1 and 8 threads, each thread in a
//     segment of its own and all 8 in one segment;
//   - a direct-path allocation of a segment's pages (SEGDPBegin,
//     SEGDPGetPage, SEGDPEnd: pages written by the direct-path buffers, the
//     segment extended as it goes, the levels settled at the end) against
//     pwrite of the same number of pages one by one plus one fdatasync, side
//     by side in balanced rounds (bench_abba.h).
//
//   bench_seg_bench [DIR (default /tmp)] [MiB (default 256)] [rounds (default 6)]
#include <string>
#include <vector>

#include "bench/bench_pool.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "tests/support/seg_standins.h"

namespace {

// ------------------------------------------------------------ stand-ins

// The tablespaces and the transaction manager as the segment tests play
// them (tests/support/seg_standins.h); redo only marks the page dirty and
// undo is not kept.
Count_t WriteRedo(AcXid_t aXid, PageIdPart_t, PageP_t pp, LogType_t, const Uint8_t *, Size16_t)
{
    return pp == nullptr || BUFMarkDirty(pp, aXid, 1) ? 1 : 0;
}
RowIdPart_t WriteUndo(AcXid_t, Size_t, const Uint8_t *)
{
    RowIdPart_t r;
    r.QuadPart = 1000;
    return r;
}

void InstallStandIns()
{
    segstandin::InstallLogHooks(WriteRedo, WriteUndo);
    segstandin::InstallSegServices(true);
}

AcXid_t Xid(Uint32_t n)
{
    AcXid_t x;
    x.dwQuadPart = 0x10000 + n;
    return x;
}

SegInfo_t NewSegment(Uint32_t dwXid, Uint64_t lwInitExtents, Uint64_t lwNextExtents)
{
    SegInfo_t si{};
    si.segId = SEG_ID_NONE;
    si.lwInitSize = lwInitExtents * 65536;
    si.lwNextSize = lwNextExtents * 65536;
    si.wTableSpaceId = 0;
    if (SEGCreateSegment(Xid(dwXid), &si) == SEG_ID_NONE) {
        fprintf(stderr, "segment creation failed\n");
        exit(1);
    }
    return si;
}

// ------------------------------------------------------------ allocation

// nOps pages taken and reported full, then each reported empty again.
Count64_t AllocFree(SegInfo_t si, Uint32_t dwXid, long nOps)
{
    const AcXid_t x = Xid(dwXid);
    std::vector<PageIdPart_t> pages;
    pages.reserve(64);
    Count64_t n = 0;
    for (long i = 0; i < nOps; i += 64) {
        for (int k = 0; k < 64; k++, n++) {
            SegSearchHandleP_t h = SEGBeginSearch(x, si.segId, &si, 100, 12);
            PageP_t pp = h != nullptr ? SEGSearchNext(h) : nullptr;
            if (pp == nullptr) {
                fprintf(stderr, "space search failed\n");
                exit(1);
            }
            BUFPreUpdate(x, pp);
            pp->byPagePfs = 6;
            BUFMarkDirty(pp, x, 1);
            SEGUpdatePageInfo(x, pp, 1);
            pages.push_back(segstandin::PageIdOf(pp));
            BUFUnlatch(pp);
            SEGEndSearch(h);
        }
        for (PageIdPart_t p : pages) {
            PageP_t pp = BUFLatch(p.wFileId, p.dwPageId, (Mode_t)-1, nullptr);
            BUFPreUpdate(x, pp);
            pp->byPagePfs = 1;
            BUFMarkDirty(pp, x, 1);
            SEGUpdatePageInfo(x, pp, 1);
            BUFUnlatch(pp);
            n++;
        }
        pages.clear();
    }
    return n;
}

// Operations per second of nThreads engine threads; bShared: one segment
// for all.
double AllocFreeRate(int nThreads, bool bShared, long nOps)
{
    std::vector<SegInfo_t> segs;
    for (int t = 0; t < (bShared ? 1 : nThreads); t++)
        segs.push_back(NewSegment(100 + t, 16, 16));
    struct Arg {
        SegInfo_t si;
        Uint32_t dwXid;
        long nOps;
        Count64_t n;
    };
    std::vector<Arg> args;
    for (int t = 0; t < nThreads; t++)
        args.push_back(Arg{segs[bShared ? 0 : t], (Uint32_t)(200 + t), nOps, 0});
    std::vector<Thread_t> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (Arg &a : args) {
        threads.push_back(OSCreateThread(
            [](void *p) -> void * {
                Arg *a = static_cast<Arg *>(p);
                a->n = AllocFree(a->si, a->dwXid, a->nOps);
                SEGDetatch();
                return nullptr;
            },
            &a, 0, "seg_bench"));
    }
    for (Thread_t t : threads)
        OSWaitThreadToFinish(t);
    const double d = BenchSecondsSince(t0);
    Count64_t n = 0;
    for (const Arg &a : args)
        n += a.n;
    for (SegInfo_t &si : segs)
        SEGDropSegment(Xid(1), &si);
    return n / d;
}

// ------------------------------------------------------------ direct path

double DirectPath(Count32_t dwPages, Uint32_t dwRound)
{
    SegInfo_t si = NewSegment(1, 4, 64);
    auto t0 = std::chrono::steady_clock::now();
    SEGDPHandleP_t h = SEGDPBegin(Xid(1), &si);
    if (h == nullptr) {
        fprintf(stderr, "direct-path begin failed\n");
        exit(1);
    }
    for (Count32_t i = 0; i < dwPages; i++) {
        PageP_t pp = SEGDPGetPage(h, TRUE);
        if (pp == nullptr) {
            fprintf(stderr, "direct-path page %u failed\n", i);
            exit(1);
        }
        kv_put_le32((Caddr_t)pp + 100, i ^ dwRound);
        pp->byPagePfs = 6;
    }
    SEGDPRecordLastPfs(h, 6);
    if (!SEGDPEnd(h)) {
        fprintf(stderr, "direct-path end failed\n");
        exit(1);
    }
    BUFFlushAll(); // the segment's own pages, as the load's pages are on disk
    const double d = BenchSecondsSince(t0);
    SEGDropSegment(Xid(1), &si);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const Count32_t dwMiB = argc > 2 ? (Count32_t)atoi(argv[2]) : 256;
    const int nRounds = argc > 3 ? atoi(argv[3]) : 6;
    const Count32_t dwPages = dwMiB * 128;
    // Room for the load, its tree pages and the allocation segments.
    const Count32_t dwFilePages = dwPages + dwPages / 16 + 65536;
    if (!OSInitialize())
        return 1;
    std::string strPath = strDir + "/seg_bench.dbf";
    unlink(strPath.c_str());
    Handle_t hFile = OSCreateFile(strPath.c_str(), PAGE_SIZE_DATA, dwFilePages, FALSE);
    if (hFile == nullptr || !BenchPoolStart(hFile, 32768))
        return 1;
    segstandin::Pool().used.assign(dwFilePages / 8, false);
    InstallStandIns();
    if (!SEGStartup() || !SEGOpen())
        return 1;

    printf("segments: file of %u pages in %s, pool of %u pages\n", dwFilePages, strDir.c_str(),
           (unsigned)DB_CFG_BUF_DATA_BUFFER_PAGES);
    const long nOps = 20000;
    printf("page allocation and free through the free-space tree (%ld pages per thread):\n", nOps);
    printf("  1 thread:                 %.0f ops/s\n", AllocFreeRate(1, false, nOps));
    printf("  8 threads, own segments:  %.0f ops/s\n", AllocFreeRate(8, false, nOps));
    printf("  8 threads, one segment:   %.0f ops/s\n", AllocFreeRate(8, true, nOps));

    printf("direct-path allocation of %u MiB (%u pages), %d rounds:\n", dwMiB, dwPages, nRounds);
    Uint32_t dwRound = 0;
    BenchPair w = BenchAbba(
        nRounds, [&] { return BenchPlainWrite(strPath, dwPages, ++dwRound); },
        [&] { return DirectPath(dwPages, ++dwRound); });
    BenchPrint("direct-path allocation vs pwrite+fdatasync", w, 0.8, "pwrite", "dp");
    printf("  direct path %.0f pages/s, plain %.0f pages/s\n", dwPages / BenchMedian(w.aSecondsB),
           dwPages / BenchMedian(w.aSecondsA));

    SEGClose();
    SEGShutdown();
    BenchPoolStop();
    OSCloseFile(hFile);
    unlink(strPath.c_str());
    OSDestroy();
    return 0;
}
