// Redo replay: the sequence rule that makes replay idempotent, the dispatch
// to the page kinds' appliers, the page images the dispatcher applies
// itself, the free records and the walk over one transaction record.
#include "src/storage/logrec/lr_redo_apply.h"

#include <cstring>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg_block_page.h"

namespace {

// Types whose applier's answer the replay does not weigh: an unlogged
// direct-path page is marked corrupt and its compensation resets the page
// whatever they find.
bool lr_answer_ignored(Uint32_t dwType)
{
    return dwType == LR_PHBLOCK_DPLOAD_PAGE_CPST || dwType == LR_PHBLOCK_DPLOAD_MINI_PAGE;
}

// Formatting records that take the record's sequence before their applier
// runs; 130 re-formats a heap page and must do so as well, or the next
// record of the page could never apply after a gap.
bool lr_sets_seq_first(const LRTypeInfo_t *pInfo)
{
    return (pInfo->dwFlags & LR_TF_SEQ_FIRST) != 0 || pInfo->dwType == LR_PHBLOCK_INIT;
}

Uint8_t *lr_bytes(PageP_t ppPage)
{
    return reinterpret_cast<Uint8_t *>(ppPage);
}

// The whole-page images (144, 145): their 8192 bytes replace the page.
bool lr_is_page_image(Uint32_t dwType)
{
    return dwType == LR_PHBLOCK_BULKLOAD_PAGE || dwType == LR_PHBLOCK_DPLOAD_PAGE;
}

// The whole-page images are applied here: the image replaces the page and
// the page in memory keeps its frame pointer across the copy. FALSE for any
// other type.
bool lr_apply_page_image(PageP_t ppPage, const LRDecoded_t &dec)
{
    if (!lr_is_page_image(dec.dwType)) {
        return false;
    }
    void *pFrame = ppPage->pBufFrame;
    KV_ASSERT(dec.aValue[0].dwLen == PAGE_SIZE_DATA);
    memcpy(lr_bytes(ppPage), dec.aValue[0].p, PAGE_SIZE_DATA);
    ppPage->pBufFrame = pFrame;
    return true;
}

// After the replay of an undo record insert: a transaction still active
// from before the crash (the same wrap in its slot, holding locks) takes the
// new record as its latest undo address, as the insert did when it first
// ran.  The store takes no lock: recovery runs no transactions beside it.
void lr_after_undo_insert(AcXid_t aXid, PageP_t ppPage, PageIdPart_t pip)
{
    if (aXid.wBaseValue >= TM_ACTIVE_SLOTS) {
        return;
    }
    AcXidSlot_t &slot = TM_g_ActiveTxnSlot[aXid.wBaseValue];
    AcXid_t slotXid;
    slotXid.dwQuadPart = slot.aXid.dwQuadPart;
    if (slotXid.wWrapValue != aXid.wWrapValue || slot.plockList == nullptr) {
        return;
    }
    RowIdPart_t ripUla;
    ripUla.dwPageId = pip.dwPageId;
    ripUla.wFileId = pip.wFileId;
    ripUla.wItemId = kv_get_le16(lr_bytes(ppPage) + USEG_BLK_OFF_COUNT); // the new record's number
    slot.snapShot.snapUla = ripUla;
}

// The exclusive latch of one replay, released on every path.
struct LRLatchedPage {
    PageP_t ppPage = nullptr;
    ~LRLatchedPage()
    {
        if (ppPage != nullptr) {
            BUFUnlatch(ppPage);
        }
    }
};

} // namespace

