// Scan heap buffer and the per-thread chunk cache (see ur_shb.h).
#include "access/ur_shb.h"

#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_chunk.h"

namespace {

// Rounds up to a multiple of 8: 13 becomes 16 and 0 stays 0. Sizes near the top of the type wrap
// to 0, which is why ur_shb_alloc also tests the unrounded size.
Size_t round8(Size_t n)
{
    return (n + 7) & ~(Size_t)7;
}

Caddr_t room_of(URScanPageP_t psp)
{
    return (Caddr_t)psp + sizeof(URScanPage_t);
}

// Free room is the tail of the head chunk, so its start is the chunk's end minus dwRemain; no
// separate pointer has to be kept in step.
Caddr_t free_start(URScanHandleP_t psh)
{
    return (Caddr_t)psh->pspHead + (Size_t)psh->pspHead->dwPageCount * UR_SHB_PAGE_SIZE - psh->dwRemain;
}

Size_t pages_for(Size_t dwAmount)
{
    return dwAmount < UR_SHB_SMALL_ROOM ? UR_SHB_SMALL_PAGES : UR_SHB_LARGE_PAGES;
}

// Null when the thread has no storage variables or no cache yet; chunks then come from and go to
// the platform directly.
ScanPageCacheP_t thread_cache()
{
    return SMVars() != nullptr ? SMVars()->pScanPageCache : nullptr;
}

} // namespace

// Takes the most recently cached chunk for a small request, otherwise a new one. A cached chunk
// still carries the link of its former list, so the caller must set pspNext.
URScanPageP_t scan_pagecache_alloc(Size_t dwPageCount)
{
    ScanPageCacheP_t pCache = thread_cache();
    if (dwPageCount <= UR_SHB_SMALL_PAGES && pCache != nullptr && pCache->dwSize > 0) {
        pCache->dwSize--;
        URScanPageP_t psp = pCache->apScanPage[pCache->dwSize];
        if (psp != nullptr) {
            return psp;
        }
    }
    Handle_t hCallback = nullptr;
    Caddr_t s = OSAllocChunk(dwPageCount, TRUE, &hCallback);
    if (s == nullptr) {
        return nullptr;
    }
    URScanPageP_t psp = (URScanPageP_t)s;
    psp->pspNext = nullptr;
    psp->dwPageCount = (Count16_t)dwPageCount;
    psp->hCallback = hCallback;
    return psp;
}

// The caller must have read pspNext already, because the chunk may be returned to the platform
// here.
void scan_pagecache_free(URScanPageP_t pspPage)
{
    ScanPageCacheP_t pCache = thread_cache();
    if (pspPage->dwPageCount <= UR_SHB_SMALL_PAGES && pCache != nullptr &&
        pCache->dwSize < UR_SHB_CACHE_SLOTS) {
        pCache->apScanPage[pCache->dwSize++] = pspPage;
        return;
    }
    OSFreeChunk((Caddr_t)pspPage, pspPage->dwPageCount, TRUE, pspPage->hCallback);
}

// Repeated calls do nothing, and a failed allocation is silent because the buffer also works
// without a cache.
void ScanPageCacheInit(void)
{
    if (SMVars() == nullptr || SMVars()->pScanPageCache != nullptr) {
        return;
    }
    ScanPageCacheP_t pCache = (ScanPageCacheP_t)OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(ScanPageCache_t));
    if (pCache == nullptr) {
        return;
    }
    pCache->dwSize = 0;
    for (auto &p : pCache->apScanPage) {
        p = nullptr;
    }
    SMVars()->pScanPageCache = pCache;
}

void ScanPageCacheFinal(void)
{
    ScanPageCacheP_t pCache = thread_cache();
    if (pCache == nullptr) {
        return;
    }
    // The chunks go before the cache itself, whose array holds the pointers to them.
    for (Size_t i = 0; i < pCache->dwSize; i++) {
        URScanPageP_t psp = pCache->apScanPage[i];
        if (psp != nullptr) {
            OSFreeChunk((Caddr_t)psp, UR_SHB_SMALL_PAGES, TRUE, psp->hCallback);
        }
    }
    OSFreeHeap(pCache);
    SMVars()->pScanPageCache = nullptr;
}

// The handle lives inside the first chunk, right behind the chunk header, so dropping the buffer
// also ends the handle.
URScanHandleP_t ur_shb_create(void)
{
    URScanPageP_t psp = scan_pagecache_alloc(UR_SHB_SMALL_PAGES);
    if (psp == nullptr) {
        return nullptr;
    }
    psp->pspNext = nullptr;
    URScanHandleP_t psh = (URScanHandleP_t)room_of(psp);
    psh->pspHead = psp;
    psh->dwRemain =
        (Size_t)psp->dwPageCount * UR_SHB_PAGE_SIZE - sizeof(URScanPage_t) - sizeof(URScanHandle_t);
    return psh;
}

// Puts a new chunk at the head; what was left of the old head is not used again. dwAllocSize is
// taken at once, while dwReserveSize merely guarantees room, so a reservation passes 0 and takes
// its bytes at commit.
Caddr_t ur_shb_alloc_internal(URScanHandleP_t psh, Size_t dwAllocSize, Size_t dwReserveSize)
{
    Size_t dwNeed = dwAllocSize > dwReserveSize ? dwAllocSize : dwReserveSize;
    KV_ASSERT(dwNeed <= UR_SHB_LARGE_ROOM);
    URScanPageP_t psp = scan_pagecache_alloc(pages_for(dwNeed));
    if (psp == nullptr) {
        return nullptr;
    }
    psp->pspNext = psh->pspHead;
    psh->pspHead = psp;
    psh->dwRemain = (Size_t)psp->dwPageCount * UR_SHB_PAGE_SIZE - sizeof(URScanPage_t) - dwAllocSize;
    return room_of(psp);
}

Caddr_t ur_shb_alloc(URScanHandleP_t psh, Size_t dwSize)
{
    Size_t dwRounded = round8(dwSize);
    if (dwSize > UR_SHB_LARGE_ROOM || dwRounded > UR_SHB_LARGE_ROOM) {
        return nullptr;
    }
    if (dwRounded > psh->dwRemain) {
        return ur_shb_alloc_internal(psh, dwRounded, dwRounded);
    }
    Caddr_t s = free_start(psh);
    psh->dwRemain -= dwRounded;
    return s;
}

// Hands out the address without taking the room. Another allocation or reservation before
// ur_shb_commit can return the same bytes.
Caddr_t ur_shb_reserve(URScanHandleP_t psh, Size_t dwMaxSize)
{
    if (dwMaxSize > UR_SHB_LARGE_ROOM) {
        return nullptr;
    }
    if (dwMaxSize <= psh->dwRemain) {
        return free_start(psh);
    }
    return ur_shb_alloc_internal(psh, 0, dwMaxSize);
}

// Must follow its reservation with no allocation in between, and dwSize may not exceed what was
// reserved.
void ur_shb_commit(URScanHandleP_t psh, Size_t dwSize)
{
    Size_t dwRounded = round8(dwSize);
    KV_ASSERT(dwRounded <= psh->dwRemain);
    psh->dwRemain -= dwRounded;
}

// The handle sits in one of these chunks, so psh is not touched after the head is read and is
// invalid afterwards.
void ur_shb_drop(URScanHandleP_t psh)
{
    URScanPageP_t psp = psh->pspHead;
    while (psp != nullptr) {
        URScanPageP_t pspNext = psp->pspNext;
        scan_pagecache_free(psp);
        psp = pspNext;
    }
}
