// Large-object figures, side by side in balanced rounds (bench_abba.h):
// writing a value of 1 MiB and of 64 MiB with LOBAppend (1 MiB per call, a
// transaction per 8 MiB)
// into a buffer pool over one data file, against write() of a plain file of
// the same size in 1 MiB calls (neither side syncs); and reading it back
// whole with LOBRead against read() of the plain file. MB/s per side.
//
// The pool is checkpointed after each value, outside the timing.
// The engine runs over stand-ins: an extent allocator over the one data
// file, a transaction table of one writer and one reader per round, redo
// that marks pages dirty and undo that only counts (as the segment tests'
// world does).
//
//   bench_lob_bench [DIR (default /tmp)] [rounds (default 3)]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "access/acc_services.h"
#include "access/heap_page.h"
#include "access/lob.h"
#include "access/lob_liblock.h"
#include "bench/bench_abba.h"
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
Handle_t g_hFile = nullptr;
std::vector<bool> g_used(kExtents, false);
Uint64_t g_lwGamSeq = 100;
std::atomic<Lsn_t> g_lsnEnd{512};
Uint64_t g_lwUla = 1000;

struct Txn {
    SnapshotDesc_t snap{};
    Mode8_t state = TXN_STATE_ACTIVE;
    Scn_t commit{};
};
std::map<Uint32_t, Txn> g_txns;
std::map<Uint64_t, Uint32_t> g_byPhy;
Scn_t g_sys = scn_make(1000, 0);
Uint32_t g_nextXid = 0x10001;
Uint64_t g_nextPhy = 0x100000001ull;

AcXid_t Begin()
{
    const Uint32_t x = g_nextXid;
    g_nextXid += 0x10000;
    Txn &t = g_txns[x];
    t.snap.snapScn = g_sys;
    t.snap.pXid.QuadPart = g_nextPhy;
    g_byPhy[g_nextPhy++] = x;
    return acxid_of(x);
}
void Commit(AcXid_t a)
{
    g_sys.dwScnBase += 2;
    g_txns[a.dwQuadPart].state = TXN_STATE_COMMITTED;
    g_txns[a.dwQuadPart].commit = g_sys;
    g_sys.dwScnBase += 1;
}

void InstallStandins()
{
    BUFHooks_t bh{};
    bh.fnGetFileHandle = [](Id16_t f) -> Handle_t { return f == 0 ? g_hFile : nullptr; };
    bh.fnFlushLog = [](Lsn_t) -> Bool_t { return TRUE; };
    bh.fnGetLastLsn = []() -> Lsn_t { return g_lsnEnd.load(); };
    bh.fnSetRestartLsn = [](Lsn_t) -> Bool_t { return TRUE; };
    bh.fnWriteBWRLog = [](const BWRLog_t *, Count_t) {};
    BUFSetHooks(&bh);

    SEGHooks_t sh = *SEGGetHooks();
    sh.fnBeginUpdate = [](AcXid_t, Id16_t, Bool_t, Count32_t) -> Handle_t { return (Handle_t)&g_used; };
    sh.fnAllocExtent = [](Handle_t, Uint64_t *plwSeq, Bool_t, Bool_t) -> PageId_t {
        for (size_t e = 1; e < g_used.size(); e++) {
            if (!g_used[e]) {
                g_used[e] = true;
                *plwSeq = ++g_lwGamSeq;
                return seg_pip(0, (Id32_t)(e * 8));
            }
        }
        return SEG_PIP_NONE;
    };
    sh.fnFreeExtent = [](Handle_t, PageId_t pip, Uint64_t) -> Bool_t {
        g_used[seg_pip_page(pip) / 8] = false;
        return TRUE;
    };
    sh.fnEndUpdate = [](Handle_t) {};
    sh.fnIsTempFile = [](Id16_t, Bool_t *pb) -> Bool_t {
        *pb = FALSE;
        return TRUE;
    };
    sh.fnGetCurrentUla = [](AcXid_t) {
        RowIdPart_t r;
        r.QuadPart = 77;
        return r;
    };
    sh.fnEndNTA = [](AcXid_t, RowIdPartP_t) -> Bool_t { return TRUE; };
    sh.fnGetSnapshotScn = [](AcXid_t) { return g_sys; };
    SEGSetHooks(&sh);

    LRHooks_t lh{};
    lh.pfnWriteRedo = [](AcXid_t aXid, PageIdPart_t, PageP_t pp, LogType_t, const Uint8_t *,
                         Size16_t) -> Count_t {
        g_lsnEnd.fetch_add(64);
        return pp == nullptr ? 1 : (BUFMarkDirty(pp, aXid, 1) ? 1 : 0);
    };
    lh.pfnWriteUndo = [](AcXid_t aXid, Size_t, const Uint8_t *) -> RowIdPart_t {
        RowIdPart_t r;
        r.QuadPart = ++g_lwUla;
        auto it = g_txns.find(aXid.dwQuadPart);
        if (it != g_txns.end())
            it->second.snap.snapUla = r;
        return r;
    };
    lh.pfnPageId = [](PageP_t pp) {
        PageIdPart_t p;
        p.QuadPart = seg_pip(BUFGetFileId(pp), BUFGetPageId(pp));
        return p;
    };
    lh.pfnIsTempFile = sh.fnIsTempFile;
    lh.pfnLatch = [](Id16_t f, Id32_t n) { return BUFLatch(f, n, (Mode_t)-1, nullptr); };
    lh.pfnAlloc = BUFAlloc;
    lh.pfnUnlatch = BUFUnlatch;
    LRSetHooks(&lh);

    AccServices_t s{};
    s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
        auto it = g_txns.find(a.dwQuadPart);
        return it == g_txns.end() ? nullptr : &it->second.snap;
    };
    s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
        auto it = g_byPhy.find(p.QuadPart);
        if (it == g_byPhy.end()) {
            *pScn = scn_make(0, 0);
            return TXN_STATE_COMMITTED;
        }
        *pScn = g_txns[it->second].commit;
        return g_txns[it->second].state;
    };
    s.pfnGetSysScn = []() { return g_sys; };
    s.pfnCompareUla = [](RowIdPart_t a, RowIdPart_t b) -> Int_t {
        if (a.QuadPart == b.QuadPart)
            return 0;
        if (a.QuadPart == 0)
            return -1;
        if (b.QuadPart == 0)
            return 1;
        return a.QuadPart < b.QuadPart ? -1 : 1;
    };
    s.pfnPreUpdate = BUFPreUpdate;
    s.pfnMarkDirtyNoLog = BUFMarkDirtyNoLog;
    s.pfnPageId = lh.pfnPageId;
    s.pfnLatch = [](Id16_t f, Id32_t n, Int_t m, ScnP_t c) { return BUFLatch(f, n, (Mode_t)m, c); };
    s.pfnUnlatch = BUFUnlatch;
    s.pfnTryUpgrade = BUFTryUpgrade;
    s.pfnDegradeLatch = BUFDegradeLatch;
    s.pfnIsCurrent = BUFIsCurrent;
    s.pfnUpdatePageInfo = SEGUpdatePageInfo;
    AccSetServices(&s);
    PHBlockRegisterLogOps();
    LIBlockRegisterRedoAppliers();
    LIBlockRegisterUndoOps();
}