LRApply_t LRRedoApplyToPage(AcXid_t aXid, PhyXid_t pXid, PageIdPart_t pipPage, LogType_t byLogType,
                            Size16_t wLogSize, const Uint8_t *sLogContent, PageP_t ppPage)
{
    const Uint32_t dwType = (Uint32_t)byLogType;
    if (sLogContent == nullptr || wLogSize < LR_PAGE_SEQ_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, dwType, (Uint32_t)wLogSize);
        return LR_APPLY_FAIL;
    }
    const Uint64_t lwPageSeq = kv_get_le64(sLogContent);
    if (lwPageSeq < ppPage->lwPageSequence) {
        return LR_APPLY_SKIP;
    }
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    const Uint32_t dwFlags = pInfo != nullptr ? pInfo->dwFlags : 0;
    if (dwType >= (Uint32_t)LR_FHDR_SET_DATAFILE_NEXT_SIZE && ppPage->lwPageSequence < lwPageSeq &&
        (dwFlags & LR_TF_FORMATS) == 0) {
        ELOGSetLastError_(LRERR_REDO_GAP);
        return LR_APPLY_FAIL;
    }
    if (dwType < (Uint32_t)LR_FHDR_INIT || dwType > (Uint32_t)LR_LIBLOCK_DELETE ||
        (dwFlags & LR_TF_REDO) == 0) {
        return LR_APPLY_FAIL;
    }
    LRDecoded_t dec;
    if (!LRDecodeRedo(dwType, wLogSize, sLogContent, &dec)) {
        return LR_APPLY_FAIL;
    }
    KV_ASSERT(dec.lwPageSeq == lwPageSeq);
    if (lr_sets_seq_first(pInfo)) {
        ppPage->lwPageSequence = lwPageSeq;
    }
    Bool_t bOk = TRUE;
    if (!lr_apply_page_image(ppPage, dec)) {
        const LRRedoApplierFn_t pfnApply = LRGetRedoApplier(dwType);
        if (pfnApply == nullptr) {
            ELOGSetLastError_(LRERR_NO_SERVICE, dwType);
            return LR_APPLY_FAIL;
        }
        bOk = pfnApply(aXid, pXid, ppPage, &dec);
        if (lr_answer_ignored(dwType)) {
            bOk = TRUE;
        }
    }
    if (!bOk) {
        return LR_APPLY_FAIL;
    }
    if (dwType == LR_US_UNDO_BLOCK_INSERT) {
        lr_after_undo_insert(aXid, ppPage, pipPage);
    }
    ppPage->dwLastaXid = INVALID_ACXID;
    ppPage->lwPageSequence++;
    return LR_APPLY_DONE;
}

Bool_t LRRedoLogPage(AcXid_t aXid, PhyXid_t pXid, PageIdPart_t pipPage, LogType_t byLogType,
                     Size16_t wLogSize, const Uint8_t *sLogContent, Count_t dwlogNum, Lsn_t lsnRedo)
{
    (void)dwlogNum;
    if (sLogContent == nullptr || wLogSize < LR_PAGE_SEQ_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byLogType, (Uint32_t)wLogSize);
        return FALSE;
    }
    const Uint64_t lwPageSeq = kv_get_le64(sLogContent);
    const Id16_t wFileId = pipPage.wFileId;
    const Id32_t dwPageId = pipPage.dwPageId;
    // A change older than the data file's incarnation belongs to a file
    // that was dropped or created again since; a free file slot answers all
    // ones and so skips every change of a file no longer there.
    if (TSGetDataFileSeq(wFileId) >= lwPageSeq) {
        return TRUE;
    }
    LRLatchedPage page;
    page.ppPage = BUFLatch(wFileId, dwPageId, (Mode_t)-1, nullptr);
    if (page.ppPage == nullptr) {
        if (ELOGGetLastError() == BUFERR_PAGE_LOGIC_CORRUPT) {
            // The cached page cannot be rebuilt from the log; a fresh frame
            // lets a formatting record or a page image start it again.
            page.ppPage = BUFAlloc(wFileId, dwPageId);
        } else if (lr_is_page_image(byLogType) && dwPageId < OSGetFileSize(TSGetFileHandle(wFileId))) {
            // A page of the file that cannot be read (torn by a crash, a
            // failed disk read): the image replaces it whole, so a fresh
            // frame takes it, at the record's sequence for the image to
            // apply. Every later record of the page is in the log after it.
            page.ppPage = BUFAlloc(wFileId, dwPageId);
            if (page.ppPage != nullptr) {
                page.ppPage->lwPageSequence = lwPageSeq;
            }
        } else {
            return FALSE;
        }
        if (page.ppPage == nullptr) {
            return FALSE;
        }
    }
    switch (LRRedoApplyToPage(aXid, pXid, pipPage, byLogType, wLogSize, sLogContent, page.ppPage)) {
    case LR_APPLY_SKIP:
        if (byLogType == LR_FHDR_SET_DATAFILE_SIZE) {
            // The header shows the growth; the file itself may not.
            LRDecoded_t dec;
            return LRDecodeRedo(byLogType, wLogSize, sLogContent, &dec) &&
                   ts_fhdr_set_datafile_size_shown_redo(wFileId, lwPageSeq, dec.aValue[0].v);
        }
        return TRUE;
    case LR_APPLY_DONE:
        return BUFMarkDirtyRedo(page.ppPage, lsnRedo);
    default:
        return FALSE;
    }
}

