// B-tree figures on a warm buffer pool holding the whole index (8-byte keys
// and a 4-byte column):
// - bulk load of N sorted keys into an empty index, rows/s, against
//   std::sort of the same keys shuffled (side by side in balanced rounds,
//   bench_abba.h);
// - point lookups (BTFetchByKey on a unique scan, random keys present in
//   the tree) on 1 and 8 engine threads, against std::map::find (1 thread)
//   and a binary search of a sorted std::vector of the same keys (1 and 8
//   threads);
// - inserts of new keys in random order (BTInsertTuple, a transaction per
//   100 rows) on 1 and 8 engine threads into the tree of N keys, against
//   std::map::insert of the same keys (1 thread).
//
// The engine runs over the stand-ins of bench_engine.h (an extent
// allocator over one data file, a transaction table, redo that only marks
// pages dirty, undo that only numbers its records) and a lock table for
// the segment and split locks.
//
//   bench_btree_bench [keys (default 1000000; 10000000 as in the figures)] [DIR (default /tmp)] [rounds
//   (default 6)]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "access/acc_services.h"
#include "access/btree.h"
#include "bench/bench_abba.h"
#include "bench/bench_engine.h"
#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/segment/seg.h"
#include "src/storage/segment/seg_internal.h"
#include "src/utils/util/simp_cmp.h"

