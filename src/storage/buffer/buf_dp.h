// Direct-path write buffers: the records shared by the direct-path files of
// the buffer pool and its tests (not part of the pool's interface).
//
// A loading thread owns one tagDPWriteBuffer; each BUFDPWriteBegin adds a
// handle of DB_CFG_BUF_DP_PAGES private frames (slots) outside the page
// hash, and an image area (twice as many pages by default). A slot is latched (its frame's
// spin mutex) by the loader from BUFDPWriteAlloc until the thread's flush
// thread ("buf_dp_flush_thread") has copied the filled page into the image
// area; the page then waits there, on the pending list under a descriptor
// of its image page, for the loading transaction's redo to be durable and
// for its gathered asynchronous write, whose completion frees the image.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "src/storage/buffer/buf_internal.h"
#include "src/storage/log/log.h"

#define BUF_DP_CACHE_ENTRIES 1024 // block-written entries a handle batches
#define BUF_DP_TRY_SLOTS 16       // slots tried without waiting per allocation

// Block-written entries of pages a handle wrote, batched until the files are
// synchronised (under spinMetux).
typedef struct tagDPDirtyCache {
    BWRLog_t pBWRs[BUF_DP_CACHE_ENTRIES];
    Bool_t bFileId[BUF_DP_CACHE_ENTRIES]; // file written since the last batch
    Count32_t dwCachePages;
    Mutex_t spinMetux;
} DPDirtyCache_t, *DPDirtyCacheP_t;

struct tagDPWriteBuffer;

typedef struct tagDPWriteHandle_t {
    AcXid_t aXid;
    Count32_t dwPageNums;
    Count32_t dwImageNums;    // image pages (sImages, pImageDesc, abyImageBusy)
    Count32_t dwPagesToFlush; // filled, not yet taken by the flush thread (spinMutex)
    Mutex_t spinMutex;        // SPIN_DIRECT_PATH_FLUSH
    Uint32_t dwFlushIndex;    // flush thread only
    Uint32_t dwNextIndex;     // loader only
    Caddr_t sBuffer;          // dwPageNums x 8192 bytes
    Caddr_t sImages;          // dwImageNums x 8192 bytes: pages copied out of their slots, until written
    Handle_t hChunkHandle;
    BUFFrameP_t pBufDPFrame;
    BUFPageP_t pBufDPPage;
    // Image page i: its descriptor (on the pending list while the image
    // waits for its write) and whether it is in use. The flush thread takes
    // runs of free image pages, a completion gives its run back (under the
    // buffer's mtxSlots, with a slot event).
    BUFPageP_t pImageDesc;
    Uint8_t *abyImageBusy;
    Count32_t dwImagesBusy;          // mtxSlots
    Uint32_t dwImageNext;            // where the flush thread looks first (flush thread only)
    std::atomic<Uint8_t> bWriteFail; // a write of the handle failed, or its redo could not be made durable
    std::atomic<Uint32_t> dwCurPage; // slot the loader fills, all ones for none
    DPDirtyCacheP_t pDirtyCache;
    struct tagDPWriteHandle_t *pre;
    struct tagDPWriteHandle_t *next;
    struct tagDPWriteBuffer *pOwner;
} DPWriteHandle_t, *DPWriteHandleP_t;

