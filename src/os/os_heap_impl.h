// Inner layout of a heap, its pages and blocks (for the heap's own files and
// its tests; other modules use os_heap.h).
//
// Page of a heap (8192 bytes, 8192-aligned):
//   offset  size  meaning
//   0       32    tagPageHead_t
//   32      8144  blocks, units 2 to 510 (509 units of 16 bytes)
//   8176    16    last unit, never handed out
//
// Block header (16 bytes, just before the caller's memory):
//   0  wOff (u16)         offset of the block from its page, in units (>= 2);
//                         0 marks a big block
//   2  wBlockNum (u16)    length in units, header included
//   4  dwStackNodeId (u32) allocation stack node, 0 for none
//   8  pNextFreeBlock     next block of its bin (or of the remote-free list)
//
// Big block (64 bytes, at the start of its own run of pages, just before the
// caller's memory): prev, next, heap, requested size, page count, chunk
// descriptor, then a block header whose wOff is 0.
#pragma once

#include "src/os/os_heap.h"
#include "src/os/os_mutex.h"

#include <cstddef>

typedef struct tagBlock_t {
    Uint16_t wOff;
    Uint16_t wBlockNum;
    Uint32_t dwStackNodeId;
    struct tagBlock_t *pNextFreeBlock; // also pNextUsedBlock
} Block_t, *BlockP_t;
static_assert(sizeof(Block_t) == 16);

typedef struct tagPageHead_t {
    Handle_t hCallback; // chunk descriptor of this page
    Int_t dwPadded;
    struct tagPageHead_t *ppNext; // next page of the heap
    HeapP_t phHeap;               // owning heap
} PageHead_t, *PageHeadP_t;
static_assert(sizeof(PageHead_t) == 32);

typedef struct tagBigBlock_t {
    struct tagBigBlock_t *pPrevBigBlock;
    struct tagBigBlock_t *pNextBigBlock;
    HeapP_t phHeap;
    Size_t dwRequestedSize;
    Count_t dwPageNum;
    Handle_t hCallback; // none for runs of 32 pages or more
    Block_t bData;
} BigBlock_t, *BigBlockP_t;
static_assert(sizeof(BigBlock_t) == OS_HEAP_BIG_HEAD);
static_assert(offsetof(BigBlock_t, bData) == OS_HEAP_BIG_HEAD - sizeof(Block_t));

struct tagHeap_t {
    HeapP_t phNext;
    char szHeapName[OS_HEAP_NAME_LEN];
    SpinLock_t spinMutex;
    Bool_t bPrivate;
    Bool_t bSerialize;
    Handle_t hCallback;        // chunk descriptor of the record's pages
    PageHeadP_t pHeadPage;     // newest first
    BigBlockP_t pHeadBigBlock; // newest first, doubly linked
    BlockP_t pCachedBlockAddr; // the not yet carved rest of a page
    Uint16_t wCachedBlockOff;
    Uint16_t wCachedBlockNum; // 0: no cached tail
    HeapStat_t hsStat;
    Uint32_t dwIndirectBinMap; // bit w: adwBinMaps[w] != 0
    Uint32_t adwBinMaps[OS_HEAP_BINS / 32];
    BlockP_t apbBins[OS_HEAP_BINS]; // bin n: free blocks of n units
    Thread_t dwThreadId;            // creator of a private heap, else 0
    StackTable_t stStackTable;      // nodes follow the record
    // Blocks of a private heap freed by other threads, waiting for the owner
    // (a lock-free stack linked by pNextFreeBlock; atomic access only).
    BlockP_t pRemoteFree;
};

// Pages of a heap record with dwStackCount stack nodes behind it.
Count_t os_heap_record_pages(Count_t dwStackCount);
