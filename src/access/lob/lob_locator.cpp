// Large objects: the descriptor (making, binding, copying, comparing) and
// the stored locator's codec.
#include <cstring>

#include "access/acc_services.h"
#include "access/ur_attr.h"
#include "include/os/threadvar.h"
#include "os/bytes.h"
#include "src/access/lob/lob_internal.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/utils/util/ut_threadvar.h"

namespace {

// The row services of class y1 when a test registered others.
LobRowOps_t g_rowOps{};
// Decides whether g_rowOps counts. lob_row_ops looks at this flag alone, not at the members of the
// registered table.
bool g_bRowOpsSet = false;

// The stored length a class byte and size call for; 0 for no class.
Size16_t stored_length(Uint8_t byTypeId, Size64_t lwSize)
{
    // Must match byte for byte what lob_store_locator writes: the head, then the bytes themselves,
    // one row id, or 8 bytes a piece, so 3 pieces add 24. Any class other than x, y1 and y2 is
    // taken as z. For class x the caller must have bounded lwSize, since the sum is cut to 16
    // bits.
    switch (byTypeId & LOB_CLASS_MASK) {
    case LOB_CLASS_X:
        return (Size16_t)(LOB_LOCATOR_HEAD + lwSize);
    case LOB_CLASS_Y1:
        return LOB_LOCATOR_Y1;
    case LOB_CLASS_Y2:
        return (Size16_t)(LOB_LOCATOR_HEAD + 8 * (byTypeId & LOB_PIECES_MASK));
    default:
        return LOB_LOCATOR_Z;
    }
}

// Class, size and piece count agree with each other and the limits.
bool desc_consistent(const LobIn_t *p)
{
    const Size64_t s = p->liInfo.wTotalSize;
    switch (lob_class(p)) {
    case LOB_CLASS_X:
        return s <= LOB_X_MAX;
    case LOB_CLASS_Y1:
        return s <= LOB_PIECE_MAX;
    case LOB_CLASS_Y2: {
        // The piece count is checked before the loop because it bounds the index into
        // lobYtwoHeader.
        if (p->byYtwoNum > LOB_Y2_MAX_PIECES)
            return false;
        Size64_t sum = 0;
        for (int i = 0; i < p->byYtwoNum; i++) {
            const Size16_t w = p->liInfo.u.lobYtwoHeader[i].wItemId;
            // An empty or oversized piece is refused, and the pieces must add up to the size: 300
            // and 200 bytes agree with 500 and nothing else. No pieces agree only with size 0.
            if (w == 0 || w > LOB_PIECE_MAX)
                return false;
            sum += w;
        }
        return sum == s;
    }
    default:
        return true;
    }
}

// The cursor at the start of the value, as a freshly loaded locator has it.
void cursor_at_start(LobInP_t p)
{
    p->lwTotalOffset = 0;
    p->wItemNum = 0;
    p->wOffset = 0;
    p->wCurSize = 0;
    p->wLeafIndexPageId = lob_pid_none();
    p->wCurDataPageId = lob_pid_none();
    // Class y2 starts on its first piece, with wCurSize the bytes in that piece. Class z gets a
    // leaf index page, from entry 1 of its header, but no data page yet. A class y2 value without
    // pieces keeps the empty page ids.
    if (lob_class(p) == LOB_CLASS_Y2 && p->byYtwoNum > 0) {
        p->wCurDataPageId = lob_pid_of(p->liInfo.u.lobYtwoHeader[0]);
        p->wCurSize = p->liInfo.u.lobYtwoHeader[0].wItemId;
    } else if (lob_class(p) == LOB_CLASS_Z) {
        p->wLeafIndexPageId = lob_pid_of(p->liInfo.u.lobZHeaderIndex[1]);
    }
}

// No transaction, snapshot, segment, caller tags or work buffer.
void unbind(LobInP_t p)
{
    p->segId = SEG_ID_NONE;
    p->xid = acxid_none();
    p->pssDesc.pXid.QuadPart = INVALID_PHYXID;
    p->psdDesc.segId = SEG_ID_NONE;
    p->psdDesc.TOASTSID = SEG_ID_NONE;
    p->wAttNum = 0;
    p->dwLobIndex = -1;
    // The pointer is dropped without being released, so this is only for a descriptor that owns no
    // work buffer, as in LOBInit and lob_load_locator.
    p->sBufferForY1 = NULL;
}

} // namespace

