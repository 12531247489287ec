// The free-space search cache and the space search of the access methods.
// A bucket lock is held only to look up, insert or reuse a node (and while a
// new node reads its segment's header); a node lock only around its lists,
// counts and loader role, never across a page latch. The tree search of a
// load runs without the node lock, by the one thread holding the loader
// role.
#include <atomic>
#include <cstring>
#include <vector>

#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_waitstat.h"
#include "src/storage/segment/seg_cache.h"
#include "src/storage/sm_threadvar.h"

#include "os/threadvar.h"

namespace {

// Head of one bucket's chain of cache nodes. Nodes are added under spinLock and stay chained until
// seg_search_cache_Close; a dropped node only has its segId set to SEG_ID_NONE and waits there for
// reuse.
typedef struct tagSegCacheHashEntry {
    SpinLock_t spinLock; // SPIN_SEG_SEARCH_CACHE_HASH
    SegSearchCacheP_t pCacheNode;
} SegCacheHashEntry_t;
static_assert(sizeof(SegCacheHashEntry_t) == 24, "1024 entries in 24576 bytes");

// Owns the hash table, the nodes, the items and the set entries, so dropping it frees them
// together. NULL means the cache is closed.
Handle_t SEG_m_SearchCacheHeap = nullptr;
// The cache's incarnation: stepped at every open. A thread's entries carry
// it in the top bits of their sequence, so an entry left from before a close
// (its node and item freed with the heap) is forgotten, never followed.
std::atomic<Uint64_t> SEG_m_qwCacheGen{0};
// The low 40 bits hold a node's sequence and the 24 bits above them the incarnation. The split
// holds as long as a node's sequence stays below 2^40.
constexpr int kGenShift = 40;

// In incarnation 2, sequence 5 becomes (2 << 40) | 5, and untag_seq turns that back into 5 for
// comparison with the node.
Uint64_t tag_seq(Uint64_t sequence)
{
    return sequence | (SEG_m_qwCacheGen.load(std::memory_order_relaxed) << kGenShift);
}
Uint64_t untag_seq(Uint64_t tagged)
{
    return tagged & ((1ull << kGenShift) - 1);
}
// Must be tested before an entry's node or item pointer is followed. The heap test covers the time
// between a close and the next open, when the incarnation has not yet been stepped and would still
// match.
bool entry_current(const ThreadPfsCacheItemHeader_t *e)
{
    return SEG_m_SearchCacheHeap != nullptr &&
           (e->sequence >> kGenShift) == SEG_m_qwCacheGen.load(std::memory_order_relaxed);
}
SegCacheHashEntry_t *SEG_m_SearchGlobalHashTable = nullptr;

// Indexed by the needed size in 64-byte units, so 128 entries cover sizes 0 to 8191.
// SEGBeginSearch takes from it the number of pages handed out at which SEGSearchNext first lowers
// its level bound.
constexpr Uint8_t m_abyDegHold[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2,
    2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4,
    4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// The mask works as a modulus only while SEG_CACHE_BUCKETS is a power of two. With 1024 buckets,
// file 5 page 16 gives 1280 | 16 = 1296, and 1296 & 1023 = bucket 272.
Count_t bucket_of(SegId_t segId)
{
    return (((Count_t)seg_pip_file(segId) << 8) | seg_pip_page(segId)) & (SEG_CACHE_BUCKETS - 1);
}

Count_t unique_of(PageId_t pip)
{
    return ((Count_t)seg_pip_file(pip) + seg_pip_page(pip)) % SEG_CACHE_UNIQUE_BUCKETS;
}

// Never 0, because dwSearchThreadId uses 0 for "nobody is loading"; a thread without an id of its
// own counts as 1.
Thread_t my_thread_id()
{
    return gt_Vars != nullptr && gt_Vars->dwCurThread != 0 ? gt_Vars->dwCurThread : 1;
}

// ------------------------------------------------------------ node contents (under the node lock)

bool node_has(SegSearchCacheP_t n, PageId_t pip)
{
    // The set also covers pages whose items are out with a thread, since fetching an item leaves
    // its set entry in place. This is what keeps a load from listing a page a second time while
    // somebody uses it.
    for (PfsUniqueItemP_t u = n->pSegItemUniqueHash[unique_of(pip)]; u != nullptr; u = u->pNext) {
        if (u->pipPageId == pip) {
            return true;
        }
    }
    return false;
}

// Unlinks through a pointer to the link, so the head of the chain needs no special case. A page
// that is not in the set is ignored.
void node_forget(SegSearchCacheP_t n, PageId_t pip)
{
    PfsUniqueItemP_t *pp = &n->pSegItemUniqueHash[unique_of(pip)];
    while (*pp != nullptr && (*pp)->pipPageId != pip) {
        pp = &(*pp)->pNext;
    }
    if (*pp != nullptr) {
        PfsUniqueItemP_t u = *pp;
        *pp = u->pNext;
        OSFreeHeap(u);
    }
}

// Puts the item at the head of the list for its current level, so the item pushed last is fetched
// first. Levels without a list of their own go to the PFS_OVFL list, which the next load that
// fills the node empties.
void node_push(SegSearchCacheP_t n, PfsCacheItemP_t it)
{
    const Uint8_t lv = it->byPfs < SEG_CACHE_LIST_LEVELS ? it->byPfs : PFS_OVFL;
    it->pNext = n->pPfsItemHeader[lv];
    n->pPfsItemHeader[lv] = it;
    n->pdwItemCount[lv]++;
}

// Empties every list and the set; the items go to *ppFree to be freed
// outside the lock.
void node_clear(SegSearchCacheP_t n, PfsCacheItemP_t *ppFree)
{
    for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
        while (n->pPfsItemHeader[lv] != nullptr) {
            PfsCacheItemP_t it = n->pPfsItemHeader[lv];
            n->pPfsItemHeader[lv] = it->pNext;
            it->pNext = *ppFree;
            *ppFree = it;
        }
        n->pdwItemCount[lv] = 0;
    }
    // Only the items are handed to the caller; the set entries are freed right here, with the lock
    // still held.
    for (Count_t b = 0; b < SEG_CACHE_UNIQUE_BUCKETS; b++) {
        while (n->pSegItemUniqueHash[b] != nullptr) {
            PfsUniqueItemP_t u = n->pSegItemUniqueHash[b];
            n->pSegItemUniqueHash[b] = u->pNext;
            OSFreeHeap(u);
        }
    }
}

void free_items(PfsCacheItemP_t it)
{
    while (it != nullptr) {
        PfsCacheItemP_t next = it->pNext;
        OSFreeHeap(it);
        it = next;
    }
}

// Prepares a new or dropped node for a segment. The sequence is left as it stands, so items still
// out from the node's previous segment keep failing the comparison in give_back.
Bool_t node_init(SegSearchCacheP_t n, SegId_t segId, const SegInfo_t *pSegInfo)
{
    n->segId = segId;
    n->SegInfo = *pSegInfo;
    n->SegInfo.segId = segId;
    n->dwLeaveCount = 0;
    n->dwSearchThreadId = 0;
    memset(n->pSegItemUniqueHash, 0, sizeof n->pSegItemUniqueHash);
    memset(n->pdwItemCount, 0, sizeof n->pdwItemCount);
    memset(n->pPfsItemHeader, 0, sizeof n->pPfsItemHeader);
    // The tree search is given the node's own copy of the segment info, so it does not depend on
    // the caller's structure staying alive.
    n->hPfsTreeSearch = pfs_tree_begin_search(&n->SegInfo, SEG_m_SearchCacheHeap);
    if (n->hPfsTreeSearch == nullptr) {
        // Marks the node as unused again, so that a reused node, which is already in its chain,
        // can be picked by a later search.
        n->segId = SEG_ID_NONE;
        return FALSE;
    }
    return TRUE;
}

// ------------------------------------------------------------ the thread's own items

ThreadPfsCacheItemHeader_t *local_array(Count_t *pdwUsed)
{
    // The entries belong to the calling thread alone and are read and changed without a lock.
    // Without thread variables there is no array and the used count is 0.
    SMThreadVarP_t v = SMVars();
    if (v == nullptr) {
        *pdwUsed = 0;
        return nullptr;
    }
    *pdwUsed = v->wSEGLocalCacheAvailLength;
    return v->aSEGLocalCachedArray;
}

void set_local_used(Count_t n)
{
    SMThreadVarP_t v = SMVars();
    if (v != nullptr) {
        v->wSEGLocalCacheAvailLength = (Uint16_t)n;
    }
}

// The position of the first entry whose segment is not below segId.
Count_t seg_local_get_array_off(const ThreadPfsCacheItemHeader_t *a, Count_t dwUsed, SegId_t segId)
{
    // The array is kept in ascending segment order, so the result is either the segment's entry or
    // the place where it has to be inserted. It equals dwUsed when every entry is below segId.
    Count_t i = 0;
    while (i < dwUsed && a[i].segId < segId) {
        i++;
    }
    return i;
}

// Gives an item back to its node, when the node is still the incarnation it
// came from; otherwise frees it.
void give_back(SegSearchCacheP_t n, PfsCacheItemP_t it, Uint64_t sequence)
{
    // SEGDropCacheNode changes sequence and segId under this same lock, so the node cannot be
    // dropped between the check and the push.
    OSAcquireMutexX(&n->spinLock, "seg give back");
    const bool bSame = n->sequence == sequence && n->segId != SEG_ID_NONE;
    if (bSame) {
        // Balances the increment made when seg_cache_fetch_item took the item out. The push then
        // uses the level the item has now, which may differ from the list it came from.
        n->dwLeaveCount--;
        node_push(n, it);
    }
    OSReleaseMutexX(&n->spinLock);
    if (!bSame) {
        // The drop already emptied the node's set, so the item itself is all that is left to free.
        OSFreeHeap(it);
    }
}

// Empties the entry but leaves it in the array. An item from an earlier incarnation is merely
// forgotten, because its memory went with the old heap.
void seg_local_recycle_pfsitem(ThreadPfsCacheItemHeader_t *e)
{
    if (e->pFirstPfsItem != nullptr && entry_current(e)) {
        give_back((SegSearchCacheP_t)e->pCacheNode, (PfsCacheItemP_t)e->pFirstPfsItem,
                  untag_seq(e->sequence));
    }
    e->pFirstPfsItem = nullptr;
}

// Records the item as the thread's item for the segment.
void seg_local_add_or_update(SegSearchCacheP_t n, PfsCacheItemP_t it, Uint64_t sequence)
{
    Count_t dwUsed = 0;
    ThreadPfsCacheItemHeader_t *a = local_array(&dwUsed);
    if (a == nullptr) {
        // Without an array the thread cannot remember the item, so it goes straight back for other
        // threads to use.
        give_back(n, it, sequence);
        return;
    }
    Count_t i = seg_local_get_array_off(a, dwUsed, n->SegInfo.segId);
    if (i < dwUsed && a[i].segId == n->SegInfo.segId) {
        // When the thread records the item it already holds, giving it back would put it on a node
        // list while the thread still uses it.
        if (a[i].pFirstPfsItem != it) {
            seg_local_recycle_pfsitem(&a[i]);
        }
    } else if (dwUsed < TV_SEG_LOCAL_CACHE) {
        memmove(&a[i + 1], &a[i], (dwUsed - i) * sizeof a[0]);
        // After the shift, slot i still holds a copy of the entry moved to i + 1. Clearing the
        // pointer keeps one item from being owned by two entries.
        a[i].pFirstPfsItem = nullptr;
        set_local_used(dwUsed + 1);
    } else {
        // With a full array the entry at the insert position is replaced, or the last one when the
        // segment sorts behind all of them. Both choices keep the array in ascending order.
        i = i < TV_SEG_LOCAL_CACHE ? i : TV_SEG_LOCAL_CACHE - 1;
        seg_local_recycle_pfsitem(&a[i]);
    }
    a[i].segId = n->SegInfo.segId;
    a[i].pCacheNode = n;
    a[i].pFirstPfsItem = it;
    a[i].sequence = tag_seq(sequence);
    // A full page is of no use to the thread's next search, so its item returns to the node at
    // once and the entry stays without an item.
    if (it->byPfs >= PFS_OVFL) {
        seg_local_recycle_pfsitem(&a[i]);
    }
}

// The thread's entry for a segment, NULL when none.
ThreadPfsCacheItemHeader_t *local_entry(SegId_t segId)
{
    Count_t dwUsed = 0;
    ThreadPfsCacheItemHeader_t *a = local_array(&dwUsed);
    if (a == nullptr) {
        return nullptr;
    }
    const Count_t i = seg_local_get_array_off(a, dwUsed, segId);
    return i < dwUsed && a[i].segId == segId ? &a[i] : nullptr;
}

// ------------------------------------------------------------ loading

Count_t m_of(Int32_t L, Count_t x)
{
    // Load size for L items in use: 2L + 20, capped at x. With x = 80, L = 0 gives 20, L = 10
    // gives 40, and from L = 30 on the result is 80.
    const Int64_t twoL = 2 * (Int64_t)L;
    return twoL < (Int64_t)x - 20 ? (Count_t)(twoL + 20) : x;
}

// Fills the node from the tree; the caller holds the loader role (an
// on-demand load) or it is claimed here (a preload).
Bool_t seg_cache_load_pfsItem(SegSearchCacheP_t n, Uint8_t byLevel, AcXid_t aXid, Scn_t snapScn,
                              Bool_t bHaveToDo)
{
    OSAcquireMutexX(&n->spinLock, "seg load");
    if (!bHaveToDo) {
        // A preload is optional, so it leaves quietly when another thread is already loading.
        if (n->dwSearchThreadId != 0) {
            OSReleaseMutexX(&n->spinLock);
            return TRUE;
        }
        n->dwSearchThreadId = my_thread_id();
    }
    // May also change byLevel, so the tree is searched with the level chosen here and not
    // necessarily with the caller's.
    const Count_t dwCount = seg_cache_estimate_load_num(n, &byLevel, bHaveToDo);
    OSReleaseMutexX(&n->spinLock);
    auto release_role = [n]() {
        OSAcquireMutexX(&n->spinLock, "seg load end");
        n->dwSearchThreadId = 0;
        OSReleaseMutexX(&n->spinLock);
    };
    if (dwCount == 0) {
        release_role();
        return TRUE;
    }
    std::vector<PageId_t> pips(dwCount);
    std::vector<Uint8_t> lvs(dwCount);
    std::vector<Uint64_t> rips(dwCount);
    // Runs without the node lock, but the loader role keeps other loads off hPfsTreeSearch and
    // makes SEGDropCacheNode wait before it detaches the handle.
    const Count_t found = pfs_tree_search_avail_pages(aXid, snapScn, n->hPfsTreeSearch, dwCount, byLevel,
                                                      pips.data(), lvs.data(), rips.data());
    if (found == 0) {
        release_role();
        return FALSE;
    }
    // Items and set entries are made outside the lock.
    std::vector<PfsCacheItemP_t> items(found, nullptr);
    std::vector<PfsUniqueItemP_t> uniq(found, nullptr);
    for (Count_t i = 0; i < found; i++) {
        items[i] = static_cast<PfsCacheItemP_t>(OSAllocHeap(SEG_m_SearchCacheHeap, sizeof(PfsCacheItem_t)));
        uniq[i] = static_cast<PfsUniqueItemP_t>(OSAllocHeap(SEG_m_SearchCacheHeap, sizeof(PfsUniqueItem_t)));
    }
    PfsCacheItemP_t pFree = nullptr;
    OSAcquireMutexX(&n->spinLock, "seg load fill");
    for (Count_t i = 0; i < found; i++) {
        // Skips pages the node already knows and those whose allocations failed. Whatever is not
        // moved into the node stays in the two vectors and is freed at the end.
        if (items[i] == nullptr || uniq[i] == nullptr || node_has(n, pips[i])) {
            continue;
        }
        items[i]->pipPageId = pips[i];
        items[i]->RipId = rips[i];
        items[i]->byPfs = lvs[i];
        uniq[i]->pipPageId = pips[i];
        uniq[i]->pNext = n->pSegItemUniqueHash[unique_of(pips[i])];
        n->pSegItemUniqueHash[unique_of(pips[i])] = uniq[i];
        node_push(n, items[i]);
        // Clearing the pointers marks both as owned by the node, so the cleanup loop below passes
        // them over.
        items[i] = nullptr;
        uniq[i] = nullptr;
    }
    // Full pages go; above 1000 items the surplus goes, fullest first.
    auto drop_head = [&](Count_t lv) {
        PfsCacheItemP_t it = n->pPfsItemHeader[lv];
        n->pPfsItemHeader[lv] = it->pNext;
        n->pdwItemCount[lv]--;
        // The page also leaves the set, so that a later load can list it again once it has room.
        node_forget(n, it->pipPageId);
        it->pNext = pFree;
        pFree = it;
    };
    while (n->pPfsItemHeader[PFS_OVFL] != nullptr) {
        drop_head(PFS_OVFL);
    }
    Count_t dwTotal = 0;
    for (Count_t lv = 0; lv < SEG_CACHE_LIST_LEVELS; lv++) {
        dwTotal += n->pdwItemCount[lv];
    }
    // Walks from the highest level down, so the pages with most room are the last to go. Items out
    // with threads are not in these counts.
    for (Int_t lv = SEG_CACHE_LIST_LEVELS - 1; lv >= 0 && dwTotal > SEG_CACHE_MAX_ITEMS; lv--) {
        while (n->pPfsItemHeader[lv] != nullptr && dwTotal > SEG_CACHE_MAX_ITEMS) {
            drop_head((Count_t)lv);
            dwTotal--;
        }
    }
    // The role is given up in the same lock hold that fills the lists, so a waiting thread that
    // finds the role free also sees the new items.
    n->dwSearchThreadId = 0;
    OSReleaseMutexX(&n->spinLock);
    free_items(pFree);
    for (Count_t i = 0; i < found; i++) {
        if (items[i] != nullptr) {
            OSFreeHeap(items[i]);
        }
        if (uniq[i] != nullptr) {
            OSFreeHeap(uniq[i]);
        }
    }
    return TRUE;
}

// The next item at or below the bound, the fullest qualifying page first.
PfsCacheItemP_t seg_cache_fetch_item(SegSearchHandleP_t h, Uint8_t byBound)
{
    // One lock hold either takes an item or, when none qualifies and nobody loads, claims the
    // loader role. Two threads that find the lists empty therefore cannot both start a load.
    SegSearchCacheP_t n = h->pCacheNode;
    for (;;) {
        PfsCacheItemP_t it = nullptr;
        bool bLoading = false, bMine = false;
        OSAcquireMutexX(&n->spinLock, "seg fetch");
        // Starts at the bound and goes down to 0. This uses up partly filled pages before emptier
        // ones.
        for (Int_t lv = byBound < SEG_CACHE_LIST_LEVELS ? byBound : SEG_CACHE_LIST_LEVELS - 1; lv >= 0;
             lv--) {
            if (n->pPfsItemHeader[lv] != nullptr) {
                it = n->pPfsItemHeader[lv];
                n->pPfsItemHeader[lv] = it->pNext;
                n->pdwItemCount[lv]--;
                n->dwLeaveCount++;
                it->pOwner = n;
                break;
            }
        }
        if (it == nullptr) {
            bLoading = n->dwSearchThreadId != 0;
            if (!bLoading) {
                n->dwSearchThreadId = my_thread_id();
                bMine = true;
            }
        } else {
            bLoading = n->dwSearchThreadId != 0;
        }
        OSReleaseMutexX(&n->spinLock);
        if (it != nullptr) {
            // The page rejected last stays out of the lists until its successor has been taken;
            // now other searches may have it.
            if (h->pKept != nullptr) {
                give_back(n, h->pKept, n->sequence);
                h->pKept = nullptr;
            }
            // Refills ahead of need while the thread already has its item. The result is ignored,
            // and seg_cache_estimate_load_num answers 0 when the stock is large enough.
            if (!bLoading) {
                seg_cache_load_pfsItem(n, PFS_LEVEL4, h->aXid, h->snapScn, FALSE);
            }
            return it;
        }
        if (!bMine) {
            // Another thread is loading; wait and look at the lists again.
            OSSleepEx(SLEEP_SEG_SEARCH, 10, 0);
            continue;
        }
        // After a successful load the loop starts over instead of taking an item directly, since
        // other threads may have emptied the lists in between. On failure a kept item stays with
        // the handle for SEGEndSearch.
        if (!seg_cache_load_pfsItem(n, byBound, h->aXid, h->snapScn, TRUE)) {
            return nullptr;
        }
    }
}

} // namespace