namespace {

void ReleaseLocks(AcXid_t a);

// A commit ends the transaction and gives back the locks it still holds
// (the bulk load's segment lock).
void Commit(AcXid_t a)
{
    BenchCommit(a);
    ReleaseLocks(a);
}

// ---- a lock table: split locks (mode 16) are exclusive per id and may be
// taken again by their holder; the segment's scan and row modes are shared.
struct Lock {
    Uint32_t owner = 0;
    int n = 0;
};
std::mutex g_lockMu;
std::condition_variable g_lockCv;
std::map<Uint64_t, Lock> g_locks;

bool try_lock(AcXid_t a, Uint64_t id)
{
    Lock &l = g_locks[id];
    if (l.n != 0 && l.owner != a.dwQuadPart) {
        return false;
    }
    l.owner = a.dwQuadPart;
    l.n++;
    return true;
}

Bool_t LockSegment(AcXid_t a, Uint64_t id, Mode_t mode)
{
    if (mode != BT_LOCK_SMO) {
        return TRUE;
    }
    std::unique_lock<std::mutex> g(g_lockMu);
    g_lockCv.wait(g, [&] { return try_lock(a, id); });
    return TRUE;
}

Bool_t TryLockSegment(AcXid_t a, Uint64_t id, Mode_t mode)
{
    if (mode != BT_LOCK_SMO) {
        return TRUE;
    }
    std::lock_guard<std::mutex> g(g_lockMu);
    return try_lock(a, id) ? TRUE : FALSE;
}

Bool_t UnlockSegment(AcXid_t a, Uint64_t id)
{
    std::lock_guard<std::mutex> g(g_lockMu);
    auto it = g_locks.find(id);
    if (it != g_locks.end() && it->second.owner == a.dwQuadPart && --it->second.n == 0) {
        g_locks.erase(it);
        g_lockCv.notify_all();
    }
    return TRUE;
}

void ReleaseLocks(AcXid_t a)
{
    std::lock_guard<std::mutex> g(g_lockMu);
    for (auto it = g_locks.begin(); it != g_locks.end();) {
        it = it->second.owner == a.dwQuadPart ? g_locks.erase(it) : std::next(it);
    }
    g_lockCv.notify_all();
}

// The engine's stand-ins (bench_engine.h), with the services the B-tree
// asks besides and the lock table.
void InstallStandins()
{
    // Transactions 10, 11, 12, ..., each with the physical id 2^32 plus its
    // own: engine threads' ids spread over every hash the engine keeps.
    BenchTxns &T = BenchTxnTable();
    T.dwNextXid = 10;
    T.dwXidStep = 1;
    T.lwNextPhy = 0x100000000ull + 10;
    BenchEngineInstall();
    AccServices_t s = *AccGetServices();
    s.pfnGetIsoLevel = [](AcXid_t) -> Mode_t { return 1; };
    s.pfnUpgradeLatch = BUFUpgradeLatch;
    s.pfnGetCRScn = BUFGetCRScn;
    s.pfnSetCRScn = BUFSetCRScn;
    s.pfnSetReadError = BUFSetReadError;
    AccSetServices(&s);
    LRRegisterAllRedoAppliers();
    BTHooks_t h{};
    h.fnLockSegment = LockSegment;
    h.fnTryLockSegment = TryLockSegment;
    h.fnUnlockSegment = UnlockSegment;
    h.fnWaitOnTxn = [](AcXid_t, AcXid_t, SegIdPart_t, RowIdPart_t) -> Bool_t { return FALSE; };
    BTSetHooks(&h);
}

// ---- the index: an 8-byte key and a 4-byte column
AttrDesc_t g_attrs[2];

void MakeShape()
{
    g_attrs[0] = AttrDesc_t{};
    g_attrs[1] = AttrDesc_t{};
    g_attrs[0].dwAttrType = 20;
    g_attrs[0].wAttrNo = 0;
    g_attrs[0].byKeyProp = ATTR_KEY_ASC;
    g_attrs[0].fnKeyCmp = get_simp_cmp_func(20, 0);
    g_attrs[1].dwAttrType = 23;
    g_attrs[1].wAttrNo = 1;
}

// A new index segment with an empty leaf as its root.
SegInfo_t CreateIndex()
{
    SegInfo_t si{};
    si.segId = SEG_ID_NONE;
    si.lwInitSize = 4 * SEG_EXTENT_BYTES;
    si.lwNextSize = 64 * SEG_EXTENT_BYTES;
    si.byItsNum = 2;
    si.byPctFree = 10;
    si.byPctUsed = 40;
    si.byNeedLogging = 1;
    const AcXid_t a = BenchBegin();
    si.segId = SEGCreateSegment(a, &si);
    if (si.segId == SEG_ID_NONE) {
        BenchFail("segment creation");
    }
    RowId_t rid = {};
    PageP_t p = bt_get_new_page(a, &si, nullptr, &rid, PAGE_TYPE_PLBLOCK, TRUE, PLBLOCK_NO_POS, 0, nullptr,
                                nullptr, 0, nullptr);
    if (p == nullptr) {
        BenchFail("root leaf");
    }
    BUFUnlatch(p);
    RowIdPart_t r;
    r.QuadPart = rid.QuadPart;
    if (!SEGSetPrivPageId(a, si.segId, r)) {
        BenchFail("root pointer");
    }
    Commit(a);
    return si;
}

// Bulk loads the sorted keys; seconds.
double BulkLoad(SegInfo_t &si, const std::vector<Int64_t> &sorted)
{
    const AcXid_t a = BenchBegin();
    const Scn_t commit = BenchSysScn();
    auto t0 = std::chrono::steady_clock::now();
    Handle_t h = BTBeginBulkLoad(a, &si, 2, 1, 1, 0, g_attrs, si.segId, TRUE, commit);
    if (h == nullptr) {
        BenchFail("BTBeginBulkLoad");
    }
    Uint8_t k[8], v[4] = {1, 2, 3, 4};
    Caddr_t addrs[2] = {k, v};
    for (Int64_t key : sorted) {
        kv_put_le64(k, (Uint64_t)key);
        if (BTBulkLoadNext(h, addrs).QuadPart == BT_NO_ROOT) {
            BenchFail("BTBulkLoadNext");
        }
    }
    if (!BTEndBulkLoad(h)) {
        BenchFail("BTEndBulkLoad");
    }
    const double d = BenchSecondsSince(t0);
    Commit(a);
    return d;
}

// ---- threads
struct Work {
    const SegInfo_t *si;
    const std::vector<Int64_t> *keys; // lookups: keys in the tree; inserts: new keys
    size_t from, to;
    SnapshotDesc_t snap;
    bool bInsert;
};

void *Worker(void *pv)
{
    Work *w = static_cast<Work *>(pv);
    SegInfo_t si = *w->si;
    Uint8_t k[8], v[4] = {5, 6, 7, 8};
    Caddr_t addrs[2] = {k, v};
    if (w->bInsert) {
        AcXid_t a{};
        for (size_t i = w->from; i < w->to; i++) {
            if ((i - w->from) % 100 == 0) {
                a = BenchBegin();
            }
            kv_put_le64(k, (Uint64_t)(*w->keys)[i]);
            if (BTInsertTuple(a, &si, 2, 1, 1, 0, g_attrs, si.segId, addrs).QuadPart == BT_NO_ROOT) {
                BenchFail("BTInsertTuple");
            }
            if ((i - w->from) % 100 == 99 || i + 1 == w->to) {
                Commit(a);
            }
        }
        return nullptr;
    }
    const AcXid_t a = BenchBegin();
    Handle_t h = BTBeginUniqueScan(a, &w->snap, si.segId, &si, 2, 1, 1, 0, g_attrs);
    if (h == nullptr) {
        BenchFail("BTBeginUniqueScan");
    }
    for (size_t i = w->from; i < w->to; i++) {
        kv_put_le64(k, (Uint64_t)(*w->keys)[i]);
        if (!BTFetchByKey(h, addrs, nullptr)) {
            BenchFail("BTFetchByKey");
        }
    }
    BTEndScan(h);
    Commit(a);
    return nullptr;
}

// Runs the work split over n engine threads; seconds.
double Run(const SegInfo_t &si, const std::vector<Int64_t> &keys, int nThreads, bool bInsert)
{
    SnapshotDesc_t snap{};
    snap.snapScn = BenchSysScn();
    snap.pXid.QuadPart = INVALID_PHYXID;
    std::vector<Work> work(nThreads);
    const size_t per = keys.size() / nThreads;
    for (int t = 0; t < nThreads; t++) {
        work[t] = Work{&si, &keys, per * t, t + 1 == nThreads ? keys.size() : per * (t + 1), snap, bInsert};
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Thread_t> threads;
    for (int t = 0; t < nThreads; t++) {
        Thread_t th = OSCreateThread(Worker, &work[t], 0, "bt_bench");
        if (th == 0) {
            BenchFail("thread");
        }
        threads.push_back(th);
    }
    for (Thread_t th : threads) {
        OSWaitThreadToFinish(th);
    }
    return BenchSecondsSince(t0);
}

// Binary searches of the sorted keys for every probe, on the calling thread
// or on n threads splitting the probes; seconds.
double VectorLookups(const std::vector<Int64_t> &sorted, const std::vector<Int64_t> &probe, int nThreads)
{
    std::atomic<size_t> found{0};
    auto body = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; i++) {
            n += std::binary_search(sorted.begin(), sorted.end(), probe[i]) ? 1 : 0;
        }
        found += n;
    };
    auto t0 = std::chrono::steady_clock::now();
    if (nThreads == 1) {
        body(0, probe.size());
    } else {
        struct Arg {
            decltype(body) *fn;
            size_t from, to;
        };
        std::vector<Arg> args;
        const size_t per = probe.size() / nThreads;
        for (int t = 0; t < nThreads; t++) {
            args.push_back(Arg{&body, per * t, t + 1 == nThreads ? probe.size() : per * (t + 1)});
        }
        std::vector<Thread_t> threads;
        for (Arg &arg : args) {
            threads.push_back(OSCreateThread(
                [](void *p) -> void * {
                    Arg *x = static_cast<Arg *>(p);
                    (*x->fn)(x->from, x->to);
                    return nullptr;
                },
                &arg, 0, "vec_bench"));
        }
        for (Thread_t th : threads) {
            OSWaitThreadToFinish(th);
        }
    }
    const double d = BenchSecondsSince(t0);
    if (found.load() != probe.size()) {
        BenchFail("binary search");
    }
    return d;
}

