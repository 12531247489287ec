// The dirty-page table of instance recovery: the pages that may miss changes
// after a crash, each with the first and last LSN of a change seen for it and
// the page sequence that change carried.  Nodes live in one array indexed
// 1 .. capacity (0 means none), chained either into a bucket or onto the free
// list; the table grows by doubling up to 8 times the buffer pool's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_rlock.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn_rec.h"

// Keeps the set of pages that redo has to visit, filled as log changes are fed one by one to
// tm_analyze_one_log. A change adds or refreshes its page's node, a type 6 record can remove it,
// and dropping a file removes all of that file's nodes. Changes the table cannot hold are covered
// by two LSN marks instead. Afterwards tm_get_dpt_minlsn combines nodes and marks into the redo
// start, and tm_page_should_redo answers for single changes. The state is global and takes no
// lock, and tm_init_dirtypage_tab must succeed before pages can be added.
DirtyPageNode_t *TM_g_aDirtyPageTable = nullptr;
DirtyPageBucket_t *TM_g_aDirtyPageBuckets = nullptr;
Count_t TM_g_dwDirtyPageCapacity = 0;
Count_t TM_g_dwUsedDirtyPages = 0;
Count_t TM_g_dwFreeDirtyPages = 0;
Off_t TM_g_dwFreeListOff = 0;
Lsn_t TM_g_lsnMinLsnNotInDPT = 0;
Lsn_t TM_g_lsnMinLsnTSRedo = 0;

namespace {

// Page number in the low 32 bits and file id in the next 16, the layout dpt_key builds; the upper
// 16 bits take no part in a comparison.
constexpr Uint64_t kPageMask = 0xFFFFFFFFFFFFull;

// The bucket depends on the capacity, so a capacity change invalidates every chain. With capacity
// 1000, file 2 page 5 gives (2048 + 5) % 1000 = bucket 53. The capacity must not be 0, so callers
// make sure a table exists first.
Uint32_t dpt_bucket_of(Id16_t wFileId, Id32_t dwPageId)
{
    return (Uint32_t)(((Uint32_t)wFileId << 10) + dwPageId) % TM_g_dwDirtyPageCapacity;
}

Uint64_t dpt_key(Id16_t wFileId, Id32_t dwPageId)
{
    return ((Uint64_t)wFileId << 32) | dwPageId;
}

// Expects pipPage to be set already and the node to be on no list, since dwNextOff is overwritten.
// The free count is left to the caller.
void dpt_bucket_push(Off_t dwNode)
{
    DirtyPageNode_t *p = &TM_g_aDirtyPageTable[dwNode];
    DirtyPageBucket_t *b = &TM_g_aDirtyPageBuckets[dpt_bucket_of(p->pipPage.wFileId, p->pipPage.dwPageId)];
    p->dwNextOff = b->dwHeadOff;
    b->dwHeadOff = dwNode;
    b->dwDirtyPageCount++;
    TM_g_dwUsedDirtyPages++;
}

// Unlinks node dwNode from its bucket and puts it on the free list.
void dpt_free_node(Off_t dwNode)
{
    DirtyPageNode_t *p = &TM_g_aDirtyPageTable[dwNode];
    DirtyPageBucket_t *b = &TM_g_aDirtyPageBuckets[dpt_bucket_of(p->pipPage.wFileId, p->pipPage.dwPageId)];
    // Walks the links rather than the nodes, so unlinking the head needs no special case.
    Off_t *pLink = &b->dwHeadOff;
    while (*pLink != 0 && *pLink != dwNode)
        pLink = &TM_g_aDirtyPageTable[*pLink].dwNextOff;
    KV_ASSERT(*pLink == dwNode);
    *pLink = p->dwNextOff;
    b->dwDirtyPageCount--;
    TM_g_dwUsedDirtyPages--;
    p->byValid = 0;
    // Only now may the page id go: the bucket above was computed from it.
    p->pipPage.QuadPart = ~0ull;
    p->dwNextOff = TM_g_dwFreeListOff;
    TM_g_dwFreeListOff = dwNode;
    TM_g_dwFreeDirtyPages++;
}

} // namespace

