// The services the segment module asks of the tablespaces and of the
// transaction manager, played by stand-ins over a buffer pool whose file 0
// holds the segments: an extent allocator over file 0 (extent 0 reserved,
// an allocation-map sequence that a free raises past the freed extent's),
// a transaction that is always at undo address 77 and snapshot 0x5000, and
// the page services of the log-record codec and of the access layer served
// by the pool. The redo and undo writes are the caller's. Used by the
// segment tests' world and by the benchmarks that run the engine without
// tablespaces.
#pragma once

#include <mutex>
#include <vector>

#include "access/acc_services.h"
#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/segment/seg_internal.h"

namespace segstandin {

// ------------------------------------------------------------ extents

struct ExtentPool {
    std::vector<bool> used;  // index: extent number; extent 0 reserved
    Uint64_t lwGamSeq = 100; // the allocation map's page sequence
    Count_t dwAllocs = 0;
    Count_t dwFailAt = ~(Count_t)0; // the allocation with this number fails
};

inline ExtentPool &Pool()
{
    static ExtentPool p;
    return p;
}
// Engine threads take and give back extents at once.
inline std::mutex &PoolLock()
{
    static std::mutex m;
    return m;
}

inline Handle_t BeginUpdate(AcXid_t aXid, Id16_t, Bool_t, Count32_t)
{
    return aXid.dwQuadPart == INVALID_ACXID ? nullptr : (Handle_t)&Pool();
}
inline PageId_t AllocExtent(Handle_t, Uint64_t *plwInitSeq, Bool_t, Bool_t)
{
    std::lock_guard<std::mutex> g(PoolLock());
    ExtentPool &p = Pool();
    if (p.dwAllocs++ == p.dwFailAt) {
        ELOGSetLastError_(0x2BF00086);
        return SEG_PIP_NONE;
    }
    for (size_t e = 1; e < p.used.size(); e++) {
        if (!p.used[e]) {
            p.used[e] = true;
            *plwInitSeq = ++p.lwGamSeq;
            return seg_pip(0, (Id32_t)(e * 8));
        }
    }
    ELOGSetLastError_(0x2BF00086);
    return SEG_PIP_NONE;
}
inline Bool_t FreeExtent(Handle_t, PageId_t pip, Uint64_t lwSeq)
{
    std::lock_guard<std::mutex> g(PoolLock());
    ExtentPool &p = Pool();
    const size_t e = seg_pip_page(pip) / 8;
    if (e >= p.used.size() || !p.used[e]) {
        return TRUE;
    }
    p.used[e] = false;
    p.lwGamSeq = (p.lwGamSeq > lwSeq ? p.lwGamSeq : lwSeq) + 1;
    return TRUE;
}
inline void EndUpdate(Handle_t) {}

// ------------------------------------------------------------ transactions

inline RowIdPart_t CurrentUla(AcXid_t)
{
    RowIdPart_t r;
    r.QuadPart = 77;
    return r;
}
inline Bool_t EndNTA(AcXid_t, RowIdPartP_t)
{
    return TRUE;
}
inline Scn_t SnapshotScn(AcXid_t)
{
    Scn_t s;
    s.QuadPart = 0x5000;
    return s;
}
inline Bool_t NotTemp(Id16_t, Bool_t *pb)
{
    *pb = FALSE;
    return TRUE;
}

// ------------------------------------------------------------ pages

inline PageIdPart_t PageIdOf(PageP_t pp)
{
    PageIdPart_t p;
    p.QuadPart = seg_pip(BUFGetFileId(pp), BUFGetPageId(pp));
    return p;
}

// The access layer's page services through the pool and the segment
// module, set in *ps.
inline void SetPoolPageServices(AccServices_t *ps)
{
    ps->pfnPreUpdate = BUFPreUpdate;
    ps->pfnMarkDirtyNoLog = BUFMarkDirtyNoLog;
    ps->pfnPageId = PageIdOf;
    ps->pfnUpdatePageInfo = SEGUpdatePageInfo;
    ps->pfnLatch = [](Id16_t f, Id32_t n, Int_t m, ScnP_t c) { return BUFLatch(f, n, (Mode_t)m, c); };
    ps->pfnUnlatch = BUFUnlatch;
    ps->pfnTryUpgrade = BUFTryUpgrade;
    ps->pfnDegradeLatch = BUFDegradeLatch;
    ps->pfnIsCurrent = BUFIsCurrent;
}

// ------------------------------------------------------------ installers

// The log-record codec's hooks: the given redo and undo writes, the pages
// through the pool.
inline void InstallLogHooks(decltype(LRHooks_t::pfnWriteRedo) fnRedo,
                            decltype(LRHooks_t::pfnWriteUndo) fnUndo)
{
    const LRHooks_t lh = {.pfnWriteRedo = fnRedo,
                          .pfnWriteUndo = fnUndo,
                          .pfnPageId = PageIdOf,
                          .pfnMarkDirtyNoLog = nullptr,
                          .pfnIsTempFile = NotTemp,
                          .pfnLatch = [](Id16_t f, Id32_t n) { return BUFLatch(f, n, (Mode_t)-1, nullptr); },
                          .pfnAlloc = BUFAlloc,
                          .pfnUnlatch = BUFUnlatch,
                          .pfnInRecoveryUndo = nullptr,
                          .pfnLogLine = nullptr};
    LRSetHooks(&lh);
}

// The extents of file 0 handed out and taken back by the stand-in
// allocator (fnFree takes one back), set in *ph.
inline void SetExtentHooks(SEGHooks_t *ph, Bool_t (*fnFree)(Handle_t, PageId_t, Uint64_t))
{
    ph->fnBeginUpdate = BeginUpdate;
    ph->fnAllocExtent = AllocExtent;
    ph->fnFreeExtent = fnFree;
    ph->fnEndUpdate = EndUpdate;
    ph->fnIsTempFile = NotTemp;
}

// The transaction manager's services played by the stand-ins; with
// bStandInExtents the extents too (fnFree frees one), else the
// tablespaces' own.
inline void InstallSegServices(bool bStandInExtents,
                               Bool_t (*fnFree)(Handle_t, PageId_t, Uint64_t) = FreeExtent)
{
    SEGSetHooks(nullptr);
    SEGHooks_t sh = *SEGGetHooks();
    if (bStandInExtents) {
        SetExtentHooks(&sh, fnFree);
    }
    sh.fnGetCurrentUla = CurrentUla;
    sh.fnEndNTA = EndNTA;
    sh.fnGetSnapshotScn = SnapshotScn;
    SEGSetHooks(&sh);
}

} // namespace segstandin