typedef struct tagDPWriteBuffer {
    Count32_t dwCount;               // open handles (spinMutex)
    DPWriteHandleP_t pFlush;         // the handle the flush thread is asked to work on
    DPWriteHandleP_t pFlushing;      // the handle it works on now (spinMutex)
    std::atomic<Thread_t> wThreadId; // the flush thread, 0 when none
    std::atomic<Uint8_t> bSwitch;    // pFlush changed during a flush: stop early
    std::atomic<Uint8_t> bFlush;     // 1 while the flush thread flushes
    std::atomic<Uint8_t> bFlushEnd;  // the last handle ended: the flush thread exits
    DPWriteHandleP_t bHanleList;     // open handles (spinMutex)
    Mutex_t spinMutex;               // SPIN_DIRECT_PATH_BUFFER
    BUFPageP_t pbpFirstDirtyPage;    // pending pages, ascending lsnDPList (spinMutex)
    BUFPageP_t pbpLastDirtyPage;
    // Written pages whose file is not yet synchronised (spinMutex): the
    // lowest lsnDPList among them (all ones for none) and their files; and
    // the floor of those a sync now in progress covers. A failed sync keeps
    // its floor until the buffer is unregistered.
    Lsn_t lsnUnsynced;
    Lsn_t lsnSyncing;
    std::vector<Id16_t> aUnsyncedFiles;
    std::vector<Id16_t> aSyncingFiles; // mtxSync
    Bool_t bSyncFailed;
    std::mutex mtxSync;                    // one sync of the written pages at a time (held across the sync)
    std::atomic<Count64_t> lwLastSyncUs;   // when the last sync of the written pages ended
    struct tagDPWriteBuffer *pdpBufferPre; // BUF_m_pDPBuffers, under BUF_m_dpSpinLock
    struct tagDPWriteBuffer *pdpBufferNext;
    Bool_t bRegistered;
    // Wake-ups of the flush thread: a resume is remembered until it sleeps.
    std::mutex mtxWake;
    std::condition_variable cvWake;
    bool bWake;
    // Slot events, for a loader that waits for a slot: a completion releases
    // its slots' latches under mtxSlots and then counts one event; the flush
    // thread counts one when it has taken slots. A waiter tries a latch under
    // mtxSlots, so no release falls between its try and its wait.
    std::mutex mtxSlots;
    std::condition_variable cvSlots;
    std::atomic<Count64_t> lwSlotEvents;
    // Set while the flush thread waits for the loader to leave the slot it
    // fills (dwCurPage): the loader then counts a slot event when it does.
    std::atomic<Uint8_t> bCurWait;
    // The image area of the thread's last ended handle (spinMutex), kept for
    // its next handle of the same size: a fresh area costs a page fault per
    // 4 KiB on its first use, in the flush thread, during the load. Freed
    // when the flush thread ends, about 5 s after the last handle.
    Caddr_t sSpareImages;
    Count32_t dwSpareImageNums;
} DPWriteBuffer_t, *DPWriteBufferP_t;

// A group write handed to the asynchronous I/O (its callback handle).
typedef struct tagBufDpIORequest {
    Id16_t wFileId;
    Id32_t dwStartPage;
    Count32_t dwPageNum;
    Uint64_t lwStartTime;
    Caddr_t *psBuffer;
    Caddr_t sImages;       // the pages as written (buf_page_disk_image), in the handle's image area
    Uint32_t dwFirstImage; // the image page of the first page
    BUFPageP_t *apDescs;   // the image pages' descriptors, on the pending list until the completion
    DPDirtyCacheP_t pDirtyCache;
    DPWriteBufferP_t pWriteBuffer;
    DPWriteHandleP_t pHandle; // its images go back to it (the handle ends only once all are back)
} BufDpIORequest, *BufDpIORequestP_t;

// Registered buffers (those with open handles) and their lock.
extern DPWriteBufferP_t BUF_m_pDPBuffers;
extern Mutex_t BUF_m_dpSpinLock;
void buf_dp_open(void);

// The current frame of (file, page) in the shared pool latched exclusive
// (a read error on it cleared), or NULL when the page is not buffered.
BUFFrameP_t buf_dp_get_page_by_id(Id16_t wFileId, Id32_t dwPageId);
Bool_t buf_dp_add_to_dirty_cache(DPDirtyCacheP_t pCache, Id16_t wFileId, Id32_t dwPageId, Uint64_t lwSeq,
                                 Lsn_t lsn, Bool_t bFlush);
// The calling thread's buffer, NULL before its first BUFDPWriteBegin.
DPWriteBufferP_t buf_dp_my_buffer(void);
