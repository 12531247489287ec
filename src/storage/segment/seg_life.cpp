// Segment lifecycle: create, extend, truncate, drop, size and the private
// page of the access method, and the undo of a creation.
#include "src/storage/segment/seg_internal.h"

namespace {

// Masks to the 48-bit page id, so the result can be latched directly.
PageId_t shdr_root(PageP_t ppSh)
{
    return seg_get64(ppSh, SHDR_TREE_ROOT) & SEG_ID_MASK48;
}

// The record is written before the page changes: when logging fails, the old size is still in
// place and the sequence has not moved. The caller holds the header exclusive.
Bool_t shdr_set_size(AcXid_t aXid, PageP_t ppSh, Uint64_t lwSize)
{
    if (!seg_log(aXid, ppSh, LR_SHDR_SET_SIZE, lwSize)) {
        return FALSE;
    }
    seg_put64(ppSh, SHDR_SEG_SIZE, lwSize);
    seg_step_seq(ppSh);
    return TRUE;
}

// Follows the same order as shdr_set_size: log, apply, step the sequence.
Bool_t shdr_set_root(AcXid_t aXid, PageP_t ppSh, PageId_t pipRoot)
{
    PageIdPart_t pid;
    pid.QuadPart = pipRoot;
    if (!seg_log(aXid, ppSh, LR_SHDR_SET_ROOT_PFS, &pid)) {
        return FALSE;
    }
    seg_put64(ppSh, SHDR_TREE_ROOT, pipRoot);
    seg_step_seq(ppSh);
    return TRUE;
}

// Gives back an extent whose pages are not (or no longer) listed anywhere.
void free_lone_extent(AcXid_t aXid, Id16_t wTableSpaceId, PageId_t pip, Uint64_t lwSeq)
{
    // Opens a tablespace update of its own, because SEGCreateSegment has already ended the one it
    // allocated under. Nothing is returned: the callers are on a failure path and answer
    // SEG_ID_NONE whatever happens here.
    Handle_t h = seg_ts_begin(aXid, wTableSpaceId, FALSE, 0);
    if (h != nullptr) {
        seg_ts_free(h, pip, lwSeq);
        seg_ts_end(h);
    }
}

Uint64_t max_u64(Uint64_t a, Uint64_t b)
{
    return a > b ? a : b;
}

} // namespace

