// The engine under the access-method benchmarks (B-tree, large objects):
// the pool of bench_pool.h over file 0, the extents of that file handed
// out as the segment tests do (tests/support/seg_standins.h), and the
// transaction manager played by a table of transactions (snapshots,
// states, commit numbers), redo that only marks the page dirty and moves
// the log's end, and undo that only numbers its records and moves its
// transaction's snapshot past them, so that a transaction sees its own
// changes. Engine threads may begin, change and commit at once.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "access/acc_services.h"
#include "bench/bench_pool.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "tests/support/seg_standins.h"

struct BenchTxn {
    SnapshotDesc_t snap{};
    Mode8_t state = TXN_STATE_ACTIVE;
    Scn_t commit{};
};

// The transactions by active id, the active id of each physical id, the
// system change number and the next ids; under the mutex. A benchmark may
// set how active ids are numbered before its first transaction (the
// default: low 16 bits 1, as the large-object tests number them).
struct BenchTxns {
    std::mutex m;
    std::map<Uint32_t, BenchTxn> byId;
    std::map<Uint64_t, Uint32_t> byPhy;
    Scn_t sys = scn_make(1000, 0);
    Uint32_t dwNextXid = 0x10001;
    Uint32_t dwXidStep = 0x10000;
    Uint64_t lwNextPhy = 0x100000001ull;
    std::atomic<Uint64_t> lwUla{1000};
};

inline BenchTxns &BenchTxnTable()
{
    static BenchTxns t;
    return t;
}

inline void BenchFail(const char *what)
{
    fprintf(stderr, "%s failed (engine code 0x%08x)\n", what, (unsigned)ELOGGetLastError());
    exit(1);
}

// A new transaction whose snapshot is the system change number now.
inline AcXid_t BenchBegin()
{
    BenchTxns &T = BenchTxnTable();
    std::lock_guard<std::mutex> g(T.m);
    const Uint32_t x = T.dwNextXid;
    T.dwNextXid += T.dwXidStep;
    if (T.dwNextXid < x) {
        BenchFail("transaction id range");
    }
    BenchTxn &t = T.byId[x];
    t.snap.snapScn = T.sys;
    t.snap.pXid.QuadPart = T.lwNextPhy;
    T.byPhy[T.lwNextPhy++] = x;
    return acxid_of(x);
}

// Commits with a number above every snapshot taken before and below every
// snapshot taken after.
inline void BenchCommit(AcXid_t a)
{
    BenchTxns &T = BenchTxnTable();
    std::lock_guard<std::mutex> g(T.m);
    T.sys.dwScnBase += 2;
    T.byId[a.dwQuadPart].state = TXN_STATE_COMMITTED;
    T.byId[a.dwQuadPart].commit = T.sys;
    T.sys.dwScnBase += 1;
}

inline Scn_t BenchSysScn()
{
    BenchTxns &T = BenchTxnTable();
    std::lock_guard<std::mutex> g(T.m);
    return T.sys;
}

inline Count_t BenchWriteRedo(AcXid_t aXid, PageIdPart_t, PageP_t pp, LogType_t, const Uint8_t *, Size16_t)
{
    BenchPoolLsnEnd().fetch_add(64);
    return pp == nullptr ? 1 : (BUFMarkDirty(pp, aXid, 1) ? 1 : 0);
}

inline RowIdPart_t BenchWriteUndo(AcXid_t aXid, Size_t, const Uint8_t *)
{
    BenchTxns &T = BenchTxnTable();
    RowIdPart_t r;
    r.QuadPart = ++T.lwUla;
    std::lock_guard<std::mutex> g(T.m);
    auto it = T.byId.find(aXid.dwQuadPart);
    if (it != T.byId.end()) {
        it->second.snap.snapUla = r;
    }
    return r;
}

// The stand-ins installed: the log-record codec's hooks, the segment
// module's services and the access layer's services over the pool and the
// transaction table. The caller registers the appliers of its access
// method and may add services of its own.
inline void BenchEngineInstall()
{
    segstandin::InstallLogHooks(BenchWriteRedo, BenchWriteUndo);
    segstandin::InstallSegServices(true);
    SEGHooks_t sh = *SEGGetHooks();
    sh.fnGetSnapshotScn = [](AcXid_t) { return BenchSysScn(); };
    SEGSetHooks(&sh);

    AccServices_t s{};
    segstandin::SetPoolPageServices(&s);
    s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
        BenchTxns &T = BenchTxnTable();
        std::lock_guard<std::mutex> g(T.m);
        auto it = T.byId.find(a.dwQuadPart);
        return it == T.byId.end() ? nullptr : &it->second.snap;
    };
    s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
        BenchTxns &T = BenchTxnTable();
        std::lock_guard<std::mutex> g(T.m);
        auto it = T.byPhy.find(p.QuadPart);
        if (it == T.byPhy.end()) {
            *pScn = scn_make(0, 0);
            return TXN_STATE_COMMITTED;
        }
        *pScn = T.byId[it->second].commit;
        return T.byId[it->second].state;
    };
    s.pfnGetSysScn = []() { return BenchSysScn(); };
    s.pfnCompareUla = [](RowIdPart_t a, RowIdPart_t b) -> Int_t {
        return a.QuadPart == b.QuadPart ? 0 : a.QuadPart < b.QuadPart ? -1 : 1;
    };
    AccSetServices(&s);
}

// The data file strPath made anew as file 0 with dwExtents extents, the
// pool of dwPoolPages frames over it and the segment module started over
// the stand-ins the caller installed (BenchEngineInstall and its own);
// the file's handle. Fails the benchmark when a step fails.
inline Handle_t BenchEngineStart(const std::string &strPath, Count32_t dwExtents, Count_t dwPoolPages)
{
    unlink(strPath.c_str());
    Handle_t hFile = OSCreateFile(strPath.c_str(), PAGE_SIZE_DATA, dwExtents * 8, FALSE);
    if (hFile == nullptr) {
        BenchFail("data file");
    }
    segstandin::Pool() = segstandin::ExtentPool{};
    segstandin::Pool().used.assign(dwExtents, false);
    if (!BenchPoolStart(hFile, dwPoolPages) || !SEGStartup() || !SEGOpen()) {
        BenchFail("engine start");
    }
    return hFile;
}