// Decides how many pages a load asks for and up to which level, from the items listed and the
// items in use. The caller holds the node lock; 0 means that no load is needed.
Count_t seg_cache_estimate_load_num(SegSearchCacheP_t n, Uint8_t *pbyLevel, Bool_t bOnDemand)
{
    const Int32_t L = n->dwLeaveCount;
    const Uint32_t *c = n->pdwItemCount;
    const Uint32_t H = (Uint32_t)(L / 2);
    if (bOnDemand) {
        *pbyLevel = *pbyLevel < PFS_LEVEL4 ? *pbyLevel : PFS_LEVEL4;
        // Nothing is listed at levels 1 to 5, so the bound is widened to PFS_LEVEL4 and a fixed 40
        // pages are requested, however many items are in use.
        if (c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0 && c[5] == 0) {
            *pbyLevel = PFS_LEVEL4;
            return 40;
        }
        return m_of(L, 80);
    }
    *pbyLevel = PFS_LEVEL4;
    // The emptiest pages run short first. With L = 20, H is 10, so fewer than 20 items on lists 0
    // and 1 lead to a request for m_of(20, 60) = 60 pages at PFS_FREE.
    if (c[0] + c[1] < H + 10) {
        *pbyLevel = PFS_FREE;
        return m_of(L, 60);
    }
    if (c[2] >= 94 || c[3] >= 94) {
        return 0;
    }
    Uint32_t S = c[0] + c[1] + c[2] + c[3];
    // A list of 94 or more is left out of the sum, and a long list 4 takes list 5 out with it.
    // Many nearly full pages thus cannot hide a shortage of roomier ones.
    if (c[4] < 94) {
        S += c[4];
        if (c[5] < 94) {
            S += c[5];
        }
    }
    // With L = 20 the stock is enough above 3 * 10 + 30 = 60 items; at 60 or below, 80 more are
    // requested.
    return S > 3 * H + 30 ? 0 : m_of(L, 80);
}

