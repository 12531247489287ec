// Named heaps: see os_heap.h and os_heap_impl.h.
//
// Locking: a serialised heap changes its pages, bins, cached tail, big-block
// list, statistics and stack table only under its spinMutex.  Lock order:
// heap lock, then the process chunk-map lock, then the quota lock.  A new
// block page is taken with the heap lock held; the pages of a big block are
// taken before it and given back after it.  A private heap takes no lock:
// only its creator allocates from it, and blocks freed by other threads wait
// on its remote-free list until the creator's next allocation.
//
// Statistics are read without the lock (OSGetHeapStat), so every counter is
// accessed atomically (relaxed).
#include "src/os/os_heap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/atomic.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/os/os_heap_impl.h"
#include "src/os/os_vmem.h"

// Blocks are carved from single pages, with each block's own header leading back to its heap, so a
// free needs nothing but the address. A small request tries the bin of its exact size, then the
// cached tail (the uncut rest of the page or block last split), then a larger bin, and last a new
// page; a freed block goes back to its bin without being merged with its neighbours. Larger
// requests get their own pages on a linked list. A heap must be created first, and nothing may use
// its blocks after a reset or drop.
Handle_t OS_g_hGlobalHeap = NULL;
HeapP_t OS_g_phGlobalHeapList = NULL;
const Uint32_t OS_gm_MemAllocSize[6] = {256, 512, 4096, 8192, 16384, 32768};

static inline Thread_t os_heap_caller(void)
{
    return gt_Vars != NULL ? gt_Vars->dwCurThread : 0;
}

static inline void hs_add(Uint64_t *p, Uint64_t v)
{
    OSStatAdd(p, v);
}

// The read and the store are separate steps, so two writers at once could lose an update; a
// serialised heap calls this under its lock and a private heap from its creator.
static inline void hs_sub(Uint64_t *p, Uint64_t v)
{
    OSStatStore(p, OSStatRead(p) - v);
}

static inline void os_heap_lock(HeapP_t h, const char *szPlace)
{
    if (h->bSerialize)
        OSAcquireMutexX(&h->spinMutex, szPlace);
}

static inline void os_heap_unlock(HeapP_t h)
{
    if (h->bSerialize)
        OSReleaseMutexX(&h->spinMutex);
}

// Rounds the heap record and its stack nodes up to whole pages, so one byte past a page costs a
// second page. OSCreateHeap and OSDropHeap must both get the same result, as the page count is not
// stored in the record.
Count_t os_heap_record_pages(Count_t dwStackCount)
{
    Size_t dwBytes = sizeof(Heap_t) + dwStackCount * sizeof(StackNode_t);
    return (dwBytes + OS_PAGE_SIZE - 1) / OS_PAGE_SIZE;
}

static inline StackNodeP_t os_heap_nodes(HeapP_t h)
{
    return reinterpret_cast<StackNodeP_t>(h + 1);
}

Handle_t OSCreateHeap(const char *szHeapName, Mode_t dwType)
{
    Bool_t bPrivate = (dwType & OS_HEAP_TYPE_PRIVATE) ? TRUE : FALSE;
    Count_t dwStackCount = g_dwMemStackCount;
    Count_t dwPages = os_heap_record_pages(dwStackCount);
    Handle_t hCallback = NULL;
    // Cleared so that a failure that sets no errno, such as a refused quota, is reported as ENOMEM
    // and not with a stale code.
    errno = 0;
    Caddr_t s = OSAllocChunk(dwPages, bPrivate, &hCallback);
    if (s == NULL) {
        os_mem_report_failure("内存分配操作失败，系统错误码是%d\n", errno != 0 ? errno : ENOMEM);
        return NULL;
    }
    // Pages from a chunk can hold old data; empty bins, clear bin maps, a zero cached tail and
    // NULL lists all depend on this fill.
    memset(s, 0, sizeof(Heap_t) + dwStackCount * sizeof(StackNode_t));
    HeapP_t h = reinterpret_cast<HeapP_t>(s);
    OSInitializeMutex(&h->spinMutex, SPIN_OS_MEMORY_SERIALIZE, INVALID_ID32, INVALID_ID32);
    if (szHeapName != NULL) {
        strncpy(h->szHeapName, szHeapName, OS_HEAP_NAME_LEN - 1);
        h->szHeapName[OS_HEAP_NAME_LEN - 1] = '\0';
    }
    h->bPrivate = bPrivate;
    h->bSerialize = (dwType & (OS_HEAP_TYPE_PRIVATE | OS_HEAP_TYPE_NOSERIAL)) ? FALSE : TRUE;
    h->hCallback = dwPages < OS_CHUNK_PAGES ? hCallback : NULL;
    // OSAllocChunk refuses a private run when gt_Vars is NULL, so a private heap that gets this
    // far has a real creator to compare later callers with.
    h->dwThreadId = bPrivate ? os_heap_caller() : 0;
    h->stStackTable.pStackNodes = os_heap_nodes(h);
    OSStackTableInit(&h->stStackTable, dwStackCount, TRUE);
    return h;
}

