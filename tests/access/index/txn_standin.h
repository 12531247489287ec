// A stand-in for the transaction manager, the undo segments and the buffer
// pool as the access layer sees them (acc_services.h): transactions with
// their snapshots and states, undo records kept in memory, a buffer pool of
// page images, and a record of every redo and undo record the log-record
// codec hands over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "access/acc_services.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"

namespace standin {

struct Txn {
    SnapshotDesc_t snap;
    Mode_t iso = 1;
    Mode8_t state = 1; // TXN_STATE_*
    Scn_t commit{};
};

struct Redo {
    AcXid_t aXid;
    LogType_t type;
    PageP_t page;
    std::vector<Uint8_t> content;
};

struct Undo {
    AcXid_t aXid;
    std::vector<Uint8_t> record;
};

struct World {
    std::map<Uint32_t, Txn> txns;       // by active transaction id
    std::map<Uint64_t, Uint32_t> byPhy; // physical id to active id
    std::vector<Redo> redo;
    std::vector<Undo> undo; // undo address n is undo[n - 1]
    Scn_t sysScn = scn_make(1000, 0);
    PageIdPart_t pageId{};
    std::map<PageP_t, PageIdPart_t> ids; // pages with an id of their own
    PageIdPart_t id_of(PageP_t p)
    {
        auto it = ids.find(p);
        return it == ids.end() ? pageId : it->second;
    }
    int preUpdates = 0;
    int pageInfo = 0;
    bool failPreUpdate = false;

    static World *&cur()
    {
        static World *s = nullptr;
        return s;
    }

    AcXid_t begin(Uint32_t dwXid, Uint64_t lwPhy, Scn_t snap, Mode_t iso = 1)
    {
        Txn t;
        t.snap.snapScn = snap;
        t.snap.snapUla.QuadPart = 0;
        t.snap.pXid.QuadPart = lwPhy;
        t.iso = iso;
        txns[dwXid] = t;
        byPhy[lwPhy] = dwXid;
        AcXid_t a;
        a.dwQuadPart = dwXid;
        return a;
    }
    void commit(Uint32_t dwXid, Scn_t scn, Mode8_t state = 0)
    {
        txns[dwXid].state = state;
        txns[dwXid].commit = scn;
    }

    void install()
    {
        cur() = this;
        AccServices_t s = {};
        s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
            auto it = cur()->txns.find(a.dwQuadPart);
            return it == cur()->txns.end() ? nullptr : &it->second.snap;
        };
        s.pfnGetIsoLevel = [](AcXid_t a) -> Mode_t {
            auto it = cur()->txns.find(a.dwQuadPart);
            return it == cur()->txns.end() ? 0 : it->second.iso;
        };
        s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
            auto it = cur()->byPhy.find(p.QuadPart);
            if (it == cur()->byPhy.end()) {
                *pScn = scn_make(0, 0);
                return 0;
            }
            const Txn &t = cur()->txns[it->second];
            *pScn = t.commit;
            return t.state;
        };
        s.pfnGetSysScn = []() { return cur()->sysScn; };
        s.pfnReadUndoLog = [](PhyXid_t, RowIdPart_t u, Size32_t *pdw, Caddr_t sBuf) -> Bool_t {
            if (u.QuadPart == 0 || u.QuadPart > cur()->undo.size()) {
                return FALSE;
            }
            const auto &r = cur()->undo[u.QuadPart - 1].record;
            memcpy(sBuf, r.data(), r.size());
            *pdw = (Size32_t)r.size();
            return TRUE;
        };
        s.pfnCompareUla = [](RowIdPart_t a, RowIdPart_t b) -> Int_t {
            if (a.QuadPart == b.QuadPart) {
                return 0;
            }
            if (a.QuadPart == 0) {
                return -1;
            }
            if (b.QuadPart == 0) {
                return 1;
            }
            return a.QuadPart < b.QuadPart ? -1 : 1;
        };
        s.pfnPreUpdate = [](AcXid_t, PageP_t) -> Bool_t {
            cur()->preUpdates++;
            return cur()->failPreUpdate ? FALSE : TRUE;
        };
        s.pfnMarkDirtyNoLog = [](PageP_t) -> Bool_t { return TRUE; };
        s.pfnPageId = [](PageP_t p) { return cur()->id_of(p); };
        s.pfnUpdatePageInfo = [](AcXid_t, PageP_t, Mode_t) -> Bool_t {
            cur()->pageInfo++;
            return TRUE;
        };
        AccSetServices(&s);

        LRHooks_t h = {};
        h.pfnWriteRedo = [](AcXid_t aXid, PageIdPart_t, PageP_t pp, LogType_t t, const Uint8_t *s,
                            Size16_t w) -> Count_t {
            cur()->redo.push_back({aXid, t, pp, std::vector<Uint8_t>(s, s + w)});
            return 1;
        };
        h.pfnWriteUndo = [](AcXid_t aXid, Size_t dw, const Uint8_t *s) -> RowIdPart_t {
            cur()->undo.push_back({aXid, std::vector<Uint8_t>(s, s + dw)});
            RowIdPart_t r;
            r.QuadPart = cur()->undo.size();
            return r;
        };
        h.pfnPageId = [](PageP_t p) { return cur()->id_of(p); };
        h.pfnMarkDirtyNoLog = [](PageP_t) -> Count_t { return 1; };
        h.pfnIsTempFile = [](Id16_t, Bool_t *p) -> Bool_t {
            *p = FALSE;
            return TRUE;
        };
        LRSetHooks(&h);
    }
    ~World()
    {
        AccSetServices(nullptr);
        LRSetHooks(nullptr);
        cur() = nullptr;
    }
};

// ---- the world over a buffer pool, its redo vectors captured

struct Captured {
    AcXid_t aXid;
    PageIdPart_t pip;
    Uint32_t dwType;
    std::vector<uint8_t> content;
};

// Every redo vector the writers handed over since InstallOverPool, in order.
inline std::vector<Captured> &CapturedRedo()
{
    static std::vector<Captured> v;
    return v;
}

inline PageIdPart_t PoolPageId(PageP_t pp)
{
    PageIdPart_t p;
    p.dwPageId = BUFGetPageId(pp);
    p.wFileId = BUFGetFileId(pp);
    p.wReserved = 0;
    return p;
}

// The world installed over the buffer pool's pages (their ids the pool's);
// every redo vector is kept in CapturedRedo(), emptied first, and none is
// written.
inline void InstallOverPool(World &w)
{
    w.install();
    AccServices_t s = *AccGetServices();
    s.pfnPageId = PoolPageId;
    AccSetServices(&s);
    LRHooks_t h = *LRGetHooks();
    h.pfnPageId = PoolPageId;
    h.pfnWriteRedo = [](AcXid_t a, PageIdPart_t pip, PageP_t, LogType_t t, const Uint8_t *c,
                        Size16_t n) -> Count_t {
        CapturedRedo().push_back({a, pip, (Uint32_t)t, std::vector<uint8_t>(c, c + n)});
        return 1;
    };
    LRSetHooks(&h);
    CapturedRedo().clear();
}

} // namespace standin