SegId_t SEGCreateSegment(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    // Read before the extent is allocated and handed to seg_tm_end_nta afterwards, so that the
    // span between the two calls covers the allocation.
    const RowIdPart_t ula = seg_tm_ula(aXid);
    // A maximum of 0 means no limit and passes this check.
    if (pSegInfo->lwMaxSize != 0 && pSegInfo->lwMaxSize < pSegInfo->lwInitSize) {
        ELOGSetLastError_(SEGERR_MAX_BELOW_INIT);
        return SEG_ID_NONE;
    }
    const Id16_t wTs = pSegInfo->wTableSpaceId;
    Handle_t h = seg_ts_begin(aXid, wTs, TRUE, 1);
    if (h == nullptr) {
        return SEG_ID_NONE;
    }
    Uint64_t lwInitSeq = 0;
    const PageId_t pipExt = seg_ts_alloc(h, &lwInitSeq) & SEG_ID_MASK48;
    // Ended before the result is tested, so the update is closed on both outcomes.
    seg_ts_end(h);
    if (seg_pip_none(pipExt)) {
        return SEG_ID_NONE;
    }
    seg_tm_end_nta(aXid, ula);
    // The segment id is the page id of the extent's first page, which becomes the header; other
    // routines latch the header directly from the id.
    const SegId_t segId = pipExt;
    // Both new pages start 4096 above the sequence the allocation reported, and the failure paths
    // free the extent another 4096 higher. With an initial sequence of 1000 the pages start at
    // 5096 and a failed create releases at 9192.
    const Uint64_t lwSeq = lwInitSeq + 4096;

    // The first PFS page, page 1 of the extent.
    {
        // The enclosing block drops this latch before the header is latched, so the order of
        // header before tree pages holds here too.
        SegLatch lPfs(BUFAlloc(seg_pip_file(pipExt), seg_pip_page(pipExt) + 1));
        if (!lPfs) {
            free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
            return SEG_ID_NONE;
        }
        seg_set_page_seq(lPfs.get(), lwSeq);
        PageIdPart_t first, none;
        first.QuadPart = pipExt;
        none.QuadPart = SEG_PIP_NONE;
        RowIdPart_t parent;
        // With no PI page above it, the first PFS page names the header, item 0, as its parent.
        // Truncation restores the same value.
        parent.QuadPart = seg_rip(segId, 0);
        Scn_t scn0;
        scn0.QuadPart = 0;
        if (!seg_log(aXid, lPfs.get(), LR_PFS_INIT, (Uint64_t)segId, &first, &none, &none, &parent, &scn0,
                     (Uint8_t)1)) {
            free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
            return SEG_ID_NONE;
        }
        // These arguments must stay equal to the values logged above, or redo would build a
        // different page.
        pfs_page_init(lPfs.get(), segId, pipExt, SEG_PIP_NONE, SEG_PIP_NONE, parent.QuadPart, 0, 1);
        seg_step_seq(lPfs.get());
    }

    // The header, page 0; its creation is undone by dropping the segment.
    SegLatch lSh(BUFAlloc(seg_pip_file(pipExt), seg_pip_page(pipExt)));
    if (!lSh) {
        free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
        return SEG_ID_NONE;
    }
    PageP_t ppSh = lSh.get();
    seg_set_page_seq(ppSh, lwSeq);
    // Called directly instead of through seg_log, because the undo record has to go between the
    // announcement and the redo record.
    if (!BUFPreUpdate(aXid, ppSh)) {
        free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
        return SEG_ID_NONE;
    }
    if (!seg_is_temp_file(seg_pip_file(pipExt))) {
        // ts_shdr_init_undo reads these three values back by position: segment id, tablespace,
        // page sequence. It compares the last with the header's SHDR_CREATE_SEQ, so the sequence
        // is taken before seg_step_seq moves it.
        const RowIdPart_t ripUndo =
            LRWriteUndoRecord(aXid, LR_SHDR_INIT, ppSh, (Uint64_t)segId, wTs, seg_page_seq(ppSh));
        if (ripUndo.QuadPart == 0) {
            free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
            return SEG_ID_NONE;
        }
    }
    if (!LRWriteRedoLog(aXid, LR_SHDR_INIT, ppSh, (Uint64_t)segId)) {
        free_lone_extent(aXid, wTs, pipExt, lwSeq + 4096);
        return SEG_ID_NONE;
    }
    seg_shdr_init(ppSh, segId);
    seg_step_seq(ppSh);
    pSegInfo->segId = segId;
    SegIdPart_t sip;
    sip.QuadPart = segId;
    BUFSetReplaceScheme(sip, pSegInfo->byBufScheme);

    // Below two extents the first extent is enough. Otherwise the size is rounded down to whole
    // extents and the existing one subtracted: 200000 >> 16 is 3, so 2 extents are added.
    if (pSegInfo->lwInitSize >= 2 * SEG_EXTENT_BYTES) {
        PageId_t pipResume = SEG_PIP_NONE;
        const Count32_t dwExt = (Count32_t)((pSegInfo->lwInitSize >> 16) - 1);
        if (!seg_seg_extend(aXid, ppSh, pSegInfo, seg_tm_snapshot_scn(aXid), dwExt, &pipResume, FALSE)) {
            // Give back every extent taken so far: the segment is dropped
            // as its undo would drop it.
            // (a failure only records its code when it happens, so the
            // extension's code stays unless the drop fails too).
            seg_truncate_internal(aXid, ppSh, wTs, TRUE);
            // Keeps the caller's descriptor from naming a segment that was just given up.
            pSegInfo->segId = SEG_ID_NONE;
            return SEG_ID_NONE;
        }
    }
    return segId;
}

