// Scan heap buffer: the bump allocator of one scan, load or row operation.
//
// Memory comes in chunks of 8 or 16 whole 8192-byte pages from the calling
// thread's private chunk map (OSAllocChunk), optionally through a per-thread
// cache of up to 32 free 8-page chunks. Nothing is freed on its own: the
// whole buffer goes at once with ur_shb_drop.
//
// Chunk (in memory only):
// | Offset | Field       | Meaning                                        |
// |--------|-------------|------------------------------------------------|
// | 0      | pspNext     | the previously current chunk, NULL for the first |
// | 8      | dwPageCount | 8 or 16                                        |
// | 16     | hCallback   | the chunk allocator's handle, for OSFreeChunk  |
// | 24     | room        | the first chunk starts with the handle         |
//
// Requests are rounded up to 8 bytes; a new chunk has 8 pages when what it
// must hold is below 65512 bytes, else 16; nothing above 131048 bytes is
// handed out (allocations and reservations alike answer NULL).
//
// A buffer belongs to the thread that made it: create, use and drop it on
// that thread.
#pragma once

#include <cstddef>

#include "os/types.h"

#define UR_SHB_PAGE_SIZE 8192
#define UR_SHB_SMALL_PAGES 8
#define UR_SHB_LARGE_PAGES 16
#define UR_SHB_CACHE_SLOTS 32

typedef struct tagURScanPage_t {
    struct tagURScanPage_t *pspNext;
    Count16_t dwPageCount;
    Handle_t hCallback;
} URScanPage_t, *URScanPageP_t;

static_assert(sizeof(URScanPage_t) == 24, "chunk header is 24 bytes");

#define UR_SHB_SMALL_ROOM (UR_SHB_SMALL_PAGES * UR_SHB_PAGE_SIZE - sizeof(URScanPage_t))
#define UR_SHB_LARGE_ROOM (UR_SHB_LARGE_PAGES * UR_SHB_PAGE_SIZE - sizeof(URScanPage_t))
static_assert(UR_SHB_SMALL_ROOM == 65512 && UR_SHB_LARGE_ROOM == 131048, "chunk rooms");

typedef struct tagURScanHandle_t {
    URScanPageP_t pspHead;
    Size_t dwRemain;
} URScanHandle_t, *URScanHandleP_t;

typedef struct tagScanPageCache {
    Size_t dwSize;
    URScanPageP_t apScanPage[UR_SHB_CACHE_SLOTS];
} ScanPageCache_t, *ScanPageCacheP_t;

URScanHandleP_t ur_shb_create(void);
Caddr_t ur_shb_alloc(URScanHandleP_t pshHandle, Size_t dwSize);
// Two-phase allocation: reserve the most that may be written (the start of
// at least dwMaxSize free bytes, nothing consumed), write, then commit what
// was written.
Caddr_t ur_shb_reserve(URScanHandleP_t pshHandle, Size_t dwMaxSize);
void ur_shb_commit(URScanHandleP_t pshHandle, Size_t dwSize);
void ur_shb_drop(URScanHandleP_t pshHandle);
Caddr_t ur_shb_alloc_internal(URScanHandleP_t pshHandle, Size_t dwAllocSize, Size_t dwReserveSize);

URScanPageP_t scan_pagecache_alloc(Size_t dwPageCount);
void scan_pagecache_free(URScanPageP_t pspPage);
void ScanPageCacheInit(void);
void ScanPageCacheFinal(void);
