// Page sequences of undo pages: a page formatted again after its extent is
// reused must never have a lower sequence than before, so the page that
// lists an extent is kept above every page of it.
#include "src/storage/undoseg/useg_internal.h"

Bool_t useg_log_page_seq(AcXid_t aXid, PageP_t p, LogType_t type, Count64_t lwSeq)
{
    return useg_change(
        aXid, p, type,
        [&] {
            useg_set_page_sequence(p, lwSeq);
            return (Bool_t)TRUE;
        },
        (Uint64_t)lwSeq);
}

Bool_t useg_update_exent_sequence_call(AcXid_t aXid, PageP_t ppBlock, PageP_t ppHeld)
{
    const Count64_t lwSeq = ppBlock->lwPageSequence;
    if ((lwSeq & 0xFFF) != 0)
        return TRUE;
    const PageIdPart_t pipList = useg_pid(ppBlock->ripPfsIndex.dwPageId, ppBlock->ripPfsIndex.wFileId);
    UsegLatch own;
    PageP_t ppList = ppHeld;
    if (ppList == nullptr || !useg_same_page(useg_page_id(ppList), pipList)) {
        if (!own.latch(pipList, true))
            return FALSE;
        ppList = own.get();
    }
    if (ppList->lwPageSequence > lwSeq)
        return TRUE;
    return useg_log_page_seq(aXid, ppList, LR_US_UPDATE_INIT_SEQUENCE, lwSeq);
}

Bool_t useg_uctrl_block_update_extent_sequence(AcXid_t aXid, PageP_t ppCtrl, PageP_t ppInfo)
{
    const Count64_t lwSeq = ppInfo->lwPageSequence;
    if ((lwSeq & 0xFFF) != 0 || ppCtrl->lwPageSequence > lwSeq)
        return TRUE;
    return useg_log_page_seq(aXid, ppCtrl, LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, lwSeq);
}
