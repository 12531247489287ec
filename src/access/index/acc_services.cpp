// The registered services of the access layer (see acc_services.h).
#include "access/acc_services.h"

namespace {

// Starts with all pointers null. The wrappers below test the pointer they need on each call and
// give a fixed fallback when it is not set, so they can be called before anything is registered.
AccServices_t g_services = {};

} // namespace

Bool_t g_bNormalNologging = FALSE;

// The table is copied, so the caller's struct need not outlive the call. Null puts back the empty
// table.
void AccSetServices(const AccServices_t *pServices)
{
    g_services = pServices != nullptr ? *pServices : AccServices_t{};
}

// Gives the address of the live table and so is not null, but the pointers in it may be: callers
// test each before use.
const AccServices_t *AccGetServices(void)
{
    return &g_services;
}

SnapshotDescP_t acc_snapshot_desc(AcXid_t aXid)
{
    return g_services.pfnGetSnapshotDesc != nullptr ? g_services.pfnGetSnapshotDesc(aXid) : nullptr;
}

Mode_t acc_iso_level(AcXid_t aXid)
{
    return g_services.pfnGetIsoLevel != nullptr ? g_services.pfnGetIsoLevel(aXid) : 0;
}

Mode8_t acc_txn_state(AcXid_t aXid, PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t pScn)
{
    if (g_services.pfnGetTxnState == nullptr) {
        // Without a transaction manager nothing can be known to be settled.
        pScn->QuadPart = 0;
        return TXN_STATE_ACTIVE;
    }
    return g_services.pfnGetTxnState(aXid, pXid, pssDesc, pScn);
}

Scn_t acc_sys_scn(void)
{
    Scn_t s;
    s.QuadPart = 0;
    return g_services.pfnGetSysScn != nullptr ? g_services.pfnGetSysScn() : s;
}

// Without a registered comparison, 0 sorts below all other values and the rest go by QuadPart: (0,
// 5) gives -1, (5, 0) gives 1, (5, 7) gives -1.
Int_t acc_compare_ula(RowIdPart_t a, RowIdPart_t b)
{
    if (g_services.pfnCompareUla != nullptr) {
        return g_services.pfnCompareUla(a, b);
    }
    if (a.QuadPart == b.QuadPart) {
        return 0;
    }
    return a.QuadPart == 0 ? -1 : b.QuadPart == 0 ? 1 : (a.QuadPart < b.QuadPart ? -1 : 1);
}

Bool_t acc_pre_update(AcXid_t aXid, PageP_t ppPage)
{
    return g_services.pfnPreUpdate != nullptr ? g_services.pfnPreUpdate(aXid, ppPage) : FALSE;
}

Bool_t acc_update_page_info(AcXid_t aXid, PageP_t ppPage, Mode_t nMode)
{
    return g_services.pfnUpdatePageInfo != nullptr ? g_services.pfnUpdatePageInfo(aXid, ppPage, nMode)
                                                   : FALSE;
}

Bool_t acc_mark_dirty_nolog(PageP_t ppPage)
{
    return g_services.pfnMarkDirtyNoLog != nullptr ? g_services.pfnMarkDirtyNoLog(ppPage) : FALSE;
}

PageIdPart_t acc_page_id(PageP_t ppPage)
{
    if (g_services.pfnPageId != nullptr) {
        return g_services.pfnPageId(ppPage);
    }
    // No service to ask: the answer is INVALID_ID64.
    PageIdPart_t p;
    p.QuadPart = INVALID_ID64;
    return p;
}
