// The storage engine's per-thread state: the scan page cache and temporary
// buffer settings, and the per-thread state of the managers attached by
// SMAttach (buffers, log, segments, transactions, undo segments).
//
// The block hangs off the platform's per-thread block (include/os/threadvar.h,
// slot OS_TV_ENGINE): it is made, reset by InitThreadVars, switched by
// ThreadVarsSwitchTo and freed together with it. SMVars() is the calling
// thread's block, NULL while the thread has no platform block.
//
// Defaults: CfgDbBufmentCacheSize 524288, CfgDbBufmentCompLevel 5,
// bTmEnableFlushlogAtCommit 1, everything else 0 or NULL.
#pragma once

#include "os/types.h"

struct tagScanPageCache;
struct tagDPWriteBuffer;
struct tagList;

// One entry of a thread's local segment cache: a segment (its packed 64-bit
// page id: file id in bits 32-47, page number in bits 0-31), the shared cache
// node, the free-space item the thread holds for it and the node's sequence
// when it was recorded.
typedef struct tagThreadPfsCacheItemHeader {
    Uint64_t segId;
    void *pCacheNode;
    void *pFirstPfsItem;
    Uint64_t sequence;
} ThreadPfsCacheItemHeader_t;

#define TV_SEG_LOCAL_CACHE 32
#define TV_TPCC_NAME_LEN 30

typedef struct tagSMThreadVar {
    // --- Storage scan cache and temporary-buffer settings
    struct tagScanPageCache *pScanPageCache;
    Count_t CfgDbBufmentCacheSize;
    Bool_t bCfgDbBufmentUseSize;
    Bool_t bCfgDbBufmentAsyncWrite;
    Bool_t bCfgDbBufmentAsycnRead;
    Int_t CfgDbBufmentCompLevel;
    Bool_t bCfgDbBufmentLzopCompress;
    void *pCatCacheRes;

    // --- The managers' per-thread state
    struct tagDPWriteBuffer *phDPWriteBuffer;
    Bool_t bHasAttached; // the thread has done BUFAttach
    Uint8_t *plistId;    // one byte per buffer writer
    Count32_t dwBufActionMax;
    void *pBufActionList;
    Count32_t dwBufActionCNT;
    char szTpccTranName[TV_TPCC_NAME_LEN];
    Off32_t dwCopyLockOffset;
    void *pLogTraceLogBuf;
    ThreadPfsCacheItemHeader_t aSEGLocalCachedArray[TV_SEG_LOCAL_CACHE];
    Uint16_t wSEGLocalCacheAvailLength;
    Uint64_t SEGLocalStat[8];
    void *pLockFreePool;
    Bool_t bTmBarchive;
    void *pTmPrivateLogBuf;
    Bool_t bTmEnableFlushlogAtCommit;
    Lsn_t lwLsnLastEndTransOfCurSession;
    struct tagList *pThdUsegStateInfo_List;
    Count32_t bThdBucketIndex;
    const char *strCurrentSql;
    Bool_t bSlaveRedoThread;
} SMThreadVar_t, *SMThreadVarP_t;

// The calling thread's block, or NULL.
SMThreadVarP_t SMVars(void);