// Counts listed items only, not those out with threads. byLevel must be below PFS_LEVELS.
Uint32_t seg_cache_item_count(SegSearchCacheP_t n, Uint8_t byLevel)
{
    OSAcquireMutexX(&n->spinLock, "seg count");
    const Uint32_t v = n->pdwItemCount[byLevel];
    OSReleaseMutexX(&n->spinLock);
    return v;
}

// Steps the incarnation before anything is allocated, so entries that threads kept from an earlier
// opening no longer count as current. On failure the heap pointer is NULL again.
Bool_t seg_search_cache_Open(void)
{
    SEG_m_qwCacheGen.fetch_add(1);
    SEG_m_SearchCacheHeap = OSCreateHeap("Seg Cache Heap", 0);
    if (SEG_m_SearchCacheHeap == nullptr) {
        return FALSE;
    }
    SEG_m_SearchGlobalHashTable = static_cast<SegCacheHashEntry_t *>(
        OSAllocHeap(SEG_m_SearchCacheHeap, SEG_CACHE_BUCKETS * sizeof(SegCacheHashEntry_t)));
    if (SEG_m_SearchGlobalHashTable == nullptr) {
        OSDropHeap(SEG_m_SearchCacheHeap);
        SEG_m_SearchCacheHeap = nullptr;
        return FALSE;
    }
    for (Count_t b = 0; b < SEG_CACHE_BUCKETS; b++) {
        OSInitializeMutex(&SEG_m_SearchGlobalHashTable[b].spinLock, SPIN_SEG_SEARCH_CACHE_HASH, (Id32_t)b, 0);
        SEG_m_SearchGlobalHashTable[b].pCacheNode = nullptr;
    }
    return TRUE;
}