Off_t tm_get_dpt_node(Id16_t wFileId, Id32_t dwPageId)
{
    if (TM_g_aDirtyPageTable == nullptr)
        return 0;
    const Uint64_t key = dpt_key(wFileId, dwPageId);
    Off_t off = TM_g_aDirtyPageBuckets[dpt_bucket_of(wFileId, dwPageId)].dwHeadOff;
    while (off != 0) {
        const DirtyPageNode_t *p = &TM_g_aDirtyPageTable[off];
        if ((p->pipPage.QuadPart & kPageMask) == key)
            return off;
        off = p->dwNextOff;
    }
    return 0;
}

Bool_t tm_init_dirtypage_tab(void)
{
    // Allows a repeated call, which starts again with an empty table.
    tm_destroy_dirtypage_tab();
    // At least one node, because the capacity is also the divisor of the bucket hash.
    const Count_t cap = DB_CFG_BUF_DATA_BUFFER_PAGES > 0 ? DB_CFG_BUF_DATA_BUFFER_PAGES : 1;
    TM_g_lsnMinLsnNotInDPT = 0;
    TM_g_lsnMinLsnTSRedo = 0;
    // One extra element, since node 0 stands for none; the zeroed bucket heads therefore mean
    // empty chains.
    TM_g_aDirtyPageTable = static_cast<DirtyPageNode_t *>(calloc((size_t)cap + 1, sizeof(DirtyPageNode_t)));
    TM_g_aDirtyPageBuckets = static_cast<DirtyPageBucket_t *>(calloc(cap, sizeof(DirtyPageBucket_t)));
    if (TM_g_aDirtyPageTable == nullptr || TM_g_aDirtyPageBuckets == nullptr) {
        tm_destroy_dirtypage_tab();
        return FALSE;
    }
    for (Count_t i = 1; i <= cap; i++) {
        TM_g_aDirtyPageTable[i].dwNextOff = i < cap ? i + 1 : 0;
        TM_g_aDirtyPageTable[i].pipPage.QuadPart = ~0ull;
    }
    TM_g_dwDirtyPageCapacity = cap;
    TM_g_dwFreeListOff = 1;
    TM_g_dwUsedDirtyPages = 0;
    TM_g_dwFreeDirtyPages = cap;
    return TRUE;
}

// The two LSN marks are left alone, so they still count when a failed extension has freed the
// table.
void tm_destroy_dirtypage_tab(void)
{
    free(TM_g_aDirtyPageTable);
    free(TM_g_aDirtyPageBuckets);
    TM_g_aDirtyPageTable = nullptr;
    TM_g_aDirtyPageBuckets = nullptr;
    TM_g_dwDirtyPageCapacity = TM_g_dwUsedDirtyPages = TM_g_dwFreeDirtyPages = 0;
    TM_g_dwFreeListOff = 0;
}

// Doubles nodes and buckets, then rebuilds every chain. Node indexes stay the same but the array
// may move, so pointers into it don't survive the call. On failure the whole table is freed, not
// just left at its old size.
Bool_t tm_extend_dirtypage_tab(void)
{
    const Count_t cap = TM_g_dwDirtyPageCapacity;
    auto *pNodes = static_cast<DirtyPageNode_t *>(
        realloc(TM_g_aDirtyPageTable, ((size_t)2 * cap + 1) * sizeof(DirtyPageNode_t)));
    if (pNodes == nullptr) {
        tm_destroy_dirtypage_tab();
        return FALSE;
    }
    // Stored before the next allocation can fail: realloc has released the old array, and the
    // cleanup must free the new one.
    TM_g_aDirtyPageTable = pNodes;
    auto *pBuckets = static_cast<DirtyPageBucket_t *>(calloc((size_t)2 * cap, sizeof(DirtyPageBucket_t)));
    if (pBuckets == nullptr) {
        tm_destroy_dirtypage_tab();
        return FALSE;
    }
    for (Count_t i = cap + 1; i <= 2 * cap; i++) {
        memset(&pNodes[i], 0, sizeof pNodes[i]);
        pNodes[i].pipPage.QuadPart = ~0ull;
        // With 100 nodes the new ones are 101 to 200, and 200 links to the previous free list, so
        // nodes still free there are kept.
        pNodes[i].dwNextOff = i < 2 * cap ? i + 1 : TM_g_dwFreeListOff;
    }
    TM_g_dwFreeListOff = cap + 1;
    TM_g_dwFreeDirtyPages += cap;
    free(TM_g_aDirtyPageBuckets);
    TM_g_aDirtyPageBuckets = pBuckets;
    TM_g_dwDirtyPageCapacity = 2 * cap;
    // Reset because dpt_bucket_push counts each valid node again.
    TM_g_dwUsedDirtyPages = 0;
    for (Count_t i = 1; i <= 2 * cap; i++) {
        if (pNodes[i].byValid)
            dpt_bucket_push(i);
    }
    return TRUE;
}

