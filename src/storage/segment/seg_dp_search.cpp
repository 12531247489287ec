// The search for wholly unused extents that serves direct-path loads: one
// shared handle per segment in a 1024-bucket hash, found or made by
// attach and freed by the last detach. A handle's searches run one at a
// time under a blocking mutex, which is held across page latches and the
// segment's extension (both may wait for I/O), so no spin lock is.
#include <cstring>
#include <mutex>
#include <new>

#include "src/os/os_heap.h"
#include "src/os/os_mutex.h"
#include "src/storage/segment/seg_dp_search.h"

namespace {

typedef struct tagPfsTreeDPHashTableItem {
    PfsTreeDPSearchHandleP_t pHead;
    SpinLock_t spinLock; // SPIN_DIRECT_PATH_SEG_HASH
} PfsTreeDPHashTableItem_t;

Handle_t SEG_m_DPSearchCacheHeap = nullptr;
PfsTreeDPHashTableItem_t *pfsDpSearchHashTable = nullptr;

Count_t seg_cache_hash_func(SegId_t segId)
{
    return (((Count_t)seg_pip_file(segId) << 8) | seg_pip_page(segId)) & (SEG_DP_BUCKETS - 1);
}

// Searches one PFS page for a wholly unused extent from item dwStart on.
Uint64_t search_page(PageId_t pipPfs, Count_t dwStart, bool *pbLatched)
{
    *pbLatched = false;
    PageP_t pp = seg_latch(pipPfs, SEG_LATCH_S);
    if (pp == nullptr) {
        return SEG_PIP_NONE;
    }
    *pbLatched = true;
    const Uint16_t wItem = seg_page_type(pp) == PAGE_TYPE_PFS ? pfs_get_unint_extent(pp, dwStart) : 0xFFFF;
    BUFUnlatch(pp);
    return wItem == 0xFFFF ? SEG_PIP_NONE : seg_rip(pipPfs, wItem);
}

PageId_t next_pfs(PageId_t pipPfs)
{
    SegLatch l(seg_latch(pipPfs, SEG_LATCH_S));
    if (!l) {
        return SEG_PIP_NONE;
    }
    const Uint64_t next = seg_get64(l.get(), PFS_NEXT);
    return seg_pip_none(next) ? SEG_PIP_NONE : next & SEG_ID_MASK48;
}

// Walks the chain from the saved position: each page searched from the
// item after it (the first from item 0). The last page L is searched too:
// the extents an extension added there are handed out before the segment
// grows again. With bStopAtLast, a walk that finds nothing up to L stops
// there (*pbAtLast: the segment must grow).
Uint64_t walk_chain(PfsTreeDPSearchHandleP_t h, PageId_t pipLast, bool bStopAtLast, bool *pbAtLast)
{
    *pbAtLast = false;
    PageId_t pip = h->ripSearchPos & SEG_ID_MASK48;
    Count_t dwStart = seg_rip_item(h->ripSearchPos) + 1u;
    while (!seg_pip_none(pip)) {
        bool bLatched = false;
        const Uint64_t rip = search_page(pip, dwStart, &bLatched);
        if (!bLatched) {
            return SEG_PIP_NONE;
        }
        if (!seg_pip_none(rip)) {
            h->ripSearchPos = rip;
            return rip;
        }
        if (seg_same_page(pip, pipLast) && bStopAtLast) {
            *pbAtLast = true;
            return SEG_PIP_NONE;
        }
        pip = next_pfs(pip);
        dwStart = 0;
    }
    return SEG_PIP_NONE;
}

} // namespace

Bool_t pfs_tree_dp_init(void)
{
    SEG_m_DPSearchCacheHeap = OSCreateHeap("Seg Direct Path Cache Heap", 0);
    if (SEG_m_DPSearchCacheHeap == nullptr) {
        return FALSE;
    }
    pfsDpSearchHashTable = static_cast<PfsTreeDPHashTableItem_t *>(
        OSAllocHeap(SEG_m_DPSearchCacheHeap, SEG_DP_BUCKETS * sizeof(PfsTreeDPHashTableItem_t)));
    if (pfsDpSearchHashTable == nullptr) {
        OSDropHeap(SEG_m_DPSearchCacheHeap);
        SEG_m_DPSearchCacheHeap = nullptr;
        return FALSE;
    }
    for (Count_t b = 0; b < SEG_DP_BUCKETS; b++) {
        pfsDpSearchHashTable[b].pHead = nullptr;
        OSInitializeMutex(&pfsDpSearchHashTable[b].spinLock, SPIN_DIRECT_PATH_SEG_HASH, (Id32_t)b, 0);
    }
    return TRUE;
}