// Takes neither bucket nor node locks, so no search, load or drop may still be running. Tree
// searches and mutexes are ended first, while the nodes that hold them still exist.
Bool_t seg_search_cache_Close(void)
{
    if (SEG_m_SearchGlobalHashTable != nullptr) {
        for (Count_t b = 0; b < SEG_CACHE_BUCKETS; b++) {
            for (SegSearchCacheP_t n = SEG_m_SearchGlobalHashTable[b].pCacheNode; n != nullptr;
                 n = n->pNext) {
                pfs_tree_end_search(n->hPfsTreeSearch);
                n->hPfsTreeSearch = nullptr;
                OSDestroyMutex(&n->spinLock);
            }
            OSDestroyMutex(&SEG_m_SearchGlobalHashTable[b].spinLock);
        }
    }
    if (SEG_m_SearchCacheHeap != nullptr) {
        OSDropHeap(SEG_m_SearchCacheHeap); // every node, item and set entry with it
    }
    SEG_m_SearchCacheHeap = nullptr;
    SEG_m_SearchGlobalHashTable = nullptr;
    return TRUE;
}

// Retires the segment's node without unlinking it. Since nodes stay chained until the close, the
// pointer remains valid after the bucket lock is released, but the node may change its segment
// meanwhile, hence the second test of segId under the node lock.
Bool_t SEGDropCacheNode(SegId_t segId)
{
    if (SEG_m_SearchGlobalHashTable == nullptr) {
        return TRUE;
    }
    SegCacheHashEntry_t &e = SEG_m_SearchGlobalHashTable[bucket_of(segId)];
    OSAcquireMutexX(&e.spinLock, "seg drop node");
    SegSearchCacheP_t n = e.pCacheNode;
    while (n != nullptr && n->segId != segId) {
        n = n->pNext;
    }
    OSReleaseMutexX(&e.spinLock);
    if (n == nullptr) {
        return TRUE;
    }
    PfsCacheItemP_t pFree = nullptr;
    PfsTreeSearchHandleP_t hSearch = nullptr;
    for (;;) {
        OSAcquireMutexX(&n->spinLock, "seg drop node");
        if (n->dwSearchThreadId == 0 || n->segId != segId) {
            break; // no load runs on the tree search any more
        }
        OSReleaseMutexX(&n->spinLock);
        OSSleepEx(SLEEP_SEG_SEARCH, 10, 0);
    }
    if (n->segId == segId) {
        // From here on items that are out no longer match the node, and give_back frees them
        // instead of listing them.
        n->sequence++;
        hSearch = n->hPfsTreeSearch;
        n->hPfsTreeSearch = nullptr;
        node_clear(n, &pFree);
        n->dwLeaveCount = 0;
        n->segId = SEG_ID_NONE;
    }
    OSReleaseMutexX(&n->spinLock);
    pfs_tree_end_search(hSearch);
    free_items(pFree);
    return TRUE;
}