/* ---- bins ---- */

static inline void os_heap_push_bin(HeapP_t h, BlockP_t b)
{
    // The bin index is the block's size in units, so wBlockNum and wOff must be set before the
    // push. The last block pushed is the first one popped.
    Uint32_t n = b->wBlockNum;
    b->pNextFreeBlock = h->apbBins[n];
    // The maps change only when a bin goes from empty to filled. Bin 40, for example, is bit 8 of
    // adwBinMaps[1], and bit 1 of dwIndirectBinMap says that this word is not zero.
    if (h->apbBins[n] == NULL) {
        h->adwBinMaps[n / 32] |= 1u << (n % 32);
        h->dwIndirectBinMap |= 1u << (n / 32);
    }
    h->apbBins[n] = b;
}

// The bin must not be empty, since its head is read without a test. Both map levels are cleared as
// soon as they run empty, or a later search would land on an empty bin.
static inline BlockP_t os_heap_pop_bin(HeapP_t h, Uint32_t n)
{
    BlockP_t b = h->apbBins[n];
    h->apbBins[n] = b->pNextFreeBlock;
    if (h->apbBins[n] == NULL) {
        h->adwBinMaps[n / 32] &= ~(1u << (n % 32));
        if (h->adwBinMaps[n / 32] == 0)
            h->dwIndirectBinMap &= ~(1u << (n / 32));
    }
    b->pNextFreeBlock = NULL;
    return b;
}

// Smallest non-empty bin above u, or 0.
static inline Uint32_t os_heap_find_bin_above(HeapP_t h, Uint32_t u)
{
    Uint32_t start = u + 1;
    Uint32_t w = start / 32;
    if (w >= OS_HEAP_BINS / 32)
        return 0;
    // Masks off the bins up to u in the first word. For u = 40 the search starts at 41, so bits 0
    // to 8 of word 1 are dropped and bit 9 is the first that counts.
    Uint32_t m = h->adwBinMaps[w] & (~0u << (start % 32));
    if (m != 0)
        return w * 32 + (Uint32_t)__builtin_ctz(m);
    // Word 31 has no word after it, and the shift below would be by 32 bits, which is undefined.
    if (w + 1 >= 32)
        return 0;
    Uint32_t im = h->dwIndirectBinMap & (~0u << (w + 1));
    if (im == 0)
        return 0;
    Uint32_t w2 = (Uint32_t)__builtin_ctz(im);
    // A set bit in the indirect map promises a non-zero word, which __builtin_ctz needs because
    // its result for 0 is undefined.
    return w2 * 32 + (Uint32_t)__builtin_ctz(h->adwBinMaps[w2]);
}

/* ---- frees done by the owning side ---- */

