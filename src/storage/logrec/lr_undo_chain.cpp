// Undo records read out of undo block images, and the two chain walks.
#include "src/storage/logrec/lr_undo_chain.h"

#include <cstring>
#include <memory>
#include <unordered_set>

#include "os/bytes.h"
#include "src/os/os_elog.h"

namespace {

// A walk longer than this many records is taken for a loop as well: no
// transaction's undo comes near it.
constexpr Count_t LR_CHAIN_MAX_STEPS = 1u << 22;

// Start of the undo block's own fields, read at these offsets from here: previous block at 8,
// record count at 16, rollback index at 18, entry count at 20. The 16-byte entries begin at page
// offset 72.
constexpr Size_t LR_UB_HEAD = 48;

RowIdPart_t lr_ula(PageIdPart_t pip, Uint16_t wRecord)
{
    RowIdPart_t rip;
    rip.dwPageId = pip.dwPageId;
    rip.wFileId = pip.wFileId;
    rip.wItemId = wRecord;
    return rip;
}

PageIdPart_t lr_page_of(RowIdPart_t rip)
{
    PageIdPart_t pip;
    // The page and file id do not cover all of QuadPart, so the rest is zeroed to keep it defined.
    pip.QuadPart = 0;
    pip.dwPageId = rip.dwPageId;
    pip.wFileId = rip.wFileId;
    return pip;
}

// Compares the two ids rather than QuadPart, so the remaining bytes cannot hide the end of a block
// chain. LRUndoBlockRecord also uses it on a segment id, where none means that no segment is
// compared.
Bool_t lr_is_none_page(PageIdPart_t pip)
{
    return pip.dwPageId == INVALID_ID32 && pip.wFileId == INVALID_ID16;
}

void lr_outside(RowIdPart_t rip)
{
    ELOGSetLastError_(LRERR_CHAIN_OUTSIDE, (Uint32_t)rip.wFileId, rip.dwPageId, (Uint32_t)rip.wItemId);
}

// The page images of one walk, read into one buffer at a time.
struct LRBlockReader {
    const LRUndoPageSource_t *pSource;
    // Holds one page, so reading a different one overwrites it, and record pointers taken from the
    // earlier page then show other bytes.
    std::unique_ptr<Uint8_t[]> page{new Uint8_t[PAGE_SIZE_DATA]};
    PageIdPart_t pipHeld{};
    Bool_t bHeld = FALSE;

    const Uint8_t *read(PageIdPart_t pip)
    {
        if (bHeld && pipHeld.dwPageId == pip.dwPageId && pipHeld.wFileId == pip.wFileId) {
            return page.get();
        }
        // A failed read may leave the buffer partly overwritten, so it must not count as the old
        // page any more.
        bHeld = FALSE;
        if (pSource == nullptr || pSource->pfnReadPage == nullptr ||
            !pSource->pfnReadPage(pSource->pCtx, pip, page.get())) {
            ELOGSetLastError_(LRERR_UNDO_PAGE, (Uint32_t)pip.wFileId, pip.dwPageId);
            return nullptr;
        }
        pipHeld = pip;
        bHeld = TRUE;
        return page.get();
    }
};

// Remembers the records of one walk; a second visit is a loop.
struct LRVisited {
    std::unordered_set<Uint64_t> seen;
    Bool_t first(RowIdPart_t rip)
    {
        // The size is tested before the insert, so 4194304 records pass and the next one is
        // refused even if it is new.
        if (seen.size() >= LR_CHAIN_MAX_STEPS || !seen.insert(rip.QuadPart).second) {
            ELOGSetLastError_(LRERR_CHAIN_LOOP, (Uint32_t)rip.wFileId, rip.dwPageId, (Uint32_t)rip.wItemId);
            return FALSE;
        }
        return TRUE;
    }
};

} // namespace