SegSearchHandleP_t SEGBeginSearch(AcXid_t aXid, SegId_t segId, SegInfoP_t pSegInfo, Uint16_t wNeedSize,
                                  Uint8_t bySegType)
{
    KV_ASSERT(wNeedSize < PAGE_SIZE_DATA);
    // Size 1000 gives index 15, and SEGCalcPfsLevel below then works with 15 << 6 = 960 bytes. The
    // clamp keeps the index at 127 or less even where the assertion is not compiled in.
    const Count_t idx = (wNeedSize < PAGE_SIZE_DATA ? wNeedSize : PAGE_SIZE_DATA - 1) >> 6;
    auto *h = static_cast<SegSearchHandleP_t>(OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(SegSearchHandle_t)));
    if (h == nullptr) {
        return nullptr;
    }
    memset(h, 0, sizeof *h);
    h->segId = segId;
    h->aXid = aXid;
    h->snapScn = seg_tm_snapshot_scn(aXid);
    h->wNeedSize = wNeedSize;
    h->dwDegradeCount = m_abyDegHold[idx];
    h->bySearchPfs =
        bySegType == 19 || bySegType == 20 ? SEGCalcPfsLevel((Uint16_t)(idx << 6), FALSE) : PFS_FREE;
    h->bySegType = bySegType;

    ThreadPfsCacheItemHeader_t *pLocal = local_entry(segId);
    if (pLocal != nullptr) {
        SegSearchCacheP_t n = (SegSearchCacheP_t)pLocal->pCacheNode;
        // Shortcut without the bucket lock. The incarnation is tested first, because only then is
        // the node's memory known to exist; sequence and segId then show whether it still serves
        // this segment.
        if (entry_current(pLocal) && n->sequence == untag_seq(pLocal->sequence) && n->segId == segId) {
            h->pCacheNode = n;
            return h;
        }
        // Its node was dropped: the item goes nowhere near the reused node
        // (an entry from before a close names memory already gone).
        PfsCacheItemP_t pOld = (PfsCacheItemP_t)pLocal->pFirstPfsItem;
        if (pOld != nullptr && entry_current(pLocal)) {
            OSFreeHeap(pOld);
        }
        pLocal->pFirstPfsItem = nullptr;
    }
    SegCacheHashEntry_t &e = SEG_m_SearchGlobalHashTable[bucket_of(segId)];
    // Held through lookup and node_init, so two threads that begin a search on a new segment
    // cannot build two nodes for it. pSegInfo is used only when a node has to be set up.
    OSAcquireMutexX(&e.spinLock, "seg begin search");
    SegSearchCacheP_t n = e.pCacheNode, pFree = nullptr;
    while (n != nullptr && n->segId != segId) {
        // Remembers the first dropped node on the way, to be reused if the segment turns out to
        // have none.
        pFree = pFree == nullptr && n->segId == SEG_ID_NONE ? n : pFree;
        n = n->pNext;
    }
    if (n == nullptr && pFree != nullptr) {
        n = pFree;
        n->spinLock.dwPara1 = (Id32_t)segId;
        if (!node_init(n, segId, pSegInfo)) {
            n = nullptr;
        }
    } else if (n == nullptr) {
        n = static_cast<SegSearchCacheP_t>(OSAllocHeap(SEG_m_SearchCacheHeap, sizeof(SegSearchCache_t)));
        if (n != nullptr) {
            memset(n, 0, sizeof *n);
            OSInitializeMutex(&n->spinLock, SPIN_SEG_SEARCH_CACHE_NODE, (Id32_t)segId, 0);
            if (node_init(n, segId, pSegInfo)) {
                // Chained only once it is fully set up, so other threads never find a half-built
                // node.
                n->pNext = e.pCacheNode;
                e.pCacheNode = n;
            } else {
                OSDestroyMutex(&n->spinLock);
                OSFreeHeap(n);
                n = nullptr;
            }
        }
    }
    OSReleaseMutexX(&e.spinLock);
    if (n == nullptr) {
        OSFreeHeap(h);
        return nullptr;
    }
    h->pCacheNode = n;
    return h;
}

