// Internal interface of the segment module: the logged-change helper, the
// borrowed services and the free-space tree routines.
#pragma once

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/segment/seg_page.h"

#define SEG_LATCH_X ((Mode_t)-1)
#define SEG_LATCH_S ((Mode_t)1)

// One logged change of a latched page, first half: the announcement to the
// buffer pool and the redo record. The caller then applies the change
// through the routine redo uses and steps the page sequence.
template <typename... A>
inline Bool_t seg_log(AcXid_t aXid, PageP_t pp, LogType_t byType, const A &...args)
{
    if (!BUFPreUpdate(aXid, pp)) {
        return FALSE;
    }
    return LRWriteRedoLog(aXid, byType, pp, args...);
}

// Services, failing with SEGERR_NO_SERVICE when nobody registered them.
Handle_t seg_ts_begin(AcXid_t aXid, Id16_t wTableSpaceId, Bool_t bAlloc, Count32_t dwExtentNum);
PageId_t seg_ts_alloc(Handle_t h, Uint64_t *plwInitSeq);
Bool_t seg_ts_free(Handle_t h, PageId_t pip, Uint64_t lwSeq);
void seg_ts_end(Handle_t h);
RowIdPart_t seg_tm_ula(AcXid_t aXid);
Bool_t seg_tm_end_nta(AcXid_t aXid, RowIdPart_t ripUla);
Scn_t seg_tm_snapshot_scn(AcXid_t aXid);
Bool_t seg_is_temp_file(Id16_t wFileId);