static void os_heap_free_small_locked(HeapP_t h, BlockP_t b)
{
    // The stack table and the counters are charged with the block's full size in units, the same
    // amount that the allocation added, so both balance.
    OSStackTableRemoveStack(&h->stStackTable, b->dwStackNodeId, (Size_t)b->wBlockNum * OS_UNIT_SIZE);
    hs_add(&h->hsStat.lwTotalFrees, 1);
    hs_sub(&h->hsStat.lwBlockSize, (Uint64_t)b->wBlockNum * OS_UNIT_SIZE);
    os_heap_push_bin(h, b);
}

// Unlinks a big block under the heap lock; the caller gives its pages back
// after releasing the lock.
static void os_heap_unlink_big_locked(HeapP_t h, BigBlockP_t bb)
{
    KV_ASSERT(!h->bSerialize || OSMutexHeldByMe(&h->spinMutex));
    OSStackTableRemoveStack(&h->stStackTable, bb->bData.dwStackNodeId, bb->dwPageNum * OS_PAGE_SIZE);
    if (bb->pPrevBigBlock != NULL)
        bb->pPrevBigBlock->pNextBigBlock = bb->pNextBigBlock;
    else
        h->pHeadBigBlock = bb->pNextBigBlock;
    if (bb->pNextBigBlock != NULL)
        bb->pNextBigBlock->pPrevBigBlock = bb->pPrevBigBlock;
    // Only big blocks lower lwTotalSize on a free, because the page of a small block stays with
    // the heap.
    hs_sub(&h->hsStat.lwTotalSize, bb->dwPageNum * OS_PAGE_SIZE);
    hs_sub(&h->hsStat.lwBigBlockSize, bb->dwPageNum * OS_PAGE_SIZE);
    hs_add(&h->hsStat.lwTotalFrees, 1);
}

static inline BigBlockP_t os_heap_big_of(BlockP_t b)
{
    return reinterpret_cast<BigBlockP_t>(reinterpret_cast<char *>(b) - offsetof(BigBlock_t, bData));
}

// Takes the blocks that other threads freed into the owner's bins.
static void os_heap_drain_remote(HeapP_t h)
{
    // The whole list is taken in one exchange, so blocks pushed afterwards wait for the next
    // drain. Acquire pairs with the release in OSFreeHeap and makes the links written by the
    // freeing threads visible.
    BlockP_t b = __atomic_exchange_n(&h->pRemoteFree, (BlockP_t)NULL, __ATOMIC_ACQUIRE);
    while (b != NULL) {
        // Read first, because the push into a bin overwrites this link and a big block's pages are
        // given back.
        BlockP_t next = b->pNextFreeBlock;
        if (b->wOff == 0) {
            BigBlockP_t bb = os_heap_big_of(b);
            os_heap_unlink_big_locked(h, bb);
            OSFreeChunk(reinterpret_cast<Caddr_t>(bb), bb->dwPageNum, h->bPrivate, bb->hCallback);
        } else {
            os_heap_free_small_locked(h, b);
        }
        b = next;
    }
}

static inline void os_heap_drain_if_owner(HeapP_t h)
{
    // A cheap look that costs no exchange when nothing waits. A block missed here is found by a
    // later call, and the creator test keeps other threads out of the unlocked bins.
    if (h->bPrivate && __atomic_load_n(&h->pRemoteFree, __ATOMIC_RELAXED) != NULL &&
        h->dwThreadId == os_heap_caller())
        os_heap_drain_remote(h);
}

/* ---- allocation ---- */