Bool_t tm_add_dirty_page(Id16_t wFileId, Id32_t dwPageId, Lsn_t lsnPageLSN, Uint64_t lwPageSequence)
{
    Bool_t bTemp = FALSE;
    if (TSIsTempTablespaceByFileId(wFileId, &bTemp) && bTemp)
        return TRUE;
    // A page past the file's present end gets no node; the mark makes redo take every change from
    // this LSN on. Only the first such LSN is kept, which is the lowest as long as changes arrive
    // in log order.
    if (dwPageId >= TSGetFilePageNum(wFileId)) {
        if (TM_g_lsnMinLsnNotInDPT == 0)
            TM_g_lsnMinLsnNotInDPT = lsnPageLSN;
        return TRUE;
    }
    if (TM_g_aDirtyPageTable == nullptr)
        return FALSE;
    Off_t off = tm_get_dpt_node(wFileId, dwPageId);
    if (off != 0) {
        // lsnFirstDirtyLSN stays, as redo must start no later than the page's first change.
        TM_g_aDirtyPageTable[off].lsnLastDirtyLSN = lsnPageLSN;
        TM_g_aDirtyPageTable[off].lwPageSequence = lwPageSequence;
        return TRUE;
    }
    while (TM_g_dwFreeListOff == 0) {
        // With a pool of 1000 pages the table grows 1000, 2000, 4000, 8000 and then stops; later
        // pages are covered by the mark.
        if (TM_g_dwDirtyPageCapacity >= 8 * (Count_t)DB_CFG_BUF_DATA_BUFFER_PAGES) {
            if (TM_g_lsnMinLsnNotInDPT == 0)
                TM_g_lsnMinLsnNotInDPT = lsnPageLSN;
            return FALSE;
        }
        if (!tm_extend_dirtypage_tab()) {
            printf("PANIC: Dirty Page Table Extending Failed!\n");
            return FALSE;
        }
    }
    off = TM_g_dwFreeListOff;
    // Taken only after the loop, because an extension may have moved the array.
    DirtyPageNode_t *p = &TM_g_aDirtyPageTable[off];
    TM_g_dwFreeListOff = p->dwNextOff;
    TM_g_dwFreeDirtyPages--;
    p->pipPage.QuadPart = dpt_key(wFileId, dwPageId);
    p->lsnFirstDirtyLSN = p->lsnLastDirtyLSN = lsnPageLSN;
    p->lwPageSequence = lwPageSequence;
    p->threadId = 0;
    p->byValid = 1;
    dpt_bucket_push(off);
    return TRUE;
}