// Grows the tree by dwExtNum extents and then brings the header in line with it. The caller holds
// the header exclusive, since root and size are rewritten. The descriptor's maximum size is not
// checked here.
Bool_t seg_seg_extend(AcXid_t aXid, PageP_t ppSh, SegInfoP_t pSegInfo, Scn_t snapSCN, Count32_t dwExtNum,
                      PageId_t *pippNewTraverseRoot, Bool_t bDPExtend)
{
    *pippNewTraverseRoot = SEG_PIP_NONE;
    Handle_t h = seg_ts_begin(aXid, pSegInfo->wTableSpaceId, TRUE, dwExtNum);
    if (h == nullptr) {
        return FALSE;
    }
    const SegId_t segId = seg_page_segid(ppSh);
    const PageId_t pipRoot = shdr_root(ppSh);
    // Starts as the current root, so growth that leaves the root alone causes no header record for
    // it.
    PageId_t pipNewRoot = pipRoot;
    Count32_t dwAdded = 0;
    const Bool_t bAdded = bDPExtend ? pfstree_dp_add_items(aXid, segId, pipRoot, snapSCN, h, dwExtNum,
                                                           &pipNewRoot, pippNewTraverseRoot, &dwAdded)
                                    : pfstree_add_items(aXid, segId, pipRoot, snapSCN, h, dwExtNum,
                                                        &pipNewRoot, pippNewTraverseRoot, &dwAdded);
    // What was added is recorded also when the growth stopped part of the
    // way, so the header's root and size always match the tree.
    Bool_t bOk = bAdded;
    if (!seg_same_page(pipNewRoot, pipRoot) && !shdr_set_root(aXid, ppSh, pipNewRoot)) {
        bOk = FALSE;
    }
    seg_ts_end(h);
    // Adds to the size by what was really added, not by what was asked for. The count is widened
    // first because 65536 extents of 64 KB already exceed 32 bits.
    if (dwAdded != 0 &&
        !shdr_set_size(aXid, ppSh, seg_get64(ppSh, SHDR_SEG_SIZE) + SEG_EXTENT_BYTES * (Uint64_t)dwAdded)) {
        bOk = FALSE;
    }
    return bOk;
}

PageP_t seg_find_last_pfs_page(PageP_t ppSh, Mode_t byLatchMode)
{
    // Starts on the page after the header, where SEGCreateSegment puts the first PFS page, and
    // follows the chain without using the tree root or any PI page. The last page is returned
    // latched and the caller must unlatch it.
    PageId_t pip = seg_pip(BUFGetFileId(ppSh), BUFGetPageId(ppSh) + 1);
    for (;;) {
        PageP_t pp = seg_latch(pip, byLatchMode);
        if (pp == nullptr) {
            return nullptr;
        }
        if (seg_page_type(pp) != PAGE_TYPE_PFS) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(pp), BUFGetPageId(pp));
            BUFUnlatch(pp);
            return nullptr;
        }
        const Uint64_t next = seg_get64(pp, PFS_NEXT);
        if (seg_pip_none(next)) {
            return pp;
        }
        // One page is latched at a time, so the chain has to be kept stable by the caller's latch
        // on the header.
        BUFUnlatch(pp);
        pip = next & SEG_ID_MASK48;
    }
}