// Returns a page latched exclusive that the caller must unlatch. Each round takes a candidate,
// latches its page and compares the page's real level with the bound; a page that is too full is
// put aside and the next is tried.
PageP_t SEGSearchNext(SegSearchHandleP_t h)
{
    SegSearchCacheP_t n = h->pCacheNode;
    for (;;) {
        PfsCacheItemP_t it = nullptr;
        bool bLocal = false;
        // The first page of a search may be the one this thread used last, which it can take
        // without touching the node's lists.
        if (h->dwSearchCount == 0 && !h->bLocalTried && h->bySearchPfs >= PFS_LEVEL1) {
            ThreadPfsCacheItemHeader_t *pLocal = local_entry(h->segId);
            if (pLocal != nullptr && pLocal->pFirstPfsItem != nullptr && entry_current(pLocal) &&
                pLocal->pCacheNode == n && untag_seq(pLocal->sequence) == n->sequence &&
                ((PfsCacheItemP_t)pLocal->pFirstPfsItem)->byPfs <= h->bySearchPfs) {
                it = (PfsCacheItemP_t)pLocal->pFirstPfsItem;
                bLocal = true;
            }
        }
        if (it == nullptr) {
            // The more pages the caller has turned down, the emptier the next must be. Starting
            // from 1, dwDegradeCount lowers the bound after 1, 3, 5 and 7 pages; after 8 it is
            // PFS_FREE and from 9 on PFS_UNINIT.
            if (h->dwSearchCount == 8) {
                h->bySearchPfs = PFS_FREE;
            } else if (h->dwSearchCount >= 9) {
                h->bySearchPfs = PFS_UNINIT;
            } else if (h->dwSearchCount == h->dwDegradeCount && h->bySearchPfs > PFS_FREE) {
                h->bySearchPfs--;
                // Moving the mark on also keeps a second round at the same dwSearchCount, after a
                // rejected page, from lowering the bound again.
                h->dwDegradeCount += 2;
            }
            it = seg_cache_fetch_item(h, h->bySearchPfs);
            if (it == nullptr) {
                return nullptr;
            }
        }
        const Uint64_t sequence = n->sequence;
        if (it->byPfs == PFS_UNINIT) {
            PageP_t pp = BUFAlloc(seg_pip_file(it->pipPageId), seg_pip_page(it->pipPageId));
            if (pp == nullptr) {
                give_back(n, it, sequence);
                return nullptr;
            }
            if (!seg_page_init(h->aXid, pp, h->segId, it->RipId, FALSE)) {
                BUFUnlatch(pp);
                OSAcquireMutexX(&n->spinLock, "seg drop item");
                // The item is discarded, so it leaves the count of items in use. Its set entry
                // stays, and later loads of this node pass the page over.
                n->dwLeaveCount--;
                OSReleaseMutexX(&n->spinLock);
                OSFreeHeap(it);
                return nullptr;
            }
            it->byPfs = PFS_FREE;
            // May take the node lock while the page is latched, so no path may wait for a page
            // latch with the node lock held.
            seg_local_add_or_update(n, it, sequence);
            h->dwSearchCount++;
            return pp;
        }
        PageP_t pp = BUFLatch(seg_pip_file(it->pipPageId), seg_pip_page(it->pipPageId), SEG_LATCH_X, nullptr);
        if (pp == nullptr) {
            // The thread's own item was not fetched in this round and still belongs to its entry;
            // giving it back here would leave it with two owners.
            if (!bLocal) {
                give_back(n, it, sequence);
            }
            return nullptr;
        }
        // The level in the item dates from the load or its last use. Under the latch the page's
        // own level is reliable, and it also decides which list the item returns to.
        it->byPfs = pp->byPagePfs;
        if (it->byPfs <= h->bySearchPfs) {
            if (!bLocal) {
                seg_local_add_or_update(n, it, sequence);
            }
            h->dwSearchCount++;
            return pp;
        }
        BUFUnlatch(pp);
        if (bLocal) {
            h->bLocalTried = TRUE; // the thread's own page did not do: the node's next
            continue;
        }
        if (h->pKept != nullptr) {
            give_back(n, h->pKept, sequence);
        }
        // Held by the handle until seg_cache_fetch_item has found another item or SEGEndSearch
        // runs.
        h->pKept = it;
    }
}

