// What the stream files share: the handle, the compression cache and the
// uncompressed operations the compressed ones are built on.
#pragma once

#include "src/access/bufment/bufment.h"
#include "src/os/os_event.h"

// A buffer of the compression cache.
typedef struct tagBufmemtCacheUnit {
    Caddr_t sBuffer;
    Size32_t dwSize;    // capacity
    Size32_t dwCurSize; // bytes held
    Size32_t dwCurPos;  // bytes consumed
} BufmemtCacheUnit_t;

// The worker record of asynchronous compression or decompression: one
// worker thread at a time works on it; the owner waits for cacheLZEvent
// (set while no worker runs) before it touches the record again.
typedef struct tagBufmentCacheLZ {
    BufmemtCacheUnit_t cache; // the worker's input
    Caddr_t LZcache;          // its output (released with free)
    Size_t dwLZSize;
    Mode_t dwResult;       // BM_LZ_NONE, BM_LZ_DONE, BM_LZ_FAILED
    Size64_t lwFrameStart; // the frame the input came from (reading)
    Size64_t lwFrameEnd;
    Bool_t bIsWrite;
    Event_t cacheLZEvent;
    Bool_t bLZOPCompress;
    Int_t dwCompLevel;
} BufmentCacheLZ_t, *BufmentCacheLZP_t;

#define BM_LZ_NONE 0
#define BM_LZ_DONE 1
#define BM_LZ_FAILED 2

// The compression cache, made at the first compressed write.
typedef struct tagBufmentCache {
    BufmemtCacheUnit_t OrigCache;      // bytes gathered for the next block
    BufmemtCacheUnit_t TmpCacheLZ;     // the decompressed block being read
    Size64_t lwFrameStart;             // stream position of that block's frame
    Size64_t lwFrameEnd;               // and of the byte after it
    BufmentCacheLZP_t pBufmentCacheLZ; // the worker record, at the first asynchronous use
    Size64_t dwTotalSize;              // uncompressed totals
    Count64_t dwItemCount;
    Size_t dwMaxItemSize;
} BufmentCache_t, *BufmentCacheP_t;

typedef struct tagBufmentHandle {
    Id16_t wTableSpaceId;
    SegIdPart_t sipSeg;
    Count_t dwNewExtentCnt;
    PageIdPart_t pipEndPage;
    PageIdPart_t pipCurPage;
    PageIdPartP_t pArrExtent;
    Uint64_t *plwExtentSeq; // each extent's sequence as taken, given back + 4096
    Count_t dwTotalExtentCnt, dwUsedExtentCnt;
    Size64_t dwTotalSize;
    Count64_t dwItemCount;
    Size_t dwMaxItemSize;
    Size64_t dwCurTotaloff;
    Count_t dwCurExtent;
    PageP_t pbpBufPage;
    Bool_t bIsDirty;
    Bool_t bIsEndPage;
    Off16_t wCurOff;
    BufmentCacheP_t pBufmentCache;
    Bool_t bUseLZCompress, bLZOPCompress, bAsyncWrite, bAsyncRead;
    Int_t dwCompLevel;
    Handle_t hHeap; // the creating thread's private heap
} BufmentHandle_t, *BufmentHandleP_t;

Bool_t bm_write_bufment(BufmentHandleP_t h, const void *sBuffer, Size_t dwSize, AcXid_t xid);
Bool_t bm_read_bufment(BufmentHandleP_t h, void *sBuffer, Size_t dwSize);
Bool_t bm_bufment_seek(BufmentHandleP_t h, Size64_t d, Bool_t bForward);
Bool_t bm_bufment_set(BufmentHandleP_t h, Size64_t off);
Bool_t bm_reset_bufment(BufmentHandleP_t h, Bool_t bHead);
// The current page let go (marked dirty first when it changed).
void bm_let_go(BufmentHandleP_t h);

// Compression cache (bufment_comp.cpp).
Bool_t bm_comp_write(BufmentHandleP_t h, const Uint8_t *s, Size_t n, AcXid_t xid);
Bool_t bm_comp_finish(BufmentHandleP_t h, AcXid_t xid);
Bool_t bm_comp_read(BufmentHandleP_t h, Uint8_t *s, Size_t n, bool bCopy);
Bool_t bm_comp_seek_back(BufmentHandleP_t h, Size64_t d);
void bm_comp_free(BufmentHandleP_t h);
