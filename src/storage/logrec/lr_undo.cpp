// Undo records: the 7-byte head (type u8, file id u16, page number u32) and
// the type's fields, the nested-top-action record, and the two readers that
// take a page transaction slot's earlier content out of a record.
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr.h"

namespace {

// A heap record's logged slot, written into the caller's slot: the image
// whole; the compact form as base 0, the logged wrap, state active and the
// logged undo address, leaving upXid as the caller set it.
Bool_t lr_read_heap_slot(KvReader &r, Uint8_t bIsItsReuse, Uint8_t *pOut, Bool_t bWrite)
{
    // A nonzero flag means the record carries all 24 slot bytes, otherwise 10. The reader advances
    // by that amount even when bWrite is FALSE, so a caller can test the length first and touch
    // pOut later.
    if (bIsItsReuse != 0) {
        const Uint8_t *p = r.take(24);
        if (p != nullptr && bWrite) {
            memcpy(pOut, p, 24);
        }
        return p != nullptr;
    }
    const Uint8_t *p = r.take(10);
    if (p != nullptr && bWrite) {
        // The 10 logged bytes are a u16 wrap and an 8-byte undo address. They land at slot offsets
        // 12 and 16, with the zero base at 8 and the state at 14.
        kv_put_le32(pOut + 8, 0);
        memcpy(pOut + 12, p, 2);
        kv_put_le16(pOut + 14, ITS_STATE_ACTIVE);
        memcpy(pOut + 16, p + 2, 8);
    }
    return p != nullptr;
}

} // namespace

// Writes the head, then lets lr_encode_checked append the fields the type table lists for undo. A
// type without a table entry or undo fields becomes the head alone, and its arguments are not
// looked at. *pdwSize is set only on success.
Bool_t LREncodeUndo(Uint32_t dwType, PageIdPart_t pipPage, PageP_t ppPage, const LRArg_t *aArgs,
                    Count_t dwArgs, Caddr_t sOut, Size_t dwCap, Size_t *pdwSize)
{
    // The head stores the type in one byte, so 0x101 would otherwise be written as 0x01 and read
    // back as another type.
    if (dwType > 0xFF) {
        ELOGSetLastError_(LRERR_BAD_ARGS, dwType, dwArgs, (Count_t)0);
        return FALSE;
    }
    const Size_t dwLimit = dwCap < LR_UNDO_MAX_RECORD ? dwCap : LR_UNDO_MAX_RECORD;
    KvWriter w(sOut, dwLimit);
    w.u8((Uint8_t)dwType);
    w.le16(pipPage.wFileId);
    w.le32(pipPage.dwPageId);
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    if (pInfo != nullptr && pInfo->byUndoFields != 0) {
        const Count_t dwExpected = lr_fields_arg_count(pInfo->aUndo, pInfo->byUndoFields);
        // The direct-path record ignores what its callers pass after byItsNum.
        const Count_t dwUsed =
            (dwType == LR_PHBLOCK_DPLOAD_PAGE && dwArgs > dwExpected) ? dwExpected : dwArgs;
        // With 3 expected arguments and 5 passed, a direct-path record is encoded from the first
        // 3; other types hand their count over unchanged.
        if (!lr_encode_checked(dwType, pInfo->aUndo, pInfo->byUndoFields, aArgs, dwUsed, ppPage, w,
                               dwLimit)) {
            return FALSE;
        }
    } else if (!w.ok()) {
        ELOGSetLastError_(LRERR_TOO_LONG, dwType, dwLimit);
        return FALSE;
    }
    *pdwSize = (Size_t)(w.p - sOut);
    return TRUE;
}