// Removes the node only if the record directly follows the last change seen. With last sequence
// 41, a record carrying 42 frees the node, 41 or less leaves it, and 43 means a change was missed
// and returns FALSE. An unknown page or a record older than the last change is no error.
Bool_t tm_delete_dirty_page(Id16_t wFileId, Id32_t dwPageId, Lsn_t lsnBWRLsn, Uint64_t lwBWRSequence)
{
    Off_t off = tm_get_dpt_node(wFileId, dwPageId);
    if (off == 0)
        return TRUE;
    DirtyPageNode_t *p = &TM_g_aDirtyPageTable[off];
    if (lsnBWRLsn < p->lsnLastDirtyLSN)
        return TRUE;
    if (lwBWRSequence == p->lwPageSequence + 1) {
        dpt_free_node(off);
        return TRUE;
    }
    if (lwBWRSequence <= p->lwPageSequence)
        return TRUE;
    printf("PANIC: [BWR-LSN=%llu]: Log for Page[%d, %d] Missed Before BWR (Seq: %llu < BWR-Seq: %llu)!\n",
           (unsigned long long)lsnBWRLsn, (int)wFileId, (int)dwPageId, (unsigned long long)p->lwPageSequence,
           (unsigned long long)lwBWRSequence);
    fflush(stdout);
    return FALSE;
}

void tm_drop_dirty_pages_by_file(Id16_t wFileId)
{
    // Going by index is unaffected by dpt_free_node relinking the nodes.
    for (Count_t i = 1; TM_g_aDirtyPageTable != nullptr && i <= TM_g_dwDirtyPageCapacity; i++) {
        if (TM_g_aDirtyPageTable[i].byValid && TM_g_aDirtyPageTable[i].pipPage.wFileId == wFileId)
            dpt_free_node(i);
    }
}

void tm_analyze_one_log(LogType_t byLogType, PageIdPart_t piPage, Lsn_t lsnCur, Uint64_t pageSeq,
                        const Uint8_t *sContent, Size16_t wSize)
{
    switch (byLogType) {
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 10:
        return;
    case 6:
        (void)tm_delete_dirty_page(piPage.wFileId, piPage.dwPageId, lsnCur, pageSeq);
        return;
    case 1:
    case 2:
    case 3:
        if (TM_g_lsnMinLsnTSRedo == 0)
            TM_g_lsnMinLsnTSRedo = lsnCur;
        // The dropped file comes from the first two content bytes, little-endian, not from piPage.
        if (byLogType == 3 && sContent != nullptr && wSize >= 2)
            tm_drop_dirty_pages_by_file(kv_get_le16(sContent));
        return;
    default:
        (void)tm_add_dirty_page(piPage.wFileId, piPage.dwPageId, lsnCur, pageSeq);
        return;
    }
}

Lsn_t tm_get_dpt_minlsn(void)
{
    // The result when nothing is dirty and no mark is set. Otherwise the lowest wins: first
    // changes at 500 and 300 with marks 400 and 250 give 250.
    Lsn_t lsnMin = TM_g_relRedoEndLsn;
    for (Count_t i = 1; TM_g_aDirtyPageTable != nullptr && i <= TM_g_dwDirtyPageCapacity; i++) {
        // byValid has to be tested, since a freed node keeps its old LSNs.
        if (TM_g_aDirtyPageTable[i].byValid && TM_g_aDirtyPageTable[i].lsnFirstDirtyLSN < lsnMin)
            lsnMin = TM_g_aDirtyPageTable[i].lsnFirstDirtyLSN;
    }
    if (TM_g_lsnMinLsnNotInDPT != 0 && TM_g_lsnMinLsnNotInDPT < lsnMin)
        lsnMin = TM_g_lsnMinLsnNotInDPT;
    if (TM_g_lsnMinLsnTSRedo != 0 && TM_g_lsnMinLsnTSRedo < lsnMin)
        lsnMin = TM_g_lsnMinLsnTSRedo;
    return lsnMin;
}

Bool_t tm_page_should_redo(PageIdPart_t pipPage, Lsn_t lsnRedo)
{
    // From the mark on, a page's absence from the table proves nothing, so the lookup counts only
    // for earlier changes.
    if (TM_g_lsnMinLsnNotInDPT != 0 && lsnRedo >= TM_g_lsnMinLsnNotInDPT)
        return TRUE;
    return tm_get_dpt_node(pipPage.wFileId, pipPage.dwPageId) != 0;
}