// Finds a record through the block's offset array. Record n runs from offset n up to offset n-1,
// so records fill the page from its end downwards. *pRef is set only on success, and its sRecord
// points into pPage, so it lasts no longer than that image.
Bool_t LRUndoBlockRecord(const Uint8_t *pPage, PageIdPart_t pipPage, SegIdPart_t sipSeg, Uint16_t wRecord,
                         LRUndoRecordRef_t *pRef)
{
    const RowIdPart_t rip = lr_ula(pipPage, wRecord);
    KvReader hdr(pPage, PAGE_SIZE_DATA);
    const Uint8_t *pHead = hdr.take(72);
    const bool bOtherSeg = !lr_is_none_page(sipSeg) && (kv_get_le32(pPage + 16) != sipSeg.dwPageId ||
                                                        kv_get_le16(pPage + 20) != sipSeg.wFileId);
    if (pHead == nullptr || pPage[44] != LR_UNDO_BLOCK_PAGE_TYPE || bOtherSeg) {
        lr_outside(rip);
        return FALSE;
    }
    const Uint16_t wCount = kv_get_le16(pPage + LR_UB_HEAD + 16);
    const Uint16_t wEntries = kv_get_le16(pPage + LR_UB_HEAD + 20);
    // Entry 0 of the offset array marks where record 1 ends and is not a record itself.
    if (wRecord == 0 || wRecord > wCount) {
        lr_outside(rip);
        return FALSE;
    }
    // The offset array ends where the records may begin.
    const Size_t dwArray = 72 + 16 * (Size_t)wEntries;
    // The extra entry is number 0. With 2 entries and 3 records the array starts at 104 and ends
    // at 112.
    const Size_t dwArrayEnd = dwArray + 2 * ((Size_t)wCount + 1);
    if (dwArrayEnd > PAGE_SIZE_DATA) {
        ELOGSetLastError_(LRERR_UNDO_PAGE, (Uint32_t)pipPage.wFileId, pipPage.dwPageId);
        return FALSE;
    }
    const Size_t dwStart = kv_get_le16(pPage + dwArray + 2 * (Size_t)wRecord);
    const Size_t dwEnd = kv_get_le16(pPage + dwArray + 2 * ((Size_t)wRecord - 1));
    // Record 0's offset is 8192, which a u16 holds; every record needs its
    // previous-record number.
    if (dwStart < dwArrayEnd || dwEnd > PAGE_SIZE_DATA || dwStart + 2 > dwEnd) {
        ELOGSetLastError_(LRERR_UNDO_PAGE, (Uint32_t)pipPage.wFileId, pipPage.dwPageId);
        return FALSE;
    }
    pRef->ripUla = rip;
    pRef->wPrevRecord = kv_get_le16(pPage + dwStart);
    pRef->sRecord = pPage + dwStart + 2;
    // With record 1 at 8100 and offset 0 at 8192, the previous-record number takes 2 bytes and 90
    // remain.
    pRef->dwSize = dwEnd - dwStart - 2;
    return TRUE;
}

// Follows one transaction's records backwards from ripStart. FALSE means an unreadable page, a bad
// record or a loop; a visitor that stops the walk still gives TRUE, as does a zero start address.
Bool_t LRUndoWalkRollback(const LRUndoPageSource_t *pSource, RowIdPart_t ripStart, SegIdPart_t sipSeg,
                          LRUndoVisitFn_t pfnVisit, void *pCtx)
{
    LRBlockReader reader;
    reader.pSource = pSource;
    LRVisited visited;
    RowIdPart_t rip = ripStart;
    while (rip.QuadPart != 0) {
        if (!visited.first(rip)) {
            return FALSE;
        }
        const PageIdPart_t pip = lr_page_of(rip);
        const Uint8_t *pPage = reader.read(pip);
        LRUndoRecordRef_t ref;
        if (pPage == nullptr || !LRUndoBlockRecord(pPage, pip, sipSeg, rip.wItemId, &ref)) {
            return FALSE;
        }
        // The record lies in the reader's buffer, so the visitor must not keep the pointer after
        // it returns.
        if (pfnVisit != nullptr && !pfnVisit(pCtx, &ref)) {
            return TRUE;
        }
        if (ref.wPrevRecord == LR_UNDO_PREV_END) {
            return TRUE;
        }
        // A nonzero number stays within this block; 0 means the chain goes on in an earlier one.
        if (ref.wPrevRecord != 0) {
            rip = lr_ula(pip, ref.wPrevRecord);
            continue;
        }
        // Continue in the block before: the first block on the way back
        // whose rollback index is set.
        PageIdPart_t pipNext;
        pipNext.QuadPart = kv_get_le64(pPage + LR_UB_HEAD + 8);
        // If no earlier block has a rollback index, the zero address ends the outer loop and the
        // walk succeeds.
        rip.QuadPart = 0;
        // Blocks with index 0 never reach the record check, so a ring of them needs its own set.
        LRVisited blocks;
        while (!lr_is_none_page(pipNext)) {
            if (!blocks.first(lr_ula(pipNext, 0))) {
                return FALSE;
            }
            const Uint8_t *pPrev = reader.read(pipNext);
            if (pPrev == nullptr) {
                return FALSE;
            }
            const Uint16_t wRBI = kv_get_le16(pPrev + LR_UB_HEAD + 18);
            if (wRBI != 0) {
                // If the next block has index 0 and the one before it 5, the walk resumes at
                // record 5 there, and the outer read finds that page already held.
                rip = lr_ula(pipNext, wRBI);
                break;
            }
            pipNext.QuadPart = kv_get_le64(pPrev + LR_UB_HEAD + 8);
        }
    }
    return TRUE;
}

