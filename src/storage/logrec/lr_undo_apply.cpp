// Undo application: decodes one undo record, rebuilds its logged slot and
// reverse update area, latches the page for a rollback, and hands the
// record to the undo operation its page kind registered.
#include <cstdio>
#include <cstring>
#include <memory>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr.h"

namespace {

LRUndoOpFn_t LR_m_aUndoOps[LR_TYPE_COUNT] = {};

const Uint8_t *lr_page_bytes(PageP_t ppPage)
{
    return reinterpret_cast<const Uint8_t *>(ppPage);
}

void lr_log_line(const char *szLine)
{
    const LRHooks_t *pHooks = LRGetHooks();
    if (pHooks->pfnLogLine != nullptr) {
        pHooks->pfnLogLine(szLine);
    } else {
        fprintf(stdout, "%s\n", szLine);
        fflush(stdout);
    }
}

// The page LRUndo holds for one call: latched here for a rollback (and
// released on every path unless an operation took it over), or the
// caller's private copy.
struct LRUndoPage {
    PageP_t ppPage = nullptr;
    Bool_t bLatched = FALSE;
    ~LRUndoPage()
    {
        if (bLatched && ppPage != nullptr && LRGetHooks()->pfnUnlatch != nullptr) {
            LRGetHooks()->pfnUnlatch(ppPage);
        }
    }
    void hand_over() { bLatched = FALSE; }
};

// The logged slot of the record rebuilt whole: what the record does not
// carry comes from the page's own slot or from the transaction.
Bool_t lr_rebuild_slot(const LRDecoded_t &dec, PageP_t ppPage, PhyXid_t pXid, IntTxnSlot_t *pIts)
{
    for (Count_t i = 0; i < dec.dwFields; i++) {
        const LRField_t &f = dec.aFields[i];
        const LRValue_t &v = dec.aValue[i];
        if (f.byEnc != LR_ENC_SLOT_TAIL && f.byEnc != LR_ENC_HEAP_SLOT && f.byEnc != LR_ENC_LOB_TAIL) {
            continue;
        }
        *pIts = v.its;
        const Uint8_t *pPage = lr_page_bytes(ppPage);
        if (f.byEnc == LR_ENC_SLOT_TAIL && !v.bHasXid) {
            // The transaction id from the page's slot at byItsOff.
            const LRValue_t *pOff = LRDecodedField(&dec, "byItsOff");
            pIts->upXid.QuadPart = kv_get_le64(pPage + ITS_SLOT_OFFSET(pOff != nullptr ? pOff->v : 0));
        } else if (f.byEnc == LR_ENC_HEAP_SLOT && !v.bHasXid) {
            pIts->upXid = pXid;
        } else if (f.byEnc == LR_ENC_LOB_TAIL && !v.bHasXid) {
            // A large-object page has one slot.
            pIts->upXid.QuadPart = kv_get_le64(pPage + ITS_SLOT_OFFSET(0));
            pIts->lwScn.QuadPart = kv_get_le64(pPage + ITS_SLOT_OFFSET(0) + 8);
        }
        return TRUE;
    }
    return FALSE;
}

} // namespace

void LRRegisterUndoOp(Uint32_t dwType, LRUndoOpFn_t pfnOp)
{
    KV_ASSERT(dwType < LR_TYPE_COUNT);
    if (dwType < LR_TYPE_COUNT) {
        LR_m_aUndoOps[dwType] = pfnOp;
    }
}

