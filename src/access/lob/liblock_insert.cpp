// Large-object index page: a new index node. The large-object segment is
// searched for an empty page (latched by the search); the first page that
// may be reused for the inserter's snapshot is formatted and filled.
#include "src/access/lob/liblock_internal.h"
#include "src/storage/segment/seg.h"
#include "storage/seg_info.h"

using namespace lib;

namespace {

void unlatch(PageP_t p)
{
    const AccServices_t *ps = AccGetServices();
    if (ps->pfnUnlatch != NULL)
        ps->pfnUnlatch(p);
}

// The page's segment-layer type when the search formatted it just now.
constexpr Uint8_t kSegUnformatted = 30;

} // namespace

Bool_t liblock_page_qualifies(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t pssDesc, Bool_t byLogging,
                              Bool_t *pbFailed, Scn_t *pDeleteScn)
{
    *pbFailed = FALSE;
    const Scn_t c = scn_make(pssDesc->snapScn.dwScnBase, pssDesc->snapScn.wScnWrap);
    if (level(ppPage) != LIB_LEVEL_FREE || bytes(ppPage)[44] == kSegUnformatted) {
        *pDeleteScn = scn_make(0, 0);
        return TRUE;
    }
    if (LIBlockIsDeleted(ppPage)) {
        // A deleted page: reused once its delete settled at or before c.
        if (!liblock_cleanout(aXid, slot0(ppPage), txn(ppPage), ppPage, pssDesc, byLogging, FALSE)) {
            *pbFailed = TRUE;
            return FALSE;
        }
        Mode16_t st = its_state(slot0(ppPage));
        Scn_t n = its_scn(txn(ppPage), slot0(ppPage));
        if ((st != ITS_STATE_COMMITTED && st != ITS_STATE_UPPERBOUND) || scn_above(n, c))
            return FALSE;
        *pDeleteScn = n;
        return TRUE;
    }
    Scn_t last;
    last.QuadPart = kv_get_le64(bytes(ppPage) + 56);
    last = scn_make(last.dwScnBase, last.wScnWrap);
    if (scn_above(last, c))
        return FALSE;
    *pDeleteScn = last;
    return TRUE;
}

PageIdPart_t LIBlockInsert(AcXid_t txnId, SnapshotDescP_t pssDes, SegInfoP_t pSegDesc, Caddr_t sBuffer,
                           Size16_t wSize, Count16_t wFloor, Bool_t byLogging)
{
    if (pssDes == NULL || pSegDesc == NULL)
        return pid_none();
    // The large-object segment, as the search must see it.
    SegInfo_t si = *pSegDesc;
    si.segId = pSegDesc->TOASTSID;
    si.bNeedTOAST = 0;
    si.TOASTSID = SEG_ID_NONE;
    SegSearchHandleP_t h = SEGBeginSearch(txnId, si.segId, &si, 8191, PAGE_TYPE_LOB_INDEX);
    if (h == NULL)
        return pid_none();
    PageP_t pChosen = NULL;
    Scn_t deleteScn = scn_make(0, 0);
    for (PageP_t pp = SEGSearchNext(h); pp != NULL; pp = SEGSearchNext(h)) {
        Bool_t bFailed = FALSE;
        if (liblock_page_qualifies(txnId, pp, pssDes, byLogging, &bFailed, &deleteScn)) {
            pChosen = pp;
            break;
        }
        unlatch(pp);
        if (bFailed) {
            SEGEndSearch(h);
            return pid_none();
        }
    }
    SEGEndSearch(h);
    if (pChosen == NULL)
        return pid_none();
    Bool_t bOk = liblock_format_fill(txnId, pssDes, pChosen, deleteScn, sBuffer, wSize, wFloor, byLogging);
    PageIdPart_t pip = acc_page_id(pChosen);
    pip.wReserved = 0xFFFF;
    unlatch(pChosen);
    return bOk ? pip : pid_none();
}