// Releases a latch when the holder leaves scope, unless taken back.
struct SegLatch {
    PageP_t p = nullptr;
    SegLatch() = default;
    explicit SegLatch(PageP_t pp) : p(pp) {}
    SegLatch(const SegLatch &) = delete;
    SegLatch &operator=(const SegLatch &) = delete;
    ~SegLatch() { reset(); }
    void reset(PageP_t pp = nullptr)
    {
        if (p != nullptr) {
            BUFUnlatch(p);
        }
        p = pp;
    }
    PageP_t release()
    {
        PageP_t q = p;
        p = nullptr;
        return q;
    }
    PageP_t get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// ------------------------------------------------------------ free-space tree

// The parent PI page of a non-root PFS or PI page, latched in the given
// mode; NULL on a latch failure or when the parent is not a PI page.
PageP_t seg_latch_parent(PageP_t ppChild, Mode_t mode);
// Logged steps of growth and repair, on pages latched exclusive.
Bool_t seg_set_parent(AcXid_t aXid, PageP_t pp, Uint64_t ripParent);
// A new PI page on pip, formatted with the given parent and sequence and
// returned latched; NULL (nothing latched) when it cannot be had or logged.
PageP_t seg_new_pi_page(AcXid_t aXid, SegId_t segId, PageId_t pip, Uint64_t ripParent, Uint64_t lwSeq);
PageId_t seg_page_after(PageId_t pip);
// Sets the level of one page of a PFS item (latched exclusive), logged, and
// carries it up the tree.
Bool_t seg_set_page_level(AcXid_t aXid, PageP_t ppPfs, Uint16_t wItem, Uint8_t byPos, Uint8_t byNew);
// Positions 1 to k of a PFS page's own extent become level 7 (PI pages).
Bool_t seg_mark_special(AcXid_t aXid, PageP_t ppPfs, Count_t k);

Bool_t pi_add_item(AcXid_t aXid, PageP_t ppPage, PageId_t toBeInsertPipId, Uint16_t wItemId);
Bool_t pi_update_byPfsLevelsCount(AcXid_t aXid, PageP_t ppPage);
// Reports a failing step (the new root is then not linked, and the next
// growth puts it in place again).
Bool_t pfstree_root_stat_adjust(AcXid_t aXid, PageP_t ppPage, PageP_t toBeInsertppPage, Uint16_t wItemId);
Bool_t pfstree_update_intevals(AcXid_t aXid, PageP_t ppPfs);
Bool_t pfstree_update_pfsvalue(AcXid_t aXid, PageP_t ppPfs);
Bool_t pfstree_update(AcXid_t aXid, PageP_t ppPfs);
// Sets the items on the path from a PFS page (latched exclusive) to the
// root to their exact statistics, whatever they hold now.
Bool_t seg_refresh_path(AcXid_t aXid, PageP_t ppPfs);
Bool_t pfstree_update_stat(AcXid_t aXid, PageP_t ppPfs, Uint8_t byOldPfs, Uint8_t byNewPfs);
PageP_t pfstree_get_first_pfspage(PageId_t pipRoot, Mode_t latchMode);
PageP_t pfstree_get_last_pfspage(PageId_t pipRoot, Mode_t latchMode, Bool_t *isPConsistent);
Bool_t pfs_add_item(AcXid_t aXid, PageP_t ppPage, Handle_t hTsAlloc, Scn_t snapSCN);
// *pippNewPfs is set once the new page is in the chain, also when the tree
// above it could not be finished; otherwise its extent is given back.
Bool_t pfstree_expand_a_pfs(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                            PageId_t *pippNewRoot, PageId_t *pippNewPfs);
// *pbLinked: the new page was linked after the last one (the chain lists it).
Bool_t pfstree_add_a_pfs(AcXid_t aXid, PageP_t ppPfsNew, SegId_t segId, PageId_t pipPrev, PageId_t pipRoot,
                         PageId_t *pippNewRoot, Bool_t *pbLinked);
Bool_t pfstree_alloc_new_root(AcXid_t aXid, SegId_t segId, PageP_t ppRoot, PageP_t ppPage, PageId_t pipRoot,
                              PageId_t iterPipId, PageId_t *pippNewRoot, Uint64_t lwInitSeq);
// Both add dwExtNum extents; *pdwAdded receives how many were added, also
// when they fail part of the way.
Bool_t pfstree_add_items(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                         Count32_t dwExtNum, PageId_t *pippNewRoot, PageId_t *ppipNewTraverseRoot,
                         Count32_t *pdwAdded);
Bool_t pfstree_dp_add_items(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                            Count32_t dwExtNum, PageId_t *pippNewRoot, PageId_t *ppipNewTraverseRoot,
                            Count32_t *pdwAdded);
PageP_t pfstree_modify_inconsistence(AcXid_t aXid, PageP_t ppPage, SegId_t segId, PageId_t pipRoot,
                                     PageId_t *pippNewRoot);

// ------------------------------------------------------------ tree walks

typedef enum tagSegTraveseType {
    SEG_PFSTREE_TRAVERSE_INTERVAL = 0,
    SEG_PFSTREE_TRAVERSE_PFS = 1,
} SegTraveseType_t;

typedef struct tagPfstreeTraverser {
    SegId_t segid;
    PageId_t pipRoot;
    PageP_t ppPage;
    PageId_t pipNext;
    Bool_t bTraverseStart;
    SegTraveseType_t stType;
    PageId_t pipStack[SEG_TREE_MAX_DEPTH];
    Uint16_t wItemCursorStack[SEG_TREE_MAX_DEPTH];
    Uint16_t wStackHeight;
    Bool_t bAllocHeap;
} PfstreeTraverser_t, *PtTraverserP_t;

PtTraverserP_t pfstree_begin_traverse(SegId_t segId, PageId_t pipRoot, Handle_t hHeap,
                                      SegTraveseType_t stType);
void pfstree_reset_traverse(PtTraverserP_t hTraverse, PageId_t *pippNewTraverseRoot);
void pfstree_end_traverse(PtTraverserP_t hTraverse, Bool_t bAllocHeap);
PageP_t pfstree_fetch_next(PtTraverserP_t hTraverse, Uint32_t dwBound);

// ------------------------------------------------------------ searches

#define PFS_TREE_CURSORS 4

// A search inside one PFS page (latched by the caller, shared): the next
// position to look at, 0 to 1599 = item x 8 + page of the extent.
typedef struct tagPfsSearch {
    PageP_t ppPfs;
    Uint32_t dwPageId;
    Uint16_t wFileId;
    Uint16_t wSearchCursor;
} PfsSearch_t, *PfsSearchP_t;

// One per search cache: the root read when made, the cache's descriptor,
// per cursor the last position found (PFS page id, position in bits
// 48-63; all ones none), and a walk of type PFS.
typedef struct tagPfsTreeSearchHandle {
    PageId_t pipRoot;
    SegInfoP_t pSegInfo;
    Uint64_t ripSearchPos[PFS_TREE_CURSORS];
    PtTraverserP_t hPfsTreeTraverse;
} PfsTreeSearchHandle_t, *PfsTreeSearchHandleP_t;

PfsSearchP_t pfs_begin_search(PageP_t ppPfs, Uint16_t wSearchCursor);
// The next page at or below *pbyRefPfs from the cursor on (its level goes
// to *pbyRefPfs, its PFS page and position to *rippCurSearchPos); all ones
// at the end, the cursor then unchanged (a cursor of 1600 or more is reset
// to 0 and answers all ones).
PageId_t pfs_search_next(PfsSearchP_t hPfsSearchHandle, Uint8_t *pbyRefPfs, Uint64_t *rippCurSearchPos);
void pfs_end_search(PfsSearchP_t hPfsSearch);
// The first item from dwStartPos whose 8 pages are all at level 0; 0xFFFF none.
Uint16_t pfs_get_unint_extent(PageP_t ppPage, Count_t dwStartPos);

// Cursors of a batch search for a segment of lwExtents extents.
Count_t pfs_tree_cursor_count(Uint64_t lwExtents);
// Extents one automatic extension adds to a segment of lwSize bytes;
// FALSE with SEGERR_NO_EXTENSION or SEGERR_AT_MAX_SIZE.
Bool_t seg_extension_extents(const SegInfo_t *pSegInfo, Uint64_t lwSize, Count32_t *pdwCount);
PfsTreeSearchHandleP_t pfs_tree_begin_search(SegInfoP_t pSegInfo, Handle_t hHeap);
void pfs_tree_end_search(PfsTreeSearchHandleP_t hSearch);
// Up to dwPageCount pages at or below byPfsNeed, with their levels and
// their PFS row ids (PFS page, item); extends the segment when the tree has
// no more. The pages are not latched. No PFS page stays latched while the
// header is latched exclusive to extend.
Count_t pfs_tree_search_avail_pages(AcXid_t aXid, Scn_t snapSCN, PfsTreeSearchHandleP_t hSearch,
                                    Count_t dwPageCount, Uint8_t byPfsNeed, PageId_t *apipRet,
                                    Uint8_t *abyPfsRet, Uint64_t *aripRet);
Bool_t pfs_tree_search_test_first_start(const Uint64_t *ripSearchEnds);
Bool_t pfs_tree_search_avail_pages_reach_bound(PageP_t ppPage, const Uint64_t *ripSearchEnds, Count_t n);
Bool_t pfs_tree_search_test_pfs_avail(PageP_t ppPfs, PfsSearchP_t const *hPfsSearchs, Count_t n);

// ------------------------------------------------------------ lifecycle

Bool_t seg_truncate_internal(AcXid_t aXid, PageP_t ppSh, Id16_t wTableSpaceId, Bool_t bDrop);
Bool_t ts_shdr_init_undo(const LRUndoCall_t *pCall);