// Works backwards from the last PFS page, freeing its listed extents, then its own, and cutting it
// off the chain before moving to the previous page. The caller holds the header exclusive. A FALSE
// return can leave part of the extents already freed.
Bool_t seg_truncate_internal(AcXid_t aXid, PageP_t ppSh, Id16_t wTableSpaceId, Bool_t bDrop)
{
    Handle_t h = seg_ts_begin(aXid, wTableSpaceId, FALSE, 0);
    if (h == nullptr) {
        return FALSE;
    }
    // Ends the tablespace update on every return below. Being declared before lCur, it is
    // destroyed after it, so the page latch goes first.
    struct EndUpdate {
        Handle_t h;
        ~EndUpdate() { seg_ts_end(h); }
    } endUpdate{h};
    const SegId_t segId = seg_page_segid(ppSh);
    SegLatch lCur(seg_find_last_pfs_page(ppSh, SEG_LATCH_X));
    if (!lCur) {
        return FALSE;
    }
    for (;;) {
        PageP_t pp = lCur.get();
        // Item 0 is the extent this PFS page itself lies in, so it has to wait until the page is
        // no longer needed.
        for (Uint16_t i = 1; i < SEG_PFS_ITEMS; i++) {
            if (!pfs_item_used(pp, i)) {
                continue;
            }
            PageIdPart_t ext;
            // Copied before the item is cleared, since the extent id is still needed to free it.
            // Clearing first also means that no extent is free while an item still lists it.
            ext.QuadPart = pfs_item_first(pp, i);
            if (!seg_log(aXid, pp, LR_PFS_FREE_EXTENT, i, &ext)) {
                return FALSE;
            }
            pfs_free_item_internal(pp, i);
            seg_step_seq(pp);
            if (!seg_ts_free(h, ext.QuadPart, seg_page_seq(pp) + 4096)) {
                return FALSE;
            }
        }
        const PageId_t pipPrev = seg_get64(pp, PFS_PREV);
        // No predecessor means this is the first PFS page, which is handled after the loop with
        // its latch still held.
        if (seg_pip_none(pipPrev)) {
            break;
        }
        // Free this PFS page's own extent, above the sequences of the PI
        // pages that may sit on page 1 of it.
        const PageId_t pipOwn = pfs_item_first(pp, 0) & SEG_ID_MASK48;
        Uint64_t lwRelease = seg_page_seq(pp) + 4096;
        const bool bPage1Used = pfs_item_level(pp, 0, 1) != PFS_UNINIT;
        // The extent id, release sequence and page 1 state were copied above because pp must not
        // be read after this point.
        lCur.reset();
        if (bPage1Used) {
            PageP_t pp1 = seg_latch(pipOwn + 1, SEG_LATCH_X);
            if (pp1 == nullptr) {
                return FALSE;
            }
            // Raises the release sequence when page 1 has run ahead. With the PFS page at 10000
            // the release is 14096; page 1 at 15000 lifts it to 19096, while page 1 at 12000
            // leaves it alone.
            if (seg_page_seq(pp1) > lwRelease) {
                lwRelease = seg_page_seq(pp1) + 4096;
            }
            BUFUnlatch(pp1);
        }
        lCur.reset(seg_latch(pipPrev & SEG_ID_MASK48, SEG_LATCH_X));
        if (!lCur) {
            return FALSE;
        }
        PageIdPart_t none;
        none.QuadPart = SEG_PIP_NONE;
        // The link is cut before the extent is freed, so the chain does not lead into a free
        // extent.
        if (!seg_log(aXid, lCur.get(), LR_PFS_SET_NEXTPFS, &none)) {
            return FALSE;
        }
        seg_put64(lCur.get(), PFS_NEXT, SEG_PIP_NONE);
        seg_step_seq(lCur.get());
        if (!seg_ts_free(h, pipOwn, lwRelease)) {
            return FALSE;
        }
    }

    // The first PFS page: re-initialised for a truncation, freed with the
    // first extent for a drop.
    PageP_t ppFirst = lCur.get();
    const PageId_t pipFirstExt = pfs_item_first(ppFirst, 0) & SEG_ID_MASK48;
    if (!bDrop) {
        seg_set_page_seq(ppFirst, seg_page_seq(ppFirst) + 4096);
        PageIdPart_t first, none;
        first.QuadPart = pipFirstExt;
        none.QuadPart = SEG_PIP_NONE;
        RowIdPart_t parent;
        parent.QuadPart = seg_rip(segId, 0);
        Scn_t scn;
        // Carries the first extent's SCN across the re-initialisation, where a new segment starts
        // with 0.
        scn.QuadPart = pfs_item_scn(ppFirst, 0);
        if (!seg_log(aXid, ppFirst, LR_PFS_REINIT, &first, &none, &none, &parent, &scn, (Uint8_t)1)) {
            return FALSE;
        }
        pfs_init_internal(ppFirst, pipFirstExt, SEG_PIP_NONE, SEG_PIP_NONE, parent.QuadPart, scn.QuadPart, 1);
        seg_step_seq(ppFirst);
        // Taken while the page is still latched, because the id is read through the page pointer.
        const PageId_t pipFirstPfs = seg_page_id(ppFirst);
        lCur.reset();
        PageIdPart_t root;
        root.QuadPart = pipFirstPfs;
        if (!seg_log(aXid, ppSh, LR_SHDR_REINIT, &root)) {
            return FALSE;
        }
        // The record carries just the root; the size is always reset to the one extent that
        // remains.
        seg_put64(ppSh, SHDR_SEG_SIZE, SEG_EXTENT_BYTES);
        seg_put64(ppSh, SHDR_TREE_ROOT, pipFirstPfs);
        seg_step_seq(ppSh);
        return TRUE;
    }
    PageIdPart_t sipNone;
    sipNone.QuadPart = SEG_ID_NONE;
    // Read before the header is stepped, so the logged value and the one stored below are the
    // same.
    const Uint64_t lwShSeq = seg_page_seq(ppSh);
    // Clearing the segment id marks the header dead: a later ts_shdr_init_undo finds another id
    // and does nothing, and SEGGenLeakSegmentBM skips the page.
    if (!seg_log(aXid, ppSh, LR_SHDR_SET_SEGID_SEQ, sipNone, lwShSeq)) {
        return FALSE;
    }
    seg_put64(ppSh, 16, SEG_ID_NONE);
    seg_put64(ppSh, SHDR_CREATE_SEQ, lwShSeq);
    seg_step_seq(ppSh);
    // The extent holds both pages, so its release sequence must not fall below either. With the
    // PFS page at 9000 and the header at 20000 it is 20000; with the header at 10000 it is 13096.
    // Both are read before the PFS latch goes.
    const Uint64_t lwRelease = max_u64(seg_page_seq(ppFirst) + 4096, seg_page_seq(ppSh));
    lCur.reset();
    return seg_ts_free(h, pipFirstExt, lwRelease);
}

