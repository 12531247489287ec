// Services the segment module borrows from the tablespaces and the
// transaction manager, and the page helpers every part of the module uses.
#include <atomic>

#include "src/os/os_elog.h"
#include "src/storage/segment/seg_internal.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"

namespace {

// Adapts the descriptor lookup to the shape of the snapshot hook. A transaction without a snapshot
// descriptor gets SCN 0, the same value seg_tm_snapshot_scn answers when no service is registered.
Scn_t tm_snapshot_scn(AcXid_t aXid)
{
    SnapshotDescP_t p = TMGetSnapshotDesc(aXid);
    Scn_t scn;
    scn.QuadPart = p != nullptr ? p->snapScn.QuadPart : 0;
    return scn;
}

// The owners' own services; tests replace them.
SEGHooks_t seg_default_hooks()
{
    SEGHooks_t h{};
    h.fnBeginUpdate = TSBeginUpdate;
    h.fnAllocExtent = TSAllocExtent;
    h.fnFreeExtent = TSFreeExtent;
    h.fnEndUpdate = TSEndUpdate;
    h.fnGetCurrentUla = TMGetCurrentUla;
    h.fnEndNTA = TMEndNTA;
    h.fnGetSnapshotScn = tm_snapshot_scn;
    h.fnIsTempFile = TSIsTempTablespaceByFileId;
    return h;
}

SEGHooks_t SEG_m_hooks = seg_default_hooks();

// Service numbers reported with SEGERR_NO_SERVICE.
enum : Uint32_t {
    // Clearing a page-end hook or the temp-file hook raises no error, so those two have no number
    // here.
    SVC_TS_BEGIN = 1,
    SVC_TS_ALLOC,
    SVC_TS_FREE,
    SVC_TM_ULA,
    SVC_TM_NTA,
    SVC_TM_SNAPSHOT,
};

// Returns FALSE so that Bool_t wrappers can return the call itself; wrappers with another result
// type call it for the error alone and return their own empty value.
Bool_t no_service(Uint32_t dwService)
{
    ELOGSetLastError_(SEGERR_NO_SERVICE, dwService);
    return FALSE;
}

} // namespace

void SEGSetHooks(const SEGHooks_t *pHooks)
{
    // The table is copied whole: a member left null in *pHooks switches that service off and does
    // not fall back to the default. Passing null restores all defaults.
    SEG_m_hooks = pHooks != nullptr ? *pHooks : seg_default_hooks();
}

const SEGHooks_t *SEGGetHooks(void)
{
    // Points at the live table, so a later SEGSetHooks changes what the caller sees through it.
    return &SEG_m_hooks;
}

Handle_t seg_ts_begin(AcXid_t aXid, Id16_t wTableSpaceId, Bool_t bAlloc, Count32_t dwExtentNum)
{
    if (SEG_m_hooks.fnBeginUpdate == nullptr) {
        no_service(SVC_TS_BEGIN);
        return nullptr;
    }
    return SEG_m_hooks.fnBeginUpdate(aXid, wTableSpaceId, bAlloc, dwExtentNum);
}

PageId_t seg_ts_alloc(Handle_t h, Uint64_t *plwInitSeq)
{
    if (SEG_m_hooks.fnAllocExtent == nullptr) {
        no_service(SVC_TS_ALLOC);
        return SEG_PIP_NONE;
    }
    return SEG_m_hooks.fnAllocExtent(h, plwInitSeq, TRUE, TRUE);
}

Bool_t seg_ts_free(Handle_t h, PageId_t pip, Uint64_t lwSeq)
{
    if (SEG_m_hooks.fnFreeExtent == nullptr) {
        return no_service(SVC_TS_FREE);
    }
    // Drops the upper 16 bits, so callers may pass an item's extent id just as the PFS page stores
    // it.
    return SEG_m_hooks.fnFreeExtent(h, pip & SEG_ID_MASK48, lwSeq);
}

void seg_ts_end(Handle_t h)
{
    // Accepts a null handle. A missing hook is ignored silently, since there is no result to
    // report it with.
    if (h != nullptr && SEG_m_hooks.fnEndUpdate != nullptr) {
        SEG_m_hooks.fnEndUpdate(h);
    }
}

RowIdPart_t seg_tm_ula(AcXid_t aXid)
{
    RowIdPart_t rip;
    rip.QuadPart = 0;
    if (SEG_m_hooks.fnGetCurrentUla == nullptr) {
        no_service(SVC_TM_ULA);
        return rip;
    }
    return SEG_m_hooks.fnGetCurrentUla(aXid);
}

Bool_t seg_tm_end_nta(AcXid_t aXid, RowIdPart_t ripUla)
{
    if (SEG_m_hooks.fnEndNTA == nullptr) {
        return no_service(SVC_TM_NTA);
    }
    // The hook receives the address of this function's own copy, so the caller's position stays
    // unchanged.
    return SEG_m_hooks.fnEndNTA(aXid, &ripUla);
}

Scn_t seg_tm_snapshot_scn(AcXid_t aXid)
{
    Scn_t scn;
    scn.QuadPart = 0;
    if (SEG_m_hooks.fnGetSnapshotScn == nullptr) {
        no_service(SVC_TM_SNAPSHOT);
        return scn;
    }
    return SEG_m_hooks.fnGetSnapshotScn(aXid);
}

Bool_t seg_is_temp_file(Id16_t wFileId)
{
    Bool_t bTemp = FALSE;
    // A missing hook or a failed lookup counts as not temporary, which makes SEGCreateSegment take
    // the path that writes an undo record.
    if (SEG_m_hooks.fnIsTempFile != nullptr && SEG_m_hooks.fnIsTempFile(wFileId, &bTemp)) {
        return bTemp;
    }
    return FALSE;
}

PageP_t seg_latch(PageId_t pip, Mode_t mode)
{
    return BUFLatch(seg_pip_file(pip), seg_pip_page(pip), mode, nullptr);
}

PageId_t seg_page_id(PageP_t pp)
{
    return seg_pip(BUFGetFileId(pp), BUFGetPageId(pp));
}

const char *SEGPfsLevelName(Uint8_t byLevel)
{
    static const char *const aszNames[PFS_LEVELS] = {"PFS_UNINIT", "PFS_FREE",   "PFS_LEVEL1", "PFS_LEVEL2",
                                                     "PFS_LEVEL3", "PFS_LEVEL4", "PFS_OVFL",   "PFS_SPECIAL"};
    // Checks the range first, so a level byte outside the table can still be printed.
    return byLevel < PFS_LEVELS ? aszNames[byLevel] : "INVALID";
}