void pfs_tree_dp_destroy(void)
{
    if (pfsDpSearchHashTable != nullptr) {
        for (Count_t b = 0; b < SEG_DP_BUCKETS; b++) {
            for (PfsTreeDPSearchHandleP_t h = pfsDpSearchHashTable[b].pHead; h != nullptr; h = h->pNext) {
                h->mtxSearch.~mutex();
            }
            OSDestroyMutex(&pfsDpSearchHashTable[b].spinLock);
        }
    }
    if (SEG_m_DPSearchCacheHeap != nullptr) {
        OSDropHeap(SEG_m_DPSearchCacheHeap);
    }
    SEG_m_DPSearchCacheHeap = nullptr;
    pfsDpSearchHashTable = nullptr;
}

PfsTreeDPSearchHandleP_t pfs_tree_dp_attach(SegInfoP_t pSegInfo)
{
    PfsTreeDPHashTableItem_t &b = pfsDpSearchHashTable[seg_cache_hash_func(pSegInfo->segId)];
    OSAcquireMutexX(&b.spinLock, "seg dp attach");
    PfsTreeDPSearchHandleP_t h = b.pHead;
    while (h != nullptr && h->pSegInfo->segId != pSegInfo->segId) {
        h = h->pNext;
    }
    if (h != nullptr) {
        h->dwRefCount.fetch_add(1);
        OSReleaseMutexX(&b.spinLock);
        return h;
    }
    // A new handle: the root is read from the header (shared).
    PageId_t pipRoot = SEG_PIP_NONE;
    {
        SegLatch lSh(seg_latch(pSegInfo->segId, SEG_LATCH_S));
        if (lSh) {
            pipRoot = seg_get64(lSh.get(), SHDR_TREE_ROOT) & SEG_ID_MASK48;
        }
    }
    void *pMem = seg_pip_none(pipRoot)
                     ? nullptr
                     : OSAllocHeap(SEG_m_DPSearchCacheHeap, sizeof(PfsTreeDPSearchHandle_t));
    auto *pInfo = pMem == nullptr
                      ? nullptr
                      : static_cast<SegInfoP_t>(OSAllocHeap(SEG_m_DPSearchCacheHeap, sizeof(SegInfo_t)));
    PtTraverserP_t hTrav = pInfo == nullptr
                               ? nullptr
                               : pfstree_begin_traverse(pSegInfo->segId, pipRoot, SEG_m_DPSearchCacheHeap,
                                                        SEG_PFSTREE_TRAVERSE_PFS);
    if (hTrav == nullptr) {
        if (pInfo != nullptr) {
            OSFreeHeap(pInfo);
        }
        if (pMem != nullptr) {
            OSFreeHeap(pMem);
        }
        OSReleaseMutexX(&b.spinLock);
        return nullptr;
    }
    h = new (pMem) PfsTreeDPSearchHandle_t();
    *pInfo = *pSegInfo;
    h->aXid.dwQuadPart = INVALID_ACXID;
    h->snapScn.QuadPart = 0;
    h->pipRoot = pipRoot;
    h->pSegInfo = pInfo;
    h->ripSearchPos = SEG_PIP_NONE;
    h->hPfsTreeTraverse = hTrav;
    h->bExtend = FALSE;
    h->bCanotExtend = FALSE;
    h->dwRefCount.store(1);
    h->pPre = nullptr;
    h->pNext = b.pHead;
    if (b.pHead != nullptr) {
        b.pHead->pPre = h;
    }
    b.pHead = h;
    OSReleaseMutexX(&b.spinLock);
    return h;
}

