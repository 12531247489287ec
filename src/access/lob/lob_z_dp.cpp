// Large objects: the direct-path append. New bytes go into new data pages of
// a direct-path load of the value's segment (never into an existing page),
// listed by class z leaves; a full leaf is followed by a new one made
// through the same load. A direct-path append leaves a short data page
// before the new ones, so it sets the mid flag: positions are found by
// adding up sizes from then on.
#include <algorithm>
#include <cstring>

#include "access/heap_page.h"
#include "os/bytes.h"
#include "src/access/lob/lob_z_internal.h"
#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg.h"

using namespace lobz;

namespace {

// Every index change of a direct-path hook-up is logged, whatever the
// segment descriptor says; the descriptor's flag comes back at scope end.
class ForceLogging {
public:
    explicit ForceLogging(LobInP_t p) : p_(p), saved_(p->psdDesc.byNeedLogging)
    {
        p->psdDesc.byNeedLogging = 1;
    }
    ~ForceLogging() { p_->psdDesc.byNeedLogging = saved_; }
    ForceLogging(const ForceLogging &) = delete;
    ForceLogging &operator=(const ForceLogging &) = delete;

private:
    LobInP_t p_;
    Bool8_t saved_;
};

// Places bytes on a new page of the load (in the thread's direct-path
// buffer, which keeps the page until it is written).
// The first page of an upgrade (bFirst) is formatted only while it is
// fresh and loaded with the load's logging flag; the others are formatted
// always and loaded with the segment descriptor's flag.
RowIdPart_t dp_place(LOBDPHandleP_t h, LobInP_t p, const Uint8_t *s, Size_t n, bool bFirst)
{
    RowIdPart_t none;
    none.QuadPart = ~0ull;
    PageP_t pp = SEGDPGetPage((SEGDPHandleP_t)h->hSEGDPHandle, TRUE);
    if (pp == NULL)
        return none;
    const bool bFresh = pp->byPageType == PAGE_TYPE_UNFORMATTED && pp->byPagePfs == 1;
    if ((!bFirst || bFresh) && !PHBlockDPInit(p->xid, pp, 1, scn_make(0, 0)))
        return none;
    Bool_t bFull = FALSE;
    const Count16_t wReserve = (Count16_t)(p->psdDesc.byPctFree * PAGE_SIZE_DATA / 100);
    RowIdPart_t rid =
        PHBlockDPLoadTuple(p->xid, lob_txn_snapshot(p)->snapScn, pp, (Size16_t)n, (Caddr_t)s,
                           bFirst ? h->bLogging : p->psdDesc.byNeedLogging, &bFull, wReserve, PHB_INS_ROW);
    SEGDPRecordLastPfs((SEGDPHandleP_t)h->hSEGDPHandle, PHBlockDPCalculatePFS(pp, &p->psdDesc, wReserve));
    return rid;
}

} // namespace

Bool_t lob_dp_change_size_in_append(LOBDPHandleP_t h, LobInP_t pLob, PageIdPart_t left, PageIdPart_t right)
{
    ForceLogging force(pLob);
    return lob_change_size_in_append_with(pLob, left, right, h);
}

Bool_t lob_dp_up_x_to_z(LOBDPHandleP_t h, LobInP_t pLob, const Uint8_t *sBuffer, Size_t n, Bool_t *pbFinish,
                        Size_t *pdwTaken)
{
    Uint8_t b[LOB_PIECE_MAX];
    const Size_t old = (Size_t)pLob->liInfo.wTotalSize;
    const Size_t take = std::min<Size_t>(n, LOB_PIECE_MAX - old);
    memcpy(b, pLob->liInfo.u.xdata, old);
    memcpy(b + old, sBuffer, take);
    RowIdPart_t rid = dp_place(h, pLob, b, old + take, true);
    if (rid.QuadPart == ~0ull)
        return FALSE;
    Uint8_t item[LIB_ITEM_SIZE];
    kv_put_le64(item, lob_pid_of(rid).QuadPart);
    kv_put_le64(item + 8, old + take);
    const PageIdPart_t leaf = LIBlockDPInsert(h, lob_txn_snapshot(pLob), item, sizeof(item), 0);
    if (lob_pid_is_none(leaf))
        return FALSE;
    become_single_leaf(pLob, leaf);
    pLob->byMidFlag = 0;
    pLob->liInfo.wTotalSize = old + take;
    pLob->lwTotalOffset = old + take;
    pLob->wItemNum = 0;
    pLob->wCurDataPageId = lob_pid_of(rid);
    pLob->wCurSize = (Size16_t)(old + take);
    pLob->wOffset = pLob->wCurSize;
    *pdwTaken = take;
    *pbFinish = take == n ? TRUE : FALSE;
    return TRUE;
}