namespace {

// Truncation and drop: the search cache goes first, then the header is
// latched exclusive for the structure change.
Bool_t seg_truncate_or_drop(AcXid_t aXid, SegInfoP_t pSegInfo, Bool_t bDrop)
{
    SEGDropCacheNode(pSegInfo->segId);
    SegLatch lSh(seg_latch(pSegInfo->segId, SEG_LATCH_X));
    if (!lSh) {
        return FALSE;
    }
    return seg_truncate_internal(aXid, lSh.get(), pSegInfo->wTableSpaceId, bDrop);
}

} // namespace

Bool_t SEGTruncateSegment(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    return seg_truncate_or_drop(aXid, pSegInfo, FALSE);
}

Bool_t SEGDropSegment(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    return seg_truncate_or_drop(aXid, pSegInfo, TRUE);
}

// Adds extents without looking at the current size, on the assumption that the segment has one. A
// size of 327680 adds 4 extents: a one-extent segment reaches 5, one that already has 3 reaches 7.
Bool_t SEGSetSegmentSize(AcXid_t aXid, SegInfoP_t pSegInfo, Uint64_t lwSegSize)
{
    // A request below two extents succeeds without touching the segment; nothing is shrunk.
    if (lwSegSize < 2 * SEG_EXTENT_BYTES) {
        return TRUE;
    }
    SegLatch lSh(seg_latch(pSegInfo->segId, SEG_LATCH_X));
    if (!lSh) {
        return FALSE;
    }
    PageId_t pipResume = SEG_PIP_NONE;
    Scn_t scn0;
    scn0.QuadPart = 0;
    return seg_seg_extend(aXid, lSh.get(), pSegInfo, scn0, (Count32_t)((lwSegSize >> 16) - 1), &pipResume,
                          FALSE);
}