void pfs_tree_dp_deattach(PfsTreeDPSearchHandleP_t h)
{
    if (h->dwRefCount.fetch_sub(1) != 1) {
        return;
    }
    PfsTreeDPHashTableItem_t &b = pfsDpSearchHashTable[seg_cache_hash_func(h->pSegInfo->segId)];
    OSAcquireMutexX(&b.spinLock, "seg dp detach");
    if (h->dwRefCount.load() != 0) {
        OSReleaseMutexX(&b.spinLock); // attached again meanwhile
        return;
    }
    if (h->pPre != nullptr) {
        h->pPre->pNext = h->pNext;
    } else {
        b.pHead = h->pNext;
    }
    if (h->pNext != nullptr) {
        h->pNext->pPre = h->pPre;
    }
    OSReleaseMutexX(&b.spinLock);
    pfstree_end_traverse(h->hPfsTreeTraverse, TRUE);
    OSFreeHeap(h->pSegInfo);
    h->~PfsTreeDPSearchHandle_t();
    OSFreeHeap(h);
}

Uint64_t pfs_tree_dp_search_uinit_extent(PfsTreeDPSearchHandleP_t h, AcXid_t aXid)
{
    std::lock_guard<std::mutex> guard(h->mtxSearch);
    // 1. The last PFS page.
    PageId_t pipLast;
    {
        SegLatch lLast(pfstree_get_last_pfspage(h->pipRoot, SEG_LATCH_X, nullptr));
        if (!lLast) {
            h->ripSearchPos = SEG_PIP_NONE;
            return SEG_PIP_NONE;
        }
        pipLast = seg_page_id(lLast.get());
    }
    // 2. Further in the page of the last extent handed out, the last page
    // too: an extension adds at least four extents there and a load takes
    // them one at a time, so growing again before they are used would
    // leave three of every four extents idle and run the tablespace out.
    if (!seg_pip_none(h->ripSearchPos) && seg_rip_item(h->ripSearchPos) < SEG_PFS_ITEMS - 1) {
        bool bLatched = false;
        const Uint64_t rip =
            search_page(h->ripSearchPos & SEG_ID_MASK48, seg_rip_item(h->ripSearchPos) + 1u, &bLatched);
        if (!seg_pip_none(rip)) {
            h->ripSearchPos = rip;
            return rip;
        }
    }
    bool bAtLast = false;
    if (!h->bExtend) {
        // 3. The pages the walk reaches before the last one.
        for (;;) {
            PageP_t pp = pfstree_fetch_next(h->hPfsTreeTraverse, PFS_UNINIT);
            if (pp == nullptr) {
                if (seg_pip_none(h->ripSearchPos)) {
                    h->ripSearchPos = seg_rip(pipLast, 0);
                }
                break;
            }
            // L ends the walk; its unused extents (those an earlier
            // load's extension left) are taken before the segment grows.
            const PageId_t pip = seg_page_id(pp);
            const Uint16_t wItem = pfs_get_unint_extent(pp, 0);
            BUFUnlatch(pp);
            if (wItem != 0xFFFF) {
                h->ripSearchPos = seg_rip(pip, wItem);
                return h->ripSearchPos;
            }
            if (seg_same_page(pip, pipLast)) {
                h->ripSearchPos = seg_rip(pipLast, 0);
                break;
            }
        }
    } else {
        // 4. Along the chain; at the last page the segment grows.
        const Uint64_t rip = walk_chain(h, pipLast, !h->bCanotExtend, &bAtLast);
        if (!seg_pip_none(rip) || !bAtLast) {
            return rip;
        }
    }
    // 5. Extend (direct path: the extents go after the last PFS page), then
    // walk the chain from the saved position.
    h->aXid = aXid;
    h->snapScn = seg_tm_snapshot_scn(aXid);
    h->bExtend = TRUE;
    {
        SegLatch lSh(seg_latch(h->pSegInfo->segId, SEG_LATCH_X));
        if (!lSh) {
            return SEG_PIP_NONE;
        }
        Count32_t dwCount = 0;
        if (!seg_extension_extents(h->pSegInfo, seg_get64(lSh.get(), SHDR_SEG_SIZE), &dwCount)) {
            h->bCanotExtend = TRUE;
        } else {
            PageId_t pipResume = SEG_PIP_NONE;
            if (!seg_seg_extend(aXid, lSh.get(), h->pSegInfo, h->snapScn, dwCount, &pipResume, TRUE)) {
                return SEG_PIP_NONE;
            }
            if (!seg_pip_none(pipResume)) {
                h->pipRoot = pipResume;
            }
        }
    }
    const Uint64_t rip = walk_chain(h, pipLast, false, &bAtLast);
    if (seg_pip_none(rip)) {
        h->ripSearchPos = SEG_PIP_NONE;
    }
    return rip;
}