Bool_t LRUndo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage, Size32_t dwLogSize,
              const Uint8_t *sLogContent)
{
    const LRHooks_t *pHooks = LRGetHooks();
    if (sLogContent == nullptr || dwLogSize == 0) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Size_t)dwLogSize);
        return FALSE;
    }
    const Uint32_t dwType = sLogContent[0];
    if (dwType == LR_PREPARE_COMMIT || dwType == LR_US_NTA) {
        return TRUE;
    }
    // Decoded whole before anything is latched: a record that does not
    // match its type is refused, not applied.
    auto pDec = std::make_unique<LRDecoded_t>();
    if (!LRDecodeUndo(dwLogSize, sLogContent, pDec.get())) {
        return FALSE;
    }
    const PageIdPart_t pip = pDec->pipPage;
    if (pHooks->pfnInRecoveryUndo != nullptr && pHooks->pfnInRecoveryUndo()) {
        Bool_t bIsTemp = FALSE;
        if (pHooks->pfnIsTempFile != nullptr && pHooks->pfnIsTempFile(pip.wFileId, &bIsTemp) && bIsTemp) {
            return TRUE;
        }
    }
    if (dwType == LR_EMPTY_LOG) {
        return TRUE;
    }

    LRUndoPage page;
    Bool_t bRollback = FALSE;
    if (ppPage != nullptr) {
        page.ppPage = ppPage;
    } else {
        if (pHooks->pfnLatch == nullptr || pHooks->pfnUnlatch == nullptr) {
            ELOGSetLastError_(LRERR_NO_SERVICE, dwType);
            return FALSE;
        }
        bRollback = TRUE;
        page.ppPage = pHooks->pfnLatch(pip.wFileId, pip.dwPageId);
        if (page.ppPage == nullptr && dwType == LR_PHBLOCK_DPLOAD_PAGE &&
            ELOGGetLastError() == LR_BUF_LOGIC_CORRUPT && pHooks->pfnAlloc != nullptr) {
            // The replay of an unlogged direct-path page marked it corrupt;
            // the undo rebuilds it on a fresh frame.
            page.ppPage = pHooks->pfnAlloc(pip.wFileId, pip.dwPageId);
        }
        if (page.ppPage == nullptr) {
            return FALSE;
        }
        page.bLatched = TRUE;
    }

    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    if (pInfo == nullptr || (pInfo->dwFlags & LR_TF_UNDO) == 0) {
        char szLine[160];
        snprintf(szLine, sizeof(szLine),
                 "LRUndo: no undo operation for log type %u (file %u, page %u); skipped", dwType,
                 (unsigned)pip.wFileId, (unsigned)pip.dwPageId);
        lr_log_line(szLine);
        return TRUE;
    }
    if (dwType == LR_GAM_ALLOC_EXTENT && pHooks->pfnInRecoveryUndo != nullptr &&
        pHooks->pfnInRecoveryUndo()) {
        return TRUE;
    }

    LRUndoCall_t call = {};
    call.aXid = aXid;
    call.pXid = pXid;
    call.ripUla = ripUla;
    call.ppPage = page.ppPage;
    call.bRollback = bRollback;
    call.pDec = pDec.get();
    IntTxnSlot_t its = {};
    if (lr_rebuild_slot(*pDec, page.ppPage, pXid, &its)) {
        call.pIts = &its;
    }
    const Bool_t bLeaf = dwType == LR_PLBLOCK_INSERT_ITEM || dwType == LR_PLBLOCK_DELETE_ITEM ||
                         dwType == LR_PLBLOCK_UPDATE_ITEM || dwType == LR_PLBLOCK_MAKE_UPDATE_ITEM;
    if (bLeaf) {
        // Taken back already when the page's slot equals the logged one.
        const LRValue_t *pOff = LRDecodedField(pDec.get(), "byItsOff");
        const Uint8_t *pSlot = lr_page_bytes(page.ppPage) + ITS_SLOT_OFFSET(pOff->v);
        if (kv_get_le64(pSlot) == its.upXid.QuadPart && kv_get_le64(pSlot + 16) == its.ripUla.QuadPart) {
            return TRUE;
        }
    }
    if (dwType == LR_PLBLOCK_BULK_LOAD &&
        kv_get_le64(lr_page_bytes(page.ppPage) + ITS_SLOT_OFFSET(0) + 16) == 0) {
        // Nothing left to undo.
        return TRUE;
    }

    // The reverse update area, rebuilt for the operation.
    URUpdateArea_t area = {};
    std::unique_ptr<URUpdatePart_t[]> aParts;
    const LRValue_t *pArea = LRDecodedField(pDec.get(), "pUArea");
    if (pArea != nullptr && pArea->bPresent) {
        aParts.reset(new URUpdatePart_t[pArea->v > 0 ? pArea->v : 1]);
        if (!LRUpdateAreaParts(pArea, aParts.get(), pArea->v)) {
            ELOGSetLastError_(LRERR_MALFORMED, dwType, (Size_t)dwLogSize);
            return FALSE;
        }
        area.pURUpdatePart = pArea->v > 0 ? aParts.get() : nullptr;
        area.wPartToUpdate = (Count16_t)pArea->v;
        call.pUArea = &area;
    }

    const LRUndoOpFn_t pfnOp = LR_m_aUndoOps[dwType];
    if (pfnOp == nullptr) {
        ELOGSetLastError_(LRERR_NO_SERVICE, dwType);
        return FALSE;
    }
    if (bLeaf && bRollback) {
        // The leaf operations may look the item up through the index and
        // release the page themselves.
        page.hand_over();
    }
    return pfnOp(&call);
}