void LOBSetRowOps(const LobRowOps_t *pOps)
{
    // The table is copied, so the caller's need not outlive the call. NULL clears it and brings
    // the heap's services back.
    g_rowOps = pOps != NULL ? *pOps : LobRowOps_t{};
    g_bRowOpsSet = pOps != NULL;
}

const LobRowOps_t *lob_row_ops(void)
{
    return g_bRowOpsSet ? &g_rowOps : lob_heap_row_ops();
}

void *lob_heap_alloc(Size_t dwSize)
{
    // Work buffers come from the calling thread's heap; without one the call fails with an error
    // set. Callers must test for NULL in any case.
    if (gt_Vars == NULL || gt_Vars->hPrivateHeap == NULL) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC);
        return NULL;
    }
    void *p = OSCallocHeap(gt_Vars->hPrivateHeap, dwSize);
    return p;
}

void lob_heap_free(void *p)
{
    // NULL is accepted, which lets LOBCopy and LOBLoadImage pass sBufferForY1 without testing it.
    if (p != NULL)
        OSFreeHeap(p);
}

void lob_reset_empty(LobInP_t pLob, bool bClearMid)
{
    pLob->lhHeader.dwTotalSize = LOB_DESC_SIZE;
    // Class x has no class bits set, so storing just the in-row bit selects class x and clears the
    // old piece count and mid bit too. The transaction, snapshot and segment stay bound, and
    // sBufferForY1 is not touched: a caller with a work buffer must release it separately.
    pLob->liInfo.byTypeId = (Uint8_t)(pLob->bEnableInRow ? LOB_INROW_BIT : 0);
    pLob->liInfo.wTotalSize = 0;
    memset(pLob->liInfo.u.xdata, 0, sizeof(pLob->liInfo.u.xdata));
    pLob->lwTotalOffset = 0;
    pLob->wCurDataPageId = lob_pid_none();
    pLob->wLeafIndexPageId = lob_pid_none();
    pLob->wItemNum = 0;
    pLob->wCurSize = 0;
    pLob->wOffset = 0;
    pLob->byYtwoNum = 0;
    if (bClearMid)
        pLob->byMidFlag = 0;
    pLob->isModify = 0;
}