// Clears *pDec first and fills it along the way, so its contents are partial after FALSE. A null
// sLogContent is read as an empty record and refused.
Bool_t LRDecodeUndo(Size_t dwLogSize, const Uint8_t *sLogContent, LRDecoded_t *pDec)
{
    KvReader r(sLogContent, sLogContent != nullptr ? dwLogSize : 0);
    Uint8_t byType = 0;
    *pDec = LRDecoded_t{};
    pDec->pipPage.QuadPart = 0;
    if (!r.u8(&byType)) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, dwLogSize);
        return FALSE;
    }
    pDec->dwType = byType;
    if (byType == LR_US_NTA) {
        Uint64_t lwUla = 0;
        // This record has no page head: one type byte and an 8-byte address, so 9 bytes exactly. A
        // length of 8 or 10 is malformed.
        if (!r.le64(&lwUla) || r.left() != 0) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byType, dwLogSize);
            return FALSE;
        }
        // The address does not come from the field table, so the field count stays 0 and a loop
        // over dwFields passes it by; it has to be read from aValue[0] directly.
        pDec->dwFields = 0;
        pDec->aValue[0].v = lwUla;
        // Points into the caller's buffer, which must therefore outlive the use of pDec.
        pDec->aValue[0].p = sLogContent + 1;
        pDec->aValue[0].dwLen = 8;
        pDec->aValue[0].bPresent = TRUE;
        return TRUE;
    }
    if (byType == LR_PREPARE_COMMIT) {
        // Answered without reading further.
        return TRUE;
    }
    Uint16_t wFileId = 0;
    Uint32_t dwPageId = 0;
    if (!r.le16(&wFileId) || !r.le32(&dwPageId)) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byType, dwLogSize);
        return FALSE;
    }
    pDec->pipPage.wFileId = wFileId;
    pDec->pipPage.dwPageId = dwPageId;
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(byType);
    if (pInfo == nullptr || pInfo->byUndoFields == 0) {
        // The head alone; nothing after it is read.
        return TRUE;
    }
    // The fields must use up the record exactly. LRUndo relies on this to refuse a mismatched
    // record before it latches the page.
    if (!lr_decode_fields(pInfo->aUndo, pInfo->byUndoFields, r, pDec) || r.left() != 0) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byType, dwLogSize);
        return FALSE;
    }
    return TRUE;
}

// Encodes into a local buffer and passes it to the write hook. A zero address means failure here,
// and the chain walks take the same value as the end of a chain.
RowIdPart_t LRWriteUndoRecordArgs(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const LRArg_t *aArgs,
                                  Count_t dwArgs)
{
    RowIdPart_t ripNone;
    ripNone.QuadPart = 0;
    const LRHooks_t *pHooks = LRGetHooks();
    if (ppPage == nullptr || pHooks->pfnPageId == nullptr || pHooks->pfnWriteUndo == nullptr) {
        ELOGSetLastError_(LRERR_NO_SERVICE, (Uint32_t)byLogType);
        return ripNone;
    }
    Uint8_t abyRecord[LR_UNDO_MAX_RECORD];
    Size_t dwSize = 0;
    if (!LREncodeUndo(byLogType, pHooks->pfnPageId(ppPage), ppPage, aArgs, dwArgs, abyRecord,
                      sizeof(abyRecord), &dwSize)) {
        return ripNone;
    }
    // The record lives in this stack frame, so the pointer is valid only while the hook runs.
    return pHooks->pfnWriteUndo(aXid, dwSize, abyRecord);
}

RowIdPart_t LRWriteNTAUndoLog(AcXid_t aXid, RowIdPartP_t pripNTAUla)
{
    RowIdPart_t ripNone;
    ripNone.QuadPart = 0;
    const LRHooks_t *pHooks = LRGetHooks();
    if (pripNTAUla == nullptr || pHooks->pfnWriteUndo == nullptr) {
        ELOGSetLastError_(LRERR_NO_SERVICE, (Uint32_t)LR_US_NTA);
        return ripNone;
    }
    Uint8_t abyRecord[LR_NTA_RECORD_SIZE];
    abyRecord[0] = LR_US_NTA;
    kv_put_le64(abyRecord + 1, pripNTAUla->QuadPart);
    return pHooks->pfnWriteUndo(aXid, sizeof(abyRecord), abyRecord);
}

// Counterpart of LRWriteNTAUndoLog. *pripNTAUla is written only when the answer is TRUE.
Bool_t isNTAUndoLog(Size32_t dwLogSize, const Uint8_t *sLogContent, RowIdPartP_t pripNTAUla)
{
    if (sLogContent == nullptr || dwLogSize < LR_NTA_RECORD_SIZE || sLogContent[0] != LR_US_NTA) {
        return FALSE;
    }
    pripNTAUla->QuadPart = kv_get_le64(sLogContent + 1);
    return TRUE;
}