// Steps a slot back through its earlier contents: its undo address names a record, which holds the
// slot as it was before, with an older address. *pIts is updated at each step, so on return it
// holds the oldest content reached, even after a failure.
Bool_t LRUndoWalkSlotHistory(const LRUndoPageSource_t *pSource, LRSlotHistoryKind_t eKind, IntTxnSlot_t *pIts,
                             LRSlotStepFn_t pfnStep, void *pCtx)
{
    LRBlockReader reader;
    reader.pSource = pSource;
    LRVisited visited;
    SegIdPart_t sipAny;
    // A none segment turns off the segment comparison, so the history may cross undo segments.
    sipAny.QuadPart = 0;
    sipAny.dwPageId = INVALID_ID32;
    sipAny.wFileId = INVALID_ID16;
    while (pIts->ripUla.QuadPart != 0) {
        const RowIdPart_t rip = pIts->ripUla;
        if (!visited.first(rip)) {
            return FALSE;
        }
        const PageIdPart_t pip = lr_page_of(rip);
        const Uint8_t *pPage = reader.read(pip);
        LRSlotStep_t step;
        if (pPage == nullptr || !LRUndoBlockRecord(pPage, pip, sipAny, rip.wItemId, &step.ref)) {
            return FALSE;
        }
        // Starts from the newer slot because a record may omit the transaction id, which then
        // carries over.
        step.itsBefore = *pIts;
        // Each reader fills just one of these two, so the other keeps its default for the
        // callback.
        step.wItemId = INVALID_ID16;
        step.wFscSize = 0;
        Uint8_t abySlot[sizeof(IntTxnSlot_t)];
        memcpy(abySlot, &step.itsBefore, sizeof(abySlot));
        const Bool_t bRead =
            eKind == LR_HISTORY_HEAP
                ? LRUndoForVisiable((Size32_t)step.ref.dwSize, step.ref.sRecord, abySlot, &step.wItemId)
                : LRUndoGetPrevIts((Size32_t)step.ref.dwSize, step.ref.sRecord, abySlot, &step.wFscSize);
        if (!bRead) {
            ELOGSetLastError_(LRERR_MALFORMED, step.ref.dwSize > 0 ? (Uint32_t)step.ref.sRecord[0] : 0u,
                              step.ref.dwSize);
            return FALSE;
        }
        step.itsBefore.upXid.QuadPart = kv_get_le64(abySlot);
        step.itsBefore.lwScn.QuadPart = kv_get_le64(abySlot + 8);
        step.itsBefore.ripUla.QuadPart = kv_get_le64(abySlot + 16);
        // A direct-path record leaves the slot as it was: its history ends.
        const Bool_t bChanged = step.itsBefore.ripUla.QuadPart != rip.QuadPart;
        *pIts = step.itsBefore;
        if (pfnStep != nullptr && !pfnStep(pCtx, &step)) {
            return TRUE;
        }
        // The callback has still seen this step. Going on would look up the same address again and
        // report a loop.
        if (!bChanged) {
            return TRUE;
        }
    }
    return TRUE;
}
