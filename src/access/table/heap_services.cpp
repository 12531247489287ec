// The engine's modules as the access layer's services (access/acc_services.h).
//
// Consistent-read copies: until the buffer pool keeps page versions of its
// own, an upgrade of a shared latch for a rollback hands out a private copy
// of the page in this process's memory. The copy is never current, never
// dirty and never written; the unlatch of a copy frees it. The registry of
// live copies is guarded by one mutex (a leaf in the lock order: nothing is
// taken while it is held).
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "access/acc_services.h"
#include "access/heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

namespace {

std::mutex g_copyMutex;
std::map<PageP_t, Scn_t> g_copies; // private copy -> change number it stands for

bool is_copy(PageP_t p, Scn_t *pScn = nullptr)
{
    std::lock_guard<std::mutex> g(g_copyMutex);
    auto it = g_copies.find(p);
    if (it == g_copies.end()) {
        return false;
    }
    if (pScn != nullptr) {
        *pScn = it->second;
    }
    return true;
}

PageP_t latch(Id16_t wFileId, Id32_t dwPageId, Int_t nMode, ScnP_t pCRScn)
{
    (void)pCRScn;
    return BUFLatch(wFileId, dwPageId, (Mode_t)nMode, nullptr);
}

void unlatch(PageP_t p)
{
    if (p == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_copyMutex);
        auto it = g_copies.find(p);
        if (it != g_copies.end()) {
            g_copies.erase(it);
            free(p);
            return;
        }
    }
    BUFUnlatch(p);
}

PageP_t upgrade(PageP_t p)
{
    Scn_t scn;
    if (is_copy(p, &scn)) {
        return p;
    }
    PageP_t c = (PageP_t)aligned_alloc(PAGE_SIZE_DATA, PAGE_SIZE_DATA);
    if (c != nullptr) {
        memcpy((void *)c, (const void *)p, PAGE_SIZE_DATA);
        std::lock_guard<std::mutex> g(g_copyMutex);
        g_copies[c] = TMGetSysScn();
    }
    BUFUnlatch(p);
    return c;
}

Bool_t try_upgrade(PageP_t p)
{
    return is_copy(p) ? TRUE : BUFTryUpgrade(p);
}

void degrade(PageP_t p)
{
    if (!is_copy(p)) {
        BUFDegradeLatch(p);
    }
}

Bool_t is_current(PageP_t p)
{
    return is_copy(p) ? FALSE : BUFIsCurrent(p);
}

Scn_t get_cr_scn(PageP_t p)
{
    Scn_t s;
    s.QuadPart = 0;
    (void)is_copy(p, &s);
    return s;
}

void set_cr_scn(PageP_t p, Scn_t scn)
{
    std::lock_guard<std::mutex> g(g_copyMutex);
    auto it = g_copies.find(p);
    if (it != g_copies.end()) {
        it->second = scn;
    }
}

Bool_t mark_dirty_nolog(PageP_t p)
{
    return is_copy(p) ? FALSE : BUFMarkDirtyNoLog(p);
}

Bool_t undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p, Size32_t dwSize, Caddr_t sRecord)
{
    return LRUndo(aXid, pXid, ripUla, p, dwSize, sRecord);
}

PageIdPart_t page_id(PageP_t p)
{
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = BUFGetPageId(p);
    pip.wFileId = BUFGetFileId(p);
    return pip;
}

Bool_t pre_update(AcXid_t aXid, PageP_t p)
{
    return is_copy(p) ? FALSE : BUFPreUpdate(aXid, p);
}

Bool_t update_page_info(AcXid_t aXid, PageP_t p, Mode_t n)
{
    return is_copy(p) ? TRUE : SEGUpdatePageInfo(aXid, p, n);
}

PageP_t lr_latch(Id16_t wFileId, Id32_t dwPageId)
{
    return BUFLatch(wFileId, dwPageId, (Mode_t)BUF_LATCH_EXCLUSIVE, nullptr);
}

Count_t lr_mark_dirty_nolog(PageP_t p)
{
    return BUFMarkDirtyNoLog(p) ? 1 : 0;
}

} // namespace

void HeapInstallAccServices(void)
{
    // The log-record codec's page services, where nothing registered them:
    // page ids for the writers, latches for the undo of a rollback.
    LRHooks_t h = *LRGetHooks();
    if (h.pfnPageId == nullptr)
        h.pfnPageId = page_id;
    if (h.pfnLatch == nullptr)
        h.pfnLatch = lr_latch;
    if (h.pfnAlloc == nullptr)
        h.pfnAlloc = BUFAlloc;
    if (h.pfnUnlatch == nullptr)
        h.pfnUnlatch = BUFUnlatch;
    if (h.pfnMarkDirtyNoLog == nullptr)
        h.pfnMarkDirtyNoLog = lr_mark_dirty_nolog;
    if (h.pfnIsTempFile == nullptr)
        h.pfnIsTempFile = TSIsTempTablespaceByFileId;
    LRSetHooks(&h);

    AccServices_t s = {};
    s.pfnGetSnapshotDesc = TMGetSnapshotDesc;
    s.pfnGetIsoLevel = TMGetIsoLevel;
    s.pfnGetTxnState = TMGetTxnState;
    s.pfnGetSysScn = TMGetSysScn;
    s.pfnReadUndoLog = USReadUndoLog;
    s.pfnCompareUla = USCompareUla;
    s.pfnUndo = undo;
    s.pfnPreUpdate = pre_update;
    s.pfnMarkDirtyNoLog = mark_dirty_nolog;
    s.pfnPageId = page_id;
    s.pfnLatch = latch;
    s.pfnUnlatch = unlatch;
    s.pfnTryUpgrade = try_upgrade;
    s.pfnUpgradeLatch = upgrade;
    s.pfnDegradeLatch = degrade;
    s.pfnIsCurrent = is_current;
    s.pfnGetCRScn = get_cr_scn;
    s.pfnSetCRScn = set_cr_scn;
    s.pfnSetReadError = nullptr;
    s.pfnUpdatePageInfo = update_page_info;
    AccSetServices(&s);
}