Bool_t LRRedoLogStruc(AcXid_t aXid, LogType_t byLogType, Size16_t wLogSize, const Uint8_t *sLogContent,
                      Lsn_t lsnCur)
{
    (void)lsnCur;
    switch (byLogType) {
    case LR_CREATE_TABLESPACE:
    case LR_DROP_DATAFILE: {
        LRDecoded_t dec;
        if (!LRDecodeRedo(byLogType, wLogSize, sLogContent, &dec)) {
            return FALSE;
        }
        const LRRedoApplierFn_t pfnApply = LRGetRedoApplier(byLogType);
        if (pfnApply == nullptr) {
            ELOGSetLastError_(LRERR_NO_SERVICE, (Uint32_t)byLogType);
            return FALSE;
        }
        PhyXid_t pXid;
        pXid.QuadPart = ~0ull;
        return pfnApply(aXid, pXid, nullptr, &dec);
    }
    case LR_EMPTY_LOG:
    case LR_TIMEPOINT_LOG:
    case LR_FLUSH_DIRTY_PAGES:
    case LR_SQL:
    case LR_CACHE:
    case LR_LOCK:
    case LR_HA_CONFIG:
        return TRUE;
    default:
        return FALSE;
    }
}

Bool_t LRRedoRecord(const Uint8_t *sRecord, Size32_t dwSize, Lsn_t lsnRecord, LRRedoFilterFn_t fnFilter,
                    void *pCtx)
{
    if (dwSize == 0) {
        return TRUE;
    }
    if (sRecord == nullptr || dwSize < LR_RECORD_HEADER_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, dwSize);
        return FALSE;
    }
    const Uint32_t dwTotalUsed = kv_get_le32(sRecord + 4);
    const Uint32_t dwLogSyncSeq = kv_get_le32(sRecord + 8);
    AcXid_t aXid;
    aXid.dwQuadPart = kv_get_le32(sRecord + 12);
    PhyXid_t pXid;
    pXid.QuadPart = kv_get_le64(sRecord + 16);
    if (dwTotalUsed > dwSize - LR_RECORD_HEADER_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, dwSize);
        return FALSE;
    }
    const Uint8_t *sVectors = sRecord + LR_RECORD_HEADER_SIZE;
    // Every vector must lie inside the record before the first is applied,
    // so a damaged record is refused whole rather than half replayed.
    for (KvReader r(sVectors, dwTotalUsed); r.left() != 0;) {
        Uint8_t abyHead[LR_VECTOR_HEAD_SIZE] = {};
        if (!r.bytes(abyHead, sizeof(abyHead)) || !r.skip(kv_get_le16(abyHead + 6))) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)abyHead[8], dwSize);
            return FALSE;
        }
    }
    for (KvReader r(sVectors, dwTotalUsed); r.left() != 0;) {
        const Uint8_t *pHead = r.take(LR_VECTOR_HEAD_SIZE);
        const Size16_t wLogSize = kv_get_le16(pHead + 6);
        const LogType_t byLogType = (LogType_t)pHead[8];
        const Uint8_t *sContent = r.take(wLogSize);
        if ((Uint32_t)byLogType < (Uint32_t)LR_SMO_START) {
            if (!LRRedoLogStruc(aXid, byLogType, wLogSize, sContent, lsnRecord)) {
                return FALSE;
            }
            continue;
        }
        PageIdPart_t pip;
        pip.dwPageId = kv_get_le32(pHead);
        pip.wFileId = kv_get_le16(pHead + 4);
        pip.wReserved = 0;
        if (fnFilter != nullptr &&
            !fnFilter(pCtx, pip, byLogType, LRReadLogSeq(byLogType, wLogSize, sContent))) {
            continue;
        }
        if (!LRRedoLogPage(aXid, pXid, pip, byLogType, wLogSize, sContent, dwLogSyncSeq, lsnRecord)) {
            return FALSE;
        }
    }
    return TRUE;
}