Lob_t LOBInit(Bool_t bEnableInRow)
{
    UtilsThreadVarP_t v = UTVars();
    if (v == NULL || v->pCurrentMemoryContext == NULL) {
        ELOGSetLastError_(MMGR_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    // The descriptor lives in the current memory context and lasts no longer than that context
    // does.
    LobInP_t p = (LobInP_t)MemoryContextAllocZero(v->pCurrentMemoryContext, sizeof(LobIn_t));
    if (p == NULL)
        return NULL;
    // Has to come before lob_reset_empty, which derives the in-row bit from it.
    p->bEnableInRow = bEnableInRow ? 1 : 0;
    lob_reset_empty(p, true);
    // Zeroed memory isn't enough for an unbound descriptor: dwLobIndex, for one, is -1 when unset.
    unbind(p);
    return p;
}

void LOBSetLocator(Lob_t hLob, AcXid_t txnId, SegId_t relLobSeg)
{
    hLob->xid = txnId;
    SnapshotDescP_t s = acc_snapshot_desc(txnId);
    // The snapshot is copied by value, so the descriptor keeps reading by it until it is bound
    // again.
    if (s != NULL)
        hLob->pssDesc = *s;
    hLob->segId = relLobSeg;
}

void LOBSetLocatorInfo(Lob_t hLob, AcXidP_t pTxnId, SnapshotDescP_t pssDesc, SegId_t *pRelLobSeg,
                       SegInfoP_t pPsdDesc, Int16_t *pwAttNumber, Int32_t *pdwLobIndex)
{
    // Each NULL argument leaves its field as it was. pssDesc counts only together with pTxnId;
    // given both, the caller's snapshot is used in place of the transaction's own.
    if (pTxnId != NULL) {
        hLob->xid = *pTxnId;
        if (pssDesc != NULL) {
            hLob->pssDesc = *pssDesc;
        } else {
            SnapshotDescP_t s = acc_snapshot_desc(*pTxnId);
            if (s != NULL)
                hLob->pssDesc = *s;
        }
    }
    if (pRelLobSeg != NULL)
        hLob->segId = *pRelLobSeg;
    if (pPsdDesc != NULL)
        hLob->psdDesc = *pPsdDesc;
    if (pwAttNumber != NULL)
        hLob->wAttNum = *pwAttNumber;
    if (pdwLobIndex != NULL)
        hLob->dwLobIndex = *pdwLobIndex;
}

void LOBGetLocatorInfo(Lob_t hLob, AcXidP_t pTxnId, SegId_t *pRelLobSeg, Int16_t *pwAttNumber,
                       Int32_t *pdwLobIndex)
{
    if (pTxnId != NULL)
        *pTxnId = hLob->xid;
    if (pRelLobSeg != NULL)
        *pRelLobSeg = hLob->segId;
    if (pwAttNumber != NULL)
        *pwAttNumber = hLob->wAttNum;
    if (pdwLobIndex != NULL)
        *pdwLobIndex = hLob->dwLobIndex;
}

Bool_t LOBIsLocatorDirty(Lob_t hLob)
{
    return hLob->isModify == 1;
}

void LOBSetLocatorNoDirty(Lob_t hLob)
{
    hLob->isModify = 0;
}

Size64_t LOBGetSize(Lob_t hLob)
{
    return hLob->liInfo.wTotalSize;
}

Bool_t LOBCopy(Lob_t hLob1, Lob_t hLob2, Bool_t bKeepModify)
{
    // A copy onto itself changes nothing, not even isModify, and memcpy must not be given
    // overlapping memory.
    if (hLob1 == hLob2)
        return TRUE;
    // A pending work buffer is duplicated: each descriptor releases its own.
    Caddr_t sDup = NULL;
    // Allocated before hLob1 is touched, so that a failure leaves the target as it was.
    if (hLob2->sBufferForY1 != NULL) {
        sDup = (Caddr_t)lob_heap_alloc(LOB_Y1_BUF_SIZE);
        if (sDup == NULL)
            return FALSE;
        memcpy(sDup, hLob2->sBufferForY1, LOB_Y1_BUF_SIZE);
    }
    // The target's own buffer must go before memcpy overwrites the only pointer to it. The copied
    // pointer is then replaced by the duplicate, or both descriptors would release the same
    // buffer. Stored rows and pages are not duplicated: both descriptors name the same ones.
    lob_heap_free(hLob1->sBufferForY1);
    memcpy(hLob1, hLob2, sizeof(LobIn_t));
    hLob1->sBufferForY1 = sDup;
    if (!bKeepModify)
        hLob1->isModify = 0;
    return TRUE;
}

// Only class x compares the bytes themselves. The other classes compare the row ids and page
// entries they hold, so two values with the same content in different places are not equal.
Bool_t LOBEqual(Lob_t hLob1, Lob_t hLob2)
{
    if (hLob1 == hLob2)
        return TRUE;
    if (lob_class(hLob1) != lob_class(hLob2) || hLob1->liInfo.wTotalSize != hLob2->liInfo.wTotalSize)
        return FALSE;
    const LobInfo_t &a = hLob1->liInfo, &b = hLob2->liInfo;
    switch (lob_class(hLob1)) {
    case LOB_CLASS_X:
        return memcmp(a.u.xdata, b.u.xdata, (size_t)a.wTotalSize) == 0;
    case LOB_CLASS_Y1:
        return a.u.lobYoneHeader.QuadPart == b.u.lobYoneHeader.QuadPart;
    case LOB_CLASS_Y2:
        if (hLob1->byYtwoNum != hLob2->byYtwoNum)
            return FALSE;
        for (int i = 0; i < hLob1->byYtwoNum; i++) {
            if (a.u.lobYtwoHeader[i].QuadPart != b.u.lobYtwoHeader[i].QuadPart)
                return FALSE;
        }
        return TRUE;
    default:
        for (int i = 0; i < 3; i++) {
            if (a.u.lobZHeaderIndex[i].QuadPart != b.u.lobZHeaderIndex[i].QuadPart)
                return FALSE;
        }
        return TRUE;
    }
}

Size16_t lob_store_locator(const Uint8_t *sSource, Caddr_t sDest)
{
    const LobIn_t *p = (const LobIn_t *)sSource;
    // The flag bits are rebuilt from the descriptor's fields and not taken from byTypeId. Classes
    // x and y1 store no mid bit, and the load ignores it for them.
    const Uint8_t byInRow = p->bEnableInRow ? LOB_INROW_BIT : 0;
    const Uint8_t byMid = p->byMidFlag ? LOB_MID_BIT : 0;
    Uint8_t byClass;
    switch (lob_class(p)) {
    case LOB_CLASS_X:
        byClass = byInRow;
        break;
    case LOB_CLASS_Y1:
        byClass = LOB_CLASS_Y1 | byInRow;
        break;
    case LOB_CLASS_Y2:
        byClass = (Uint8_t)(LOB_CLASS_Y2 | (p->byYtwoNum & LOB_PIECES_MASK) | byInRow | byMid);
        break;
    default:
        byClass = LOB_CLASS_Z | byInRow | byMid;
        break;
    }
    KV_ASSERT(desc_consistent(p));
    // Class byte, then the size as 8 little-endian bytes, then the body. sDest must have room for
    // the length returned at the end. A y1 work buffer is not part of the locator, so unsynced
    // bytes need LOBSync first.
    sDest[0] = byClass;
    kv_put_le64(sDest + 1, p->liInfo.wTotalSize);
    Uint8_t *q = sDest + LOB_LOCATOR_HEAD;
    switch (byClass & LOB_CLASS_MASK) {
    case LOB_CLASS_X:
        memcpy(q, p->liInfo.u.xdata, (size_t)p->liInfo.wTotalSize);
        break;
    case LOB_CLASS_Y1:
        kv_put_le64(q, p->liInfo.u.lobYoneHeader.QuadPart);
        break;
    case LOB_CLASS_Y2:
        for (int i = 0; i < p->byYtwoNum; i++)
            kv_put_le64(q + 8 * i, p->liInfo.u.lobYtwoHeader[i].QuadPart);
        break;
    default:
        for (int i = 0; i < 3; i++)
            kv_put_le64(q + 8 * i, p->liInfo.u.lobZHeaderIndex[i].QuadPart);
        break;
    }
    return stored_length(byClass, p->liInfo.wTotalSize);
}

Size16_t lob_load_locator(const Uint8_t *sSource, Size16_t wSource, Caddr_t sDest)
{
    // The class byte and size can be read only when the whole head is there.
    if (wSource < LOB_LOCATOR_HEAD) {
        acc_report_corrupt("large-object locator");
        return (Size16_t)UR_ATTR_FAILED;
    }
    const Uint8_t byTypeId = sSource[0];
    const Size64_t lwSize = kv_get_le64(sSource + 1);
    const Uint8_t byClass = byTypeId & LOB_CLASS_MASK;
    const Uint8_t byPieces = byTypeId & LOB_PIECES_MASK;
    bool bOk = true;
    // The size is bounded before stored_length cuts it to 16 bits. Otherwise a class x size of
    // 65546 would look like 10 and match a locator holding 10 bytes, and the copy below would run
    // far past it.
    if (byClass == LOB_CLASS_X)
        bOk = lwSize <= LOB_X_MAX;
    else if (byClass == LOB_CLASS_Y1)
        bOk = lwSize <= LOB_PIECE_MAX;
    else if (byClass == LOB_CLASS_Y2)
        bOk = byPieces <= LOB_Y2_MAX_PIECES && lwSize <= (Size64_t)LOB_PIECE_MAX * byPieces;
    // An exact length match keeps every read of the body within wSource, with no trailing bytes
    // accepted either.
    if (!bOk || wSource != stored_length(byTypeId, bOk ? lwSize : 0)) {
        acc_report_corrupt("large-object locator");
        return (Size16_t)UR_ATTR_FAILED;
    }
    // Built aside: a locator found damaged leaves the caller's descriptor as
    // it was.
    LobIn_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    LobInP_t p = &tmp;
    p->lhHeader.dwTotalSize = LOB_DESC_SIZE;
    p->liInfo.byTypeId = byTypeId;
    p->liInfo.wTotalSize = lwSize;
    const Uint8_t *q = sSource + LOB_LOCATOR_HEAD;
    switch (byClass) {
    case LOB_CLASS_X:
        memcpy(p->liInfo.u.xdata, q, (size_t)lwSize);
        break;
    case LOB_CLASS_Y1:
        p->liInfo.u.lobYoneHeader.QuadPart = kv_get_le64(q);
        break;
    case LOB_CLASS_Y2:
        p->byYtwoNum = byPieces;
        for (int i = 0; i < byPieces; i++)
            p->liInfo.u.lobYtwoHeader[i].QuadPart = kv_get_le64(q + 8 * i);
        break;
    default:
        for (int i = 0; i < 3; i++)
            p->liInfo.u.lobZHeaderIndex[i].QuadPart = kv_get_le64(q + 8 * i);
        break;
    }
    // The first test could only bound a class y2 size; now that the entries are decoded their sum
    // can be checked. Pieces of 100 and 50 bytes with a size of 200 get past the first and fail
    // here.
    if (!desc_consistent(p)) {
        acc_report_corrupt("large-object locator");
        return (Size16_t)UR_ATTR_FAILED;
    }
    p->bEnableInRow = (byTypeId & LOB_INROW_BIT) ? 1 : 0;
    p->byMidFlag = (byClass == LOB_CLASS_Y2 || byClass == LOB_CLASS_Z) && (byTypeId & LOB_MID_BIT) ? 1 : 0;
    unbind(p);
    p->isModify = 0;
    cursor_at_start(p);
    // sDest is treated as raw room for one descriptor: its former content is neither read nor
    // released. The result is unbound, so LOBSetLocator or LOBSetLocatorInfo must supply the
    // transaction and segment.
    memcpy(sDest, &tmp, sizeof(tmp));
    return LOB_DESC_SIZE;
}

Bool_t LOBLoadImage(Lob_t hLob, const Uint8_t *sImage, Size_t dwSize)
{
    // An image is a whole descriptor in memory form, whose first four bytes hold its own size. The
    // length is tested first, so a shorter image is not read at all.
    if (dwSize != LOB_DESC_SIZE || kv_get_le32(sImage) != LOB_DESC_SIZE) {
        acc_report_corrupt("large-object descriptor image");
        return FALSE;
    }
    LobIn_t tmp;
    memcpy(&tmp, sImage, sizeof(tmp));
    // The image's pointer belonged to another descriptor, maybe another
    // process: never follow it.
    tmp.sBufferForY1 = NULL;
    tmp.isModify = 0;
    // The checks run on the private copy, so a refused image leaves hLob and its work buffer
    // untouched.
    if (!desc_consistent(&tmp) || tmp.lwTotalOffset > tmp.liInfo.wTotalSize) {
        acc_report_corrupt("large-object descriptor image");
        return FALSE;
    }
    // A class y1 image taken with changes still unsynced names no row.
    if (lob_class(&tmp) == LOB_CLASS_Y1 && tmp.liInfo.u.lobYoneHeader.QuadPart == ~0ull &&
        tmp.liInfo.wTotalSize != 0) {
        acc_report_corrupt("large-object descriptor image");
        return FALSE;
    }
    // Released only now that the image is accepted, and before the copy overwrites the pointer.
    lob_heap_free(hLob->sBufferForY1);
    memcpy(hLob, &tmp, sizeof(tmp));
    // The image's position is discarded and reading starts at offset 0. Its transaction, snapshot
    // and segment are kept, unlike after lob_load_locator.
    cursor_at_start(hLob);
    return TRUE;
}

void LOBRegisterCodec(void)
{
    // The load function is passed first, then the store function. The two share one layout and
    // must be changed together.
    ur_attr_set_lob_codec(lob_load_locator, lob_store_locator);
}