void PrintRate(const char *name, double dSeconds, size_t n)
{
    printf("  %-44s %12.0f /s\n", name, (double)n / dSeconds);
}

} // namespace

int main(int argc, char **argv)
{
    const size_t N = argc > 1 ? (size_t)atoll(argv[1]) : 1000000;
    const std::string strDir = argc > 2 ? argv[2] : "/tmp";
    const int rounds = argc > 3 ? atoi(argv[3]) : 6;
    if (!OSInitialize()) {
        return 1;
    }
    // About 250 rows a leaf: room for the tree of N keys, its inserts and
    // a bulk-loaded copy per round, with slack.
    const Count32_t dwExtents = (Count32_t)(N / 250 / 8 * 4 + 4096);
    const std::string strPath = strDir + "/btree_bench.dbf";
    InstallStandins();
    MakeShape();
    (void)BenchEngineStart(strPath, dwExtents, (Count_t)(N / 250 * 3 + 8192));
    // Keys 0, 2, 4, ...: the inserts take odd ones.
    std::vector<Int64_t> sorted(N);
    for (size_t i = 0; i < N; i++) {
        sorted[i] = (Int64_t)(2 * i);
    }
    std::mt19937_64 rng(42);
    std::vector<Int64_t> shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    printf("B-tree of %zu keys (8-byte key, 4-byte column), pool of %lu pages, %d rounds\n", N,
           (unsigned long)DB_CFG_BUF_DATA_BUFFER_PAGES, rounds);

    // Bulk load into a fresh index each round (dropped after), against
    // std::sort of the shuffled keys.
    BenchPair bulk = BenchAbba(
        rounds,
        [&] {
            SegInfo_t si = CreateIndex();
            const double d = BulkLoad(si, sorted);
            const AcXid_t a = BenchBegin();
            if (!SEGDropSegment(a, &si)) {
                BenchFail("segment drop");
            }
            Commit(a);
            return d;
        },
        [&] {
            std::vector<Int64_t> v = shuffled;
            auto t0 = std::chrono::steady_clock::now();
            std::sort(v.begin(), v.end());
            return BenchSecondsSince(t0);
        });
    printf("bulk load: %.0f rows/s, std::sort %.0f keys/s (time ratio %.2fx, range %.2f-%.2f)\n",
           (double)N / BenchMedian(bulk.aSecondsA), (double)N / BenchMedian(bulk.aSecondsB), bulk.dMedian,
           bulk.dLow, bulk.dHigh);

    // The tree the lookups and inserts use.
    SegInfo_t si = CreateIndex();
    BulkLoad(si, sorted);
    const size_t nProbe = std::min<size_t>(N, 1000000);
    std::vector<Int64_t> probe(shuffled.begin(), shuffled.begin() + nProbe);
    Run(si, probe, 1, false); // warm
    printf("point lookups (%zu random keys):\n", nProbe);
    PrintRate("B-tree, 1 thread", Run(si, probe, 1, false), nProbe);
    PrintRate("B-tree, 8 threads", Run(si, probe, 8, false), nProbe);
    {
        std::map<Int64_t, Int32_t> m;
        for (Int64_t k : sorted) {
            m.emplace_hint(m.end(), k, 1);
        }
        auto t0 = std::chrono::steady_clock::now();
        size_t found = 0;
        for (Int64_t k : probe) {
            found += m.find(k) != m.end() ? 1 : 0;
        }
        const double d = BenchSecondsSince(t0);
        if (found != nProbe) {
            BenchFail("std::map");
        }
        PrintRate("std::map::find, 1 thread", d, nProbe);
    }
    PrintRate("sorted vector binary search, 1 thread", VectorLookups(sorted, probe, 1), nProbe);
    PrintRate("sorted vector binary search, 8 threads", VectorLookups(sorted, probe, 8), nProbe);

    // Inserts of odd keys in random order: a tenth of N on 1 thread, then as
    // many on 8 threads, into the same tree.
    const size_t nIns = std::max<size_t>(N / 10, 8);
    std::vector<Int64_t> odd;
    for (size_t i = 0; i < std::min(2 * nIns, N); i++) {
        odd.push_back(shuffled[i] + 1);
    }
    const size_t half = odd.size() / 2;
    std::vector<Int64_t> ins1(odd.begin(), odd.begin() + half), ins8(odd.begin() + half, odd.end());
    printf("inserts (random new keys, a transaction per 100):\n");
    PrintRate("B-tree, 1 thread", Run(si, ins1, 1, true), ins1.size());
    PrintRate("B-tree, 8 threads", Run(si, ins8, 8, true), ins8.size());
    {
        std::map<Int64_t, Int32_t> m;
        for (Int64_t k : sorted) {
            m.emplace_hint(m.end(), k, 1);
        }
        auto t0 = std::chrono::steady_clock::now();
        for (Int64_t k : ins1) {
            m.emplace(k, 1);
        }
        PrintRate("std::map::insert, 1 thread", BenchSecondsSince(t0), ins1.size());
    }
    unlink(strPath.c_str());
    return 0;
}
