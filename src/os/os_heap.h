// Named heaps of the storage engine.
//
// A heap hands out blocks from 8192-byte pages taken from a chunk map
// (os_heap_chunk.h).  Blocks are counted in 16-byte units, header included;
// freed blocks go to exact-size bins (1 to 509 units) and are reused for
// requests of the same size; a heap gives its pages back only when it is
// reset or dropped.  Requests above OSGetPageUsableSize() bytes become big
// blocks of whole pages.
//
// Kinds (OSCreateHeap dwType): 0 shared and serialised by the heap's spin
// lock, pages from the process map; 1 private to the creating thread, no
// lock, pages from that thread's map; 2 shared without serialisation.
// Any thread may free a block of any heap: a block of a private heap freed
// by another thread is handed to the owner through a lock-free list and
// taken into its bins on the owner's next allocation.
//
// Process-wide: OS_g_hGlobalHeap ("OSGlobalHeap", made by OSInitialize).
// Per thread: gt_Vars->hPrivateHeap ("OSLocalHeap", made by the attach).
#pragma once

#include "os/types.h"
#include "src/os/os_heap_chunk.h"
#include "src/os/os_memstack.h"

#define OS_HEAP_TYPE_PRIVATE 1
#define OS_HEAP_TYPE_NOSERIAL 2
#define OS_HEAP_NAME_LEN 128
#define OS_HEAP_MAX_SMALL 8128 // largest request served from a page
#define OS_HEAP_PAGE_HEAD_UNITS 2
#define OS_HEAP_PAGE_BLOCK_UNITS 509 // units 2 to 510 of a page
#define OS_HEAP_BIG_HEAD 64
#define OS_HEAP_BINS 1024

// Engine error code raised by the heaps and page buffers.
constexpr Uint32_t OSERR_MEMORY_ALLOC = 0x2BF00000; // (operation text, errno)

typedef struct tagHeap_t Heap_t, *HeapP_t;

typedef struct tagHeapStat {
    Uint64_t lwTotalSize;      // bytes of pages held (block pages + big blocks)
    Uint64_t lwMaxAllocedSize; // largest size asked
    Uint64_t lwTotalAllocs;
    Uint64_t lwTotalFrees;
    Uint64_t lwMatchAllocs;  // from the bin of the exact size
    Uint64_t lwCacheAllocs;  // carved from the cached tail
    Uint64_t lwSearchAllocs; // from a larger bin
    Uint64_t lwExtentAllocs; // a new page was taken
    Uint64_t lwBigblockAllocs;
    Uint64_t lwBlockSize;            // bytes of blocks in use, headers included
    Uint64_t lwFreeBlockSize;        // stays 0
    Uint64_t lwBigBlockSize;         // bytes of pages of big blocks in use
    Uint64_t lwMemAllocHistogram[7]; // stays 0
} HeapStat_t, *HeapStatP_t;

extern Handle_t OS_g_hGlobalHeap;
extern HeapP_t OS_g_phGlobalHeapList;
extern const Uint32_t OS_gm_MemAllocSize[6];

Handle_t OSCreateHeap(const char *szHeapName, Mode_t dwType);
Bool_t OSDropHeap(Handle_t hHeap);
Bool_t OSResetHeap(Handle_t hHeap);
void *OSAllocHeap(Handle_t hHeap, Size_t dwRequestedSize);
void *OSCallocHeap(Handle_t hHeap, Size_t dwSize);
void OSFreeHeap(void *pAddr);
// Moves the block within its heap.  NULL (the old block untouched) when no
// memory is left, or when the block is of another thread's private heap.
void *OSReallocHeap(void *pAddr, Size_t dwSize);
Size_t OSSizeHeap(void *pAddr);
Bool_t OSContainHeap(Handle_t hHeap, void *pAddr);
void OSCheckHeapBound(Handle_t hHeap);
Bool_t OSGetHeapStat(Handle_t hHeap, HeapStatP_t phsStat);
HeapP_t OSFetchHeapStat(HeapP_t *pphHeapList, const char **pstrHeapName, HeapStatP_t hHeapStat);
void OSDumpHeapStat(HeapP_t pphHeapList, Mode_t dwType);
Size_t OSGetPageUsableSize(void);

// Name of a heap (for reports and tests).
const char *OSGetHeapName(Handle_t hHeap);