// Accepts NULL. The thread's own item stays in its local array, so its next search on the segment
// can begin with the same page.
void SEGEndSearch(SegSearchHandleP_t h)
{
    if (h == nullptr) {
        return;
    }
    if (h->pKept != nullptr) {
        give_back(h->pCacheNode, h->pKept, h->pCacheNode->sequence);
    }
    OSFreeHeap(h);
}

// Brings the thread's item up to date after its page changed. No lock is needed for the level,
// because an item held by a thread is on no list. For other pages nothing is done; SEGSearchNext
// corrects their items when it latches them.
Bool_t SEGLocalUpdate(PageP_t ppPage)
{
    ThreadPfsCacheItemHeader_t *e = local_entry(seg_page_segid(ppPage));
    if (e == nullptr || e->pFirstPfsItem == nullptr || !entry_current(e)) {
        return TRUE;
    }
    PfsCacheItemP_t it = (PfsCacheItemP_t)e->pFirstPfsItem;
    if (it->pipPageId != seg_page_id(ppPage)) {
        return TRUE;
    }
    it->byPfs = ppPage->byPagePfs;
    if (it->byPfs >= PFS_OVFL) {
        seg_local_recycle_pfsitem(e);
    }
    return TRUE;
}

// Returns the calling thread's items to their nodes, so that other threads can use those pages,
// and then empties the array.
void seg_local_release_all(void)
{
    Count_t dwUsed = 0;
    ThreadPfsCacheItemHeader_t *a = local_array(&dwUsed);
    for (Count_t i = 0; a != nullptr && i < dwUsed; i++) {
        seg_local_recycle_pfsitem(&a[i]);
    }
    set_local_used(0);
}