Bool_t lob_z_dp_append(LOBDPHandleP_t h, LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    PageIdPart_t leaf = last_leaf(pLob);
    Size64_t added = 0;
    while (n > 0) {
        const Size_t w = std::min<Size_t>(n, LOB_PIECE_MAX);
        RowIdPart_t rid = dp_place(h, pLob, sSrc, w, false);
        if (rid.QuadPart == ~0ull)
            return FALSE;
        PageP_t pl = lob_latch_x(leaf);
        if (pl == NULL)
            return FALSE;
        if (LIBlockGetItemNum(pl) >= LIB_MAX_ITEMS) {
            if (!lob_change_index_size(pLob, pl, added, 0, FALSE))
                return FALSE;
            added = 0;
            const PageIdPart_t nl = LIBlockDPInsert(h, lob_txn_snapshot(pLob), NULL, 0, 0);
            if (lob_pid_is_none(nl) || !lob_dp_change_size_in_append(h, pLob, leaf, nl))
                return FALSE;
            leaf = nl;
            set_last_leaf(pLob, leaf);
            pl = lob_latch_x(leaf);
            if (pl == NULL)
                return FALSE;
        }
        const Count16_t pos = LIBlockGetItemNum(pl);
        // The full pages' items are logged; the last one's as the load says.
        const Bool8_t saved = pLob->psdDesc.byNeedLogging;
        pLob->psdDesc.byNeedLogging = w == LOB_PIECE_MAX ? 1 : (Bool8_t)(h->bLogging ? 1 : 0);
        const bool ok = insert_item(pLob, pl, pos, lob_pid_of(rid), w);
        pLob->psdDesc.byNeedLogging = saved;
        lob_unlatch(pl);
        if (!ok)
            return FALSE;
        added += w;
        pLob->wLeafIndexPageId = leaf;
        pLob->wItemNum = pos;
        pLob->wCurDataPageId = lob_pid_of(rid);
        pLob->wCurSize = (Size16_t)w;
        pLob->wOffset = (Off16_t)w;
        pLob->liInfo.wTotalSize += w;
        sSrc += w;
        n -= w;
    }
    set_last_leaf(pLob, leaf);
    pLob->lwTotalOffset = pLob->liInfo.wTotalSize;
    pLob->byMidFlag = 1;
    if (added == 0)
        return TRUE;
    PageP_t pl = lob_latch_x(leaf);
    return pl != NULL && lob_change_index_size(pLob, pl, added, 0, FALSE);
}

Handle_t LOBDPAppendBegin(AcXid_t aXid, SegInfoP_t pSegInfo, Bool_t bLogging)
{
    LOBDPHandleP_t h = (LOBDPHandleP_t)lob_heap_alloc(sizeof(LOBDPHandle_t));
    if (h == NULL)
        return NULL;
    h->aXid = aXid;
    h->bLogging = bLogging;
    h->hSEGDPHandle = SEGDPBegin(aXid, pSegInfo);
    if (h->hSEGDPHandle == NULL) {
        lob_heap_free(h);
        return NULL;
    }
    return h;
}

Bool_t LOBDPAppendNext(Handle_t hDP, Lob_t hLob, Caddr_t sBuffer, Size_t dwSize)
{
    LOBDPHandleP_t h = (LOBDPHandleP_t)hDP;
    if (dwSize == 0)
        return TRUE;
    if (h == NULL)
        return FALSE;
    hLob->isModify = 1;
    switch (lob_class(hLob)) {
    case LOB_CLASS_X: {
        if (hLob->liInfo.wTotalSize + dwSize <= LOB_X_MAX && hLob->bEnableInRow)
            return lob_x_append(hLob, sBuffer, dwSize);
        Bool_t bFinish = FALSE;
        Size_t taken = 0;
        if (!lob_dp_up_x_to_z(h, hLob, sBuffer, dwSize, &bFinish, &taken))
            return FALSE;
        if (bFinish)
            return TRUE;
        return lob_z_dp_append(h, hLob, sBuffer + taken, dwSize - taken);
    }
    case LOB_CLASS_Z:
        return lob_z_dp_append(h, hLob, sBuffer, dwSize);
    default:
        return FALSE;
    }
}

Bool_t LOBDPAppendEnd(Handle_t hDP)
{
    LOBDPHandleP_t h = (LOBDPHandleP_t)hDP;
    if (h == NULL)
        return TRUE;
    Bool_t bOk = TRUE;
    if (h->hSEGDPHandle != NULL)
        bOk = SEGDPEnd((SEGDPHandleP_t)h->hSEGDPHandle);
    lob_heap_free(h);
    return bOk;
}