Bool_t seg_get_size(SegId_t segId, Uint64_t *plwSize, Uint64_t *plwUsedSize)
{
    *plwSize = 0;
    *plwUsedSize = 0;
    PageId_t pipRoot;
    {
        // The header latch is held just long enough to read the root. The segment may change
        // during the walk, so the totals are not a picture of one moment.
        SegLatch lSh(seg_latch(segId, SEG_LATCH_S));
        if (!lSh) {
            return FALSE;
        }
        pipRoot = shdr_root(lSh.get());
    }
    SegLatch lCur(pfstree_get_first_pfspage(pipRoot, SEG_LATCH_S));
    while (lCur) {
        PageP_t pp = lCur.get();
        // Each used item stands for 8 pages of 8192 bytes, and pages at the two lowest levels do
        // not count as used. With 3 items, 10 pages uninitialised and 4 free, 10 of 24 pages are
        // used: 81920 of 196608 bytes.
        const Uint64_t n = pfs_avail(pp);
        *plwSize += n * SEG_EXTENT_BYTES;
        *plwUsedSize += (8 * n - pfs_level_count(pp, PFS_UNINIT) - pfs_level_count(pp, PFS_FREE)) * 8192;
        const Uint64_t next = seg_get64(pp, PFS_NEXT);
        if (seg_pip_none(next)) {
            return TRUE;
        }
        // The argument is evaluated first, so the next page is latched before the current one is
        // released.
        lCur.reset(seg_latch(next & SEG_ID_MASK48, SEG_LATCH_S));
    }
    // Reached when a page could not be latched; the outputs then hold the sums of the pages
    // visited so far.
    return FALSE;
}

Bool_t SEGGetSegmentSize(SegId_t segId, Uint64_t *plwSize, Uint64_t *plwUsedSize)
{
    return seg_get_size(segId, plwSize, plwUsedSize);
}

RowIdPart_t SEGGetPrivPage(SegId_t segId)
{
    RowIdPart_t rip;
    // This value is returned both when the header cannot be latched and when no private page is
    // set; SEGERR_NO_PRIV_PAGE is reported here for the second case.
    rip.QuadPart = SEG_PIP_NONE;
    SegLatch lSh(seg_latch(segId, SEG_LATCH_S));
    if (lSh) {
        rip.QuadPart = seg_get64(lSh.get(), SHDR_PRIV_PAGE);
        if (seg_pip_none(rip.QuadPart)) {
            ELOGSetLastError_(SEGERR_NO_PRIV_PAGE, (Uint32_t)seg_pip_file(segId), seg_pip_page(segId));
        }
    }
    return rip;
}

Bool_t SEGSetPrivPageId(AcXid_t aXid, SegId_t segId, RowIdPart_t ripPage)
{
    SegLatch lSh(seg_latch(segId, SEG_LATCH_X));
    // The latch test comes first, so seg_log is not given a null page.
    if (!lSh || !seg_log(aXid, lSh.get(), LR_SHDR_SET_PRIVPAGE, &ripPage)) {
        return FALSE;
    }
    seg_step_seq(lSh.get());
    seg_put64(lSh.get(), SHDR_PRIV_PAGE, ripPage.QuadPart);
    return TRUE;
}

// Nothing to do: SEGGetPrivPage returns an id and drops its latch before returning.
void SEGReleasePrivPage(void) {}

Bool_t ts_shdr_init_undo(const LRUndoCall_t *pCall)
{
    // Work is done for a rollback alone; other calls succeed at once.
    if (!pCall->bRollback) {
        return TRUE;
    }
    PageP_t pp = pCall->ppPage;
    const SegId_t segId = pCall->pDec->aValue[0].v;
    const Id16_t wTs = (Id16_t)pCall->pDec->aValue[1].v;
    const Uint64_t lwCreateSeq = pCall->pDec->aValue[2].v;
    // The drop runs only if the page is still a header, of the same segment, from the same
    // creation. Otherwise the segment is already gone or the page has been reused, and there is
    // nothing left to undo.
    if (seg_page_type(pp) != PAGE_TYPE_SEG_HEADER || !seg_same_page(seg_page_segid(pp), segId) ||
        seg_get64(pp, SHDR_CREATE_SEQ) != lwCreateSeq) {
        return TRUE;
    }
    if (!SEGDropCacheNode(segId)) {
        return FALSE;
    }
    // Uses the header page the undo call supplies and takes no latch on it, so the caller must
    // hold it exclusive.
    return seg_truncate_internal(pCall->aXid, pp, wTs, TRUE);
}
