// Large objects, class y1: the value's row in the heap segment. One
// attribute of type 1043 whose value is the length word (counting itself)
// and the bytes. These are the row services class y1 uses unless a test
// registers others (LOBSetRowOps).
#include <cstring>

#include "access/heap.h"
#include "os/bytes.h"
#include "src/access/lob/lob_internal.h"

namespace {

AttrDesc_t y1_attr()
{
    AttrDesc_t d{};
    d.dwAttrType = LOB_Y1_ATTR_TYPE;
    return d;
}

RowIdPart_t row_insert(LobInP_t p, const Uint8_t *sValue, Size_t dwSize)
{
    KV_ASSERT(dwSize >= 4 && kv_get_le32(sValue) == dwSize);
    AttrDesc_t d = y1_attr();
    Caddr_t a = (Caddr_t)sValue;
    RowIdPart_t r;
    r.QuadPart = HeapInsertTuple(p->xid, p->segId, 1, &d, &a, &p->psdDesc).QuadPart;
    return r;
}

// A row-id scan positioned on the row; NULL when it cannot be had.
Handle_t row_scan(LobInP_t p, RowIdPart_t rid, AttrDesc_t *pd)
{
    Handle_t h = HeapBeginTupleIdScan(p->xid, &p->pssDesc, p->segId, &p->psdDesc, 1, pd);
    if (h == NULL)
        return NULL;
    if (!HeapFetchByTupleId(h, rid.QuadPart)) {
        HeapEndScan(h);
        return NULL;
    }
    return h;
}

Bool_t row_fetch(LobInP_t p, RowIdPart_t rid, Uint8_t *sOut, Size_t dwCap, Size_t *pdwSize)
{
    AttrDesc_t d = y1_attr();
    Handle_t h = row_scan(p, rid, &d);
    if (h == NULL)
        return FALSE;
    const Uint8_t *v = HeapGetTupleAttr(h, 0);
    Bool_t bOk = FALSE;
    if (v != NULL) {
        const Size_t dw = kv_get_le32(v);
        if (dw < 4 || dw > dwCap) {
            acc_report_corrupt("large-object row");
        } else {
            memcpy(sOut, v, dw);
            *pdwSize = dw;
            bOk = TRUE;
        }
    }
    HeapEndScan(h);
    return bOk;
}

Bool_t row_delete(LobInP_t p, RowIdPart_t rid)
{
    AttrDesc_t d = y1_attr();
    Handle_t h = row_scan(p, rid, &d);
    if (h == NULL)
        return FALSE;
    const Bool_t bOk = HeapDeleteTuple(h);
    HeapEndScan(h);
    return bOk;
}

} // namespace

const LobRowOps_t *lob_heap_row_ops(void)
{
    static const LobRowOps_t ops = {row_insert, row_fetch, row_delete};
    return &ops;
}