SegInfo_t g_si{};

void Fail(const char *what)
{
    fprintf(stderr, "%s failed (engine code 0x%08x)\n", what, (unsigned)ELOGGetLastError());
    exit(1);
}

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
        AcXid_t a = Begin();
        LOBSetLocatorInfo(h, &a, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (size_t o = off; o < std::min(src.size(), off + (8 << 20)); o += 1 << 20) {
            const size_t n = std::min<size_t>(1 << 20, src.size() - o);
            if (!LOBAppend(h, (Caddr_t)src.data() + o, n))
                Fail("LOBAppend");
        }
        Commit(a);
    }
    *pdSeconds = BenchSecondsSince(t0);
    // The pool's dirty pages written back outside the timing, as the plain
    // side's page cache is left to the kernel: the next round finds free
    // frames.
    if (!BUFFlushAll())
        Fail("BUFFlushAll");
    return h;
}

double ReadValue(Lob_t h, std::vector<Uint8_t> &dst)
{
    AcXid_t r = Begin();
    LOBSetLocatorInfo(h, &r, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    if (!LOBSeek(h, 0, FALSE))
        Fail("LOBSeek");
    Size_t got = 0;
    if (!LOBRead(h, (Caddr_t)dst.data(), dst.size(), &got) || got != dst.size())
        Fail("LOBRead");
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
    unlink(strPath.c_str());
    g_hFile = OSCreateFile(strPath.c_str(), PAGE_SIZE_DATA, kExtents * 8, FALSE);
    if (g_hFile == nullptr)
        return 1;
    DB_CFG_BUF_DATA_BUFFER_PAGES = 24576;
    InstallStandins();
    if (!BUFStartup() || !BUFMount() || !BUFOpen() || !SEGStartup() || !SEGOpen())
        Fail("engine start");
    SegInfo_t d{};
    d.segId = SEG_ID_NONE;
    d.lwInitSize = SEG_EXTENT_BYTES;
    d.lwNextSize = SEG_EXTENT_BYTES;
    const SegId_t data = SEGCreateSegment(acxid_of(5), &d);
    SegInfo_t x = d;
    x.segId = SEG_ID_NONE;
    const SegId_t index = SEGCreateSegment(acxid_of(5), &x);
    if (data == SEG_ID_NONE || index == SEG_ID_NONE)
        Fail("segment creation");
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
                    Fail("read-back comparison");
                return s;
            },
            [&] { return PlainRead(strPlain, dst); });
        char name[64];
        snprintf(name, sizeof(name), "write %zu MiB (1 MiB per call)", mib);
        PrintMBs(name, w, src.size());
        snprintf(name, sizeof(name), "read %zu MiB whole", mib);
        PrintMBs(name, r, src.size());
        for (Lob_t h : values) {
            AcXid_t a = Begin();
            LOBSetLocatorInfo(h, &a, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (!LOBEmpty(h))
                Fail("LOBEmpty");
            Commit(a);
        }
    }
    unlink(strPlain.c_str());
    unlink(strPath.c_str());
    return 0;
}