static void os_heap_count_request(HeapP_t h, Size_t dwRequestedSize)
{
    // Only the creator gets here for a private heap, so plain read-then-store updates are enough.
    // The request is counted before it is served, so one that fails is counted too.
    if (h->bPrivate) {
        hs_add(&h->hsStat.lwTotalAllocs, 1);
        if (dwRequestedSize > OSStatRead(&h->hsStat.lwMaxAllocedSize))
            OSStatStore(&h->hsStat.lwMaxAllocedSize, (Uint64_t)dwRequestedSize);
        return;
    }
    // Shared heaps count before the lock, so several threads may race here.
    __atomic_fetch_add(&h->hsStat.lwTotalAllocs, 1, __ATOMIC_RELAXED);
    Uint64_t cur = __atomic_load_n(&h->hsStat.lwMaxAllocedSize, __ATOMIC_RELAXED);
    // A failed exchange reloads cur, so the loop ends once this size is stored or another thread
    // has stored one at least as large.
    while (dwRequestedSize > cur &&
           !__atomic_compare_exchange_n(&h->hsStat.lwMaxAllocedSize, &cur, (Uint64_t)dwRequestedSize, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

__attribute__((noinline)) void *OSAllocHeap(Handle_t hHeap, Size_t dwRequestedSize)
{
    HeapP_t h = static_cast<HeapP_t>(hHeap);
    if (h == NULL)
        return NULL;
    os_heap_count_request(h, dwRequestedSize);
    os_heap_drain_if_owner(h);

    if (dwRequestedSize <= OS_HEAP_MAX_SMALL) {
        // Adds the 16-byte header and rounds up to units: 0 bytes give 1 unit, 16 give 2, 17 give
        // 3, and the limit of 8128 gives 509, which is all the block space of a page. The result
        // is at least 1, so bin 0 stays unused and can mean "none found".
        Uint32_t u = (Uint32_t)((dwRequestedSize + 31) / OS_UNIT_SIZE);
        BlockP_t b;
        os_heap_lock(h, "OSAllocHeap");
        if (h->apbBins[u] != NULL) {
            b = os_heap_pop_bin(h, u);
            hs_add(&h->hsStat.lwMatchAllocs, 1);
        } else if (h->wCachedBlockNum >= u) {
            // The tail has no header until it is cut, so offset and size are written here. A tail
            // used up exactly is left with 0 units and its address is not read again, since u is
            // at least 1.
            b = h->pCachedBlockAddr;
            b->wOff = h->wCachedBlockOff;
            b->wBlockNum = (Uint16_t)u;
            h->pCachedBlockAddr = reinterpret_cast<BlockP_t>(reinterpret_cast<char *>(b) + u * OS_UNIT_SIZE);
            h->wCachedBlockOff = (Uint16_t)(h->wCachedBlockOff + u);
            h->wCachedBlockNum = (Uint16_t)(h->wCachedBlockNum - u);
            hs_add(&h->hsStat.lwCacheAllocs, 1);
        } else {
            // The tail is too short for this request and is about to be replaced; without the push
            // its units would be lost until a reset. It goes to a bin below u, so the search that
            // follows cannot pick it.
            if (h->wCachedBlockNum != 0) {
                BlockP_t t = h->pCachedBlockAddr;
                t->wOff = h->wCachedBlockOff;
                t->wBlockNum = h->wCachedBlockNum;
                t->dwStackNodeId = 0;
                os_heap_push_bin(h, t);
                h->wCachedBlockNum = 0;
            }
            Uint32_t bin = os_heap_find_bin_above(h, u);
            if (bin != 0) {
                // The larger block is split: its front serves the request and the rest becomes the
                // new tail. A request of 100 bytes needs 8 units; from bin 20 it leaves a tail of
                // 12 units starting 8 units further on. The rest is counted from bin, as wBlockNum
                // already holds the new size.
                b = os_heap_pop_bin(h, bin);
                b->wBlockNum = (Uint16_t)u;
                h->pCachedBlockAddr =
                    reinterpret_cast<BlockP_t>(reinterpret_cast<char *>(b) + u * OS_UNIT_SIZE);
                h->wCachedBlockOff = (Uint16_t)(b->wOff + u);
                h->wCachedBlockNum = (Uint16_t)(bin - u);
                hs_add(&h->hsStat.lwSearchAllocs, 1);
            } else {
                Handle_t hCallback = NULL;
                Caddr_t s = OSAllocChunk(1, h->bPrivate, &hCallback);
                if (s == NULL) {
                    os_heap_unlock(h);
                    return NULL;
                }
                PageHeadP_t pg = reinterpret_cast<PageHeadP_t>(s);
                // Kept in the page head because OSFreeChunk needs the same handle to find the
                // chunk when the page is given back.
                pg->hCallback = hCallback;
                pg->ppNext = h->pHeadPage;
                pg->phHeap = h;
                h->pHeadPage = pg;
                // The first block starts behind the page head, at unit 2. With u = 8 the tail then
                // starts at unit 10 and has 501 units.
                b = reinterpret_cast<BlockP_t>(s + OS_HEAP_PAGE_HEAD_UNITS * OS_UNIT_SIZE);
                b->wOff = OS_HEAP_PAGE_HEAD_UNITS;
                b->wBlockNum = (Uint16_t)u;
                h->pCachedBlockAddr =
                    reinterpret_cast<BlockP_t>(s + (OS_HEAP_PAGE_HEAD_UNITS + u) * OS_UNIT_SIZE);
                h->wCachedBlockOff = (Uint16_t)(OS_HEAP_PAGE_HEAD_UNITS + u);
                h->wCachedBlockNum = (Uint16_t)(OS_HEAP_PAGE_BLOCK_UNITS - u);
                hs_add(&h->hsStat.lwTotalSize, OS_PAGE_SIZE);
                hs_add(&h->hsStat.lwExtentAllocs, 1);
            }
        }
        hs_add(&h->hsStat.lwBlockSize, (Uint64_t)u * OS_UNIT_SIZE);
        b->pNextFreeBlock = NULL;
        // The node id stays in the header so that the free can take the same size off the same
        // stack. The table has no lock of its own here, so this is done before the unlock.
        b->dwStackNodeId =
            (Uint32_t)OSStackTableAddCurrentStack(&h->stStackTable, 1, (Size_t)u * OS_UNIT_SIZE);
        os_heap_unlock(h);
        return reinterpret_cast<char *>(b) + sizeof(Block_t);
    }

    // Big block: whole pages, taken before the lock.  A size whose page
    // count would overflow is refused.
    if (dwRequestedSize > ((Size_t)-1) - OS_HEAP_BIG_HEAD - (OS_PAGE_SIZE - 1))
        return NULL;
    // The 64-byte head is part of the rounding: 8129 bytes plus 64 make 8193, one byte over a
    // page, so 2 pages are taken.
    Count_t k = (dwRequestedSize + OS_HEAP_BIG_HEAD + OS_PAGE_SIZE - 1) / OS_PAGE_SIZE;
    Handle_t hCallback = NULL;
    Caddr_t s = OSAllocChunk(k, h->bPrivate, &hCallback);
    if (s == NULL)
        return NULL;
    BigBlockP_t bb = reinterpret_cast<BigBlockP_t>(s);
    os_heap_lock(h, "OSAllocHeap");
    bb->dwRequestedSize = dwRequestedSize;
    bb->phHeap = h;
    bb->dwPageNum = k;
    bb->hCallback = k < OS_CHUNK_PAGES ? hCallback : NULL;
    // Offset 0 marks a big block. A small block starts at unit 2 or later, so its offset cannot be
    // 0, and the free, size and owner lookups all branch on this.
    bb->bData.wOff = 0;
    bb->bData.wBlockNum = 0;
    bb->bData.pNextFreeBlock = NULL;
    bb->pPrevBigBlock = NULL;
    bb->pNextBigBlock = h->pHeadBigBlock;
    if (h->pHeadBigBlock != NULL)
        h->pHeadBigBlock->pPrevBigBlock = bb;
    h->pHeadBigBlock = bb;
    hs_add(&h->hsStat.lwTotalSize, k * OS_PAGE_SIZE);
    hs_add(&h->hsStat.lwBigBlockSize, k * OS_PAGE_SIZE);
    hs_add(&h->hsStat.lwBigblockAllocs, 1);
    bb->bData.dwStackNodeId = (Uint32_t)OSStackTableAddCurrentStack(&h->stStackTable, 1, k * OS_PAGE_SIZE);
    os_heap_unlock(h);
    // The address must lie directly behind bData, so that os_heap_header steps back to it just as
    // it does for a small block.
    return s + OS_HEAP_BIG_HEAD;
}

void *OSCallocHeap(Handle_t hHeap, Size_t dwSize)
{
    void *p = OSAllocHeap(hHeap, dwSize);
    // Blocks are reused with their old content, so the requested bytes are cleared on each call;
    // the rounding space behind them is not.
    if (p != NULL)
        memset(p, 0, dwSize);
    return p;
}

static inline BlockP_t os_heap_header(void *pAddr)
{
    return reinterpret_cast<BlockP_t>(static_cast<char *>(pAddr) - sizeof(Block_t));
}

// Finds the heap from the block alone. A small block with wOff 10 lies 160 bytes into its page,
// and stepping back that far reaches the page head. The address must therefore be exactly one that
// OSAllocHeap returned.
static inline HeapP_t os_heap_owner(BlockP_t b)
{
    if (b->wOff == 0)
        return os_heap_big_of(b)->phHeap;
    PageHeadP_t pg =
        reinterpret_cast<PageHeadP_t>(reinterpret_cast<char *>(b) - (Size_t)b->wOff * OS_UNIT_SIZE);
    return pg->phHeap;
}

void OSFreeHeap(void *pAddr)
{
    if (pAddr == NULL)
        return;
    BlockP_t b = os_heap_header(pAddr);
    HeapP_t h = os_heap_owner(b);

    // Only this link is written here; the bins, counters and stack table change when the creator
    // drains the list, so until then the block still counts as in use.
    if (h->bPrivate && h->dwThreadId != os_heap_caller()) {
        // Another thread's private heap: hand the block to its owner.
        BlockP_t head = __atomic_load_n(&h->pRemoteFree, __ATOMIC_RELAXED);
        do {
            // The link is set again on each try, as a failed exchange puts the current head in
            // head. Once the exchange succeeds the owner may reuse the block at any moment, so it
            // must not be touched after that.
            b->pNextFreeBlock = head;
        } while (!__atomic_compare_exchange_n(&h->pRemoteFree, &head, b, true, __ATOMIC_RELEASE,
                                              __ATOMIC_RELAXED));
        return;
    }

    if (b->wOff == 0) {
        BigBlockP_t bb = os_heap_big_of(b);
        os_heap_lock(h, "OSFreeHeap");
        os_heap_unlink_big_locked(h, bb);
        os_heap_unlock(h);
        // Nothing else can reach the block once it is unlinked, so its fields can still be read
        // here without the lock.
        OSFreeChunk(reinterpret_cast<Caddr_t>(bb), bb->dwPageNum, h->bPrivate, bb->hCallback);
        return;
    }
    os_heap_lock(h, "OSFreeHeap");
    os_heap_free_small_locked(h, b);
    os_heap_unlock(h);
}

// Bytes the caller can use, without the header: a block of 3 units gives 32, and a big block of 2
// pages gives 16384 - 64 = 16320.
static Size_t os_heap_usable(BlockP_t b)
{
    if (b->wOff == 0)
        return os_heap_big_of(b)->dwPageNum * OS_PAGE_SIZE - OS_HEAP_BIG_HEAD;
    return ((Size_t)b->wBlockNum - 1) * OS_UNIT_SIZE;
}

void *OSReallocHeap(void *pAddr, Size_t dwSize)
{
    if (pAddr == NULL)
        return NULL;
    BlockP_t b = os_heap_header(pAddr);
    HeapP_t h = os_heap_owner(b);
    // The new block comes from the old block's heap; only its creator may
    // allocate from a private heap (no lock, pages from its own chunk map),
    // so another thread's move is refused and the old block stays.
    if (h->bPrivate && h->dwThreadId != os_heap_caller())
        return NULL;
    // The requested size of a small block is not stored, so the copy goes by its usable size. The
    // block is moved even when the new size would fit in place, and the old address is dead after
    // a success.
    Size_t dwOld = os_heap_usable(b);
    void *p = OSAllocHeap(h, dwSize);
    if (p == NULL)
        return NULL;
    memcpy(p, pAddr, dwSize < dwOld ? dwSize : dwOld);
    OSFreeHeap(pAddr);
    return p;
}

// Counts the space taken, header and rounding included, not the size asked for: a 17-byte request
// answers 48, and a big block answers its whole pages.
Size_t OSSizeHeap(void *pAddr)
{
    if (pAddr == NULL)
        return 0;
    BlockP_t b = os_heap_header(pAddr);
    if (b->wOff == 0)
        return os_heap_big_of(b)->dwPageNum * OS_PAGE_SIZE;
    return (Size_t)b->wBlockNum * OS_UNIT_SIZE;
}

Bool_t OSContainHeap(Handle_t hHeap, void *pAddr)
{
    if (hHeap == NULL || pAddr == NULL)
        return FALSE;
    // Compares the owner read through the block header; it does not search the heap, so an address
    // that is not a block start would have unrelated bytes read as its header.
    return os_heap_owner(os_heap_header(pAddr)) == static_cast<HeapP_t>(hHeap) ? TRUE : FALSE;
}

void OSCheckHeapBound(Handle_t hHeap)
{
    HeapP_t h = static_cast<HeapP_t>(hHeap);
    if (h == NULL)
        return;
    os_heap_lock(h, "OSCheckHeapBound");
    os_heap_unlock(h);
}

/* ---- reset and drop ---- */

static void os_heap_free_big_blocks(HeapP_t h)
{
    BigBlockP_t bb = h->pHeadBigBlock;
    while (bb != NULL) {
        // The link lies inside the pages that are given back next, so it must be read before them.
        BigBlockP_t next = bb->pNextBigBlock;
        OSFreeChunk(reinterpret_cast<Caddr_t>(bb), bb->dwPageNum, h->bPrivate, bb->hCallback);
        bb = next;
    }
    h->pHeadBigBlock = NULL;
}

// Empties the heap but keeps the record, name and one page for reuse. A private heap must be reset
// by its creator, because OSFreeChunk works on the calling thread's chunk map.
Bool_t OSResetHeap(Handle_t hHeap)
{
    HeapP_t h = static_cast<HeapP_t>(hHeap);
    if (h == NULL)
        return FALSE;
    os_heap_lock(h, "OSResetHeap");
    // Blocks freed by other threads lie in the pages and big blocks that go
    // now; their list is simply forgotten.
    __atomic_store_n(&h->pRemoteFree, (BlockP_t)NULL, __ATOMIC_RELAXED);
    os_heap_free_big_blocks(h);
    HeapStat_t zero;
    memset(&zero, 0, sizeof(zero));
    // The counters are cleared as one array, which holds only while every field of HeapStat_t is a
    // Uint64_t.
    Uint64_t *pdst = reinterpret_cast<Uint64_t *>(&h->hsStat);
    for (Size_t i = 0; i < sizeof(HeapStat_t) / sizeof(Uint64_t); i++)
        OSStatStore(&pdst[i], (Uint64_t)0);
    OSStackTableReset(&h->stStackTable);
    // Without a page there can be no binned blocks either, so the bins need no clearing.
    if (h->pHeadPage == NULL) {
        h->wCachedBlockNum = 0;
        os_heap_unlock(h);
        return TRUE;
    }
    PageHeadP_t pg = h->pHeadPage;
    // New pages are put at the head, so the walk frees the newer ones and stops at the page taken
    // first, which stays.
    while (pg->ppNext != NULL) {
        PageHeadP_t next = pg->ppNext;
        OSFreeChunk(reinterpret_cast<Caddr_t>(pg), 1, h->bPrivate, pg->hCallback);
        pg = next;
    }
    h->pHeadPage = pg;
    OSStatStore(&h->hsStat.lwTotalSize, (Uint64_t)OS_PAGE_SIZE);
    for (Uint32_t w = 0; w < OS_HEAP_BINS / 32; w++) {
        // Only words marked in the indirect map can have filled bins, so the others are skipped.
        // The heads must go, since they point into freed pages or into the page that is now one
        // free tail.
        if (h->dwIndirectBinMap & (1u << w)) {
            h->adwBinMaps[w] = 0;
            for (Uint32_t n = w * 32; n < w * 32 + 32; n++)
                h->apbBins[n] = NULL;
            h->dwIndirectBinMap &= ~(1u << w);
        }
    }
    // Address and offset describe the same place only while the page head fills exactly two units.
    // The whole page becomes the tail, so the next small request is cut from it.
    h->pCachedBlockAddr = reinterpret_cast<BlockP_t>(reinterpret_cast<char *>(pg) + sizeof(PageHead_t));
    h->wCachedBlockOff = OS_HEAP_PAGE_HEAD_UNITS;
    h->wCachedBlockNum = OS_HEAP_PAGE_BLOCK_UNITS;
    os_heap_unlock(h);
    return TRUE;
}

// Takes no lock, so no other thread may still be using the heap. Blocks waiting on the remote-free
// list need no drain, as they lie in the pages and big blocks freed here. A private heap must be
// dropped by its creator, whose chunk map the pages belong to.
Bool_t OSDropHeap(Handle_t hHeap)
{
    HeapP_t h = static_cast<HeapP_t>(hHeap);
    if (h == NULL)
        return TRUE;
    os_heap_free_big_blocks(h);
    PageHeadP_t pg = h->pHeadPage;
    while (pg != NULL) {
        PageHeadP_t next = pg->ppNext;
        OSFreeChunk(reinterpret_cast<Caddr_t>(pg), 1, h->bPrivate, pg->hCallback);
        pg = next;
    }
    // Copied out first, because the record and its stack table lie in the very pages that are
    // given back last.
    Bool_t bPrivate = h->bPrivate;
    Handle_t hCallback = h->hCallback;
    Count_t dwPages = os_heap_record_pages(h->stStackTable.dwStackTabSize);
    OSDestroyMutex(&h->spinMutex);
    OSFreeChunk(reinterpret_cast<Caddr_t>(h), dwPages, bPrivate, hCallback);
    return TRUE;
}

/* ---- statistics ---- */

static void os_heap_copy_stat(HeapP_t h, HeapStatP_t phsStat)
{
    Uint64_t *psrc = reinterpret_cast<Uint64_t *>(&h->hsStat);
    Uint64_t *pdst = reinterpret_cast<Uint64_t *>(phsStat);
    // Each counter is read on its own, so a copy made while other threads allocate may mix values
    // from different moments.
    for (Size_t i = 0; i < sizeof(HeapStat_t) / sizeof(Uint64_t); i++)
        pdst[i] = OSStatRead(&psrc[i]);
}

Bool_t OSGetHeapStat(Handle_t hHeap, HeapStatP_t phsStat)
{
    HeapP_t h = static_cast<HeapP_t>(hHeap);
    if (h == NULL || phsStat == NULL)
        return FALSE;
    // When the creator asks, waiting remote frees are booked first, so that they do not show as
    // blocks in use; any other caller sees the counters as they stand.
    os_heap_drain_if_owner(h);
    os_heap_copy_stat(h, phsStat);
    return TRUE;
}

// Steps through a heap list with the caller's pointer as the cursor: it answers the current heap,
// moves the cursor to the next one, and answers NULL at the end. No lock is taken here, and the
// name handed out points into the heap record, so it lasts only as long as the heap.
HeapP_t OSFetchHeapStat(HeapP_t *pphHeapList, const char **pstrHeapName, HeapStatP_t hHeapStat)
{
    if (pphHeapList == NULL || *pphHeapList == NULL)
        return NULL;
    HeapP_t h = *pphHeapList;
    if (pstrHeapName != NULL)
        *pstrHeapName = h->szHeapName;
    if (hHeapStat != NULL)
        os_heap_copy_stat(h, hHeapStat);
    *pphHeapList = h->phNext;
    return h;
}

Size_t OSGetPageUsableSize(void)
{
    return OS_HEAP_MAX_SMALL;
}

const char *OSGetHeapName(Handle_t hHeap)
{
    return hHeap != NULL ? static_cast<HeapP_t>(hHeap)->szHeapName : NULL;
}