// Takes the earlier slot and the item id out of a heap record. Where the id sits depends on the
// type: before the slot for an insert, after it for updates and deletes, absent for
// LR_PHBLOCK_INVALID_ITEM. A direct-path record returns TRUE with both outputs untouched, which
// LRUndoWalkSlotHistory takes as the end.
Bool_t LRUndoForVisiable(Size32_t dwLogSize, const Uint8_t *sLogContent, Caddr_t pItsContent, Id16_t *pItemId)
{
    KvReader r(sLogContent, sLogContent != nullptr ? dwLogSize : 0);
    Uint8_t byType = 0;
    if (!r.u8(&byType) || !r.skip(LR_UNDO_HEAD_SIZE - 1)) {
        return FALSE;
    }
    Uint8_t bIsItsReuse = 0;
    Uint16_t wItemId = 0;
    Bool_t bItemAfter = FALSE;
    switch (byType) {
    case LR_PHBLOCK_INSERT_ITEM:
        if (!r.le16(&wItemId) || !r.u8(&bIsItsReuse) || !r.skip(1)) {
            return FALSE;
        }
        break;
    case LR_PHBLOCK_DEC_UPDATE_ITEM:
    case LR_PHBLOCK_INC_UPDATE_ITEM:
    case LR_PHBLOCK_DELETE_ITEM:
    case LR_PHBLOCK_MARKUPDATE_ITEM:
        if (!r.u8(&bIsItsReuse) || !r.skip(1)) {
            return FALSE;
        }
        bItemAfter = TRUE;
        break;
    case LR_PHBLOCK_INVALID_ITEM:
        if (!r.u8(&bIsItsReuse)) {
            return FALSE;
        }
        break;
    case LR_PHBLOCK_DPLOAD_PAGE:
        return TRUE;
    default:
        return FALSE;
    }
    // Check the slot and the item id are there before writing anything.
    KvReader rCheck = r;
    // The trial run uses a copy of the reader, so r still stands at the slot for the real pass,
    // and a short record leaves both outputs as they were.
    if (!lr_read_heap_slot(rCheck, bIsItsReuse, pItsContent, FALSE) ||
        (bItemAfter && !rCheck.le16(&wItemId))) {
        return FALSE;
    }
    lr_read_heap_slot(r, bIsItsReuse, pItsContent, TRUE);
    if (byType != LR_PHBLOCK_INVALID_ITEM) {
        *pItemId = wItemId;
    }
    return TRUE;
}

// Takes the earlier slot out of a leaf record, then steps over the variable parts to reach wFsc.
// For a delete with a logged transaction id and 20 item bytes, the length is at 40, the bytes at
// 42 to 61 and wFsc at 65.
Bool_t LRUndoGetPrevIts(Size32_t dwLogSize, const Uint8_t *sLogContent, Caddr_t pItsContent,
                        Size16_t *pwFscSize)
{
    KvReader r(sLogContent, sLogContent != nullptr ? dwLogSize : 0);
    Uint8_t byType = 0;
    if (!r.u8(&byType)) {
        return FALSE;
    }
    if (byType != LR_PLBLOCK_INSERT_ITEM && byType != LR_PLBLOCK_DELETE_ITEM &&
        byType != LR_PLBLOCK_UPDATE_ITEM && byType != LR_PLBLOCK_MAKE_UPDATE_ITEM) {
        return FALSE;
    }
    // Head, segment id and byItsOff: the slot tail starts at 16.
    if (!r.skip(15)) {
        return FALSE;
    }
    const Uint8_t *pTail = r.take(16);
    if (pTail == nullptr) {
        return FALSE;
    }
    // The tail is slot bytes 8 to 23, so its offset 6 is the state at slot offset 14. Below
    // ITS_STATE_FASTCLEANOUT the transaction id follows the tail; otherwise the caller's id stays
    // in the slot.
    const Bool_t bHasXid = kv_get_le16(pTail + 6) < ITS_STATE_FASTCLEANOUT;
    const Uint8_t *pXid = bHasXid ? r.take(8) : nullptr;
    Uint16_t wSize = 0;
    Uint16_t wFsc = 0;
    if (byType == LR_PLBLOCK_INSERT_ITEM) {
        r.le16(&wFsc);
    } else {
        r.le16(&wSize);
        r.skip(wSize);
        if (byType == LR_PLBLOCK_UPDATE_ITEM) {
            Uint16_t wParts = 0;
            r.le16(&wParts);
            for (Count_t i = 0; i < wParts && r.ok(); i++) {
                const Uint8_t *pHead = r.take(6);
                if (pHead != nullptr) {
                    // Each part is a 6-byte head plus the data length held at its offset 4, so a
                    // length of 10 takes 16 bytes.
                    r.skip(kv_get_le16(pHead + 4));
                }
            }
        }
        // LR_PLBLOCK_MAKE_UPDATE_ITEM lacks this u16; skipping it there would read wFsc two bytes
        // too late.
        if (byType != LR_PLBLOCK_MAKE_UPDATE_ITEM) {
            r.skip(2); // wRefreshSize
        }
        r.skip(1); // byItsId
        r.le16(&wFsc);
    }
    // Catches a shortfall in the reads above, whose results are ignored, before either output is
    // written.
    if (!r.ok()) {
        return FALSE;
    }
    memcpy(pItsContent + 8, pTail, 16);
    if (bHasXid) {
        memcpy(pItsContent, pXid, 8);
    }
    *pwFscSize = wFsc;
    return TRUE;
}
