// The per-thread variable block of the engine.
//
// One record per engine thread, reached through the thread-local pointer
// gt_Vars (NULL before the block exists). It is allocated from the C heap
// when the thread starts (os_init.cpp for the main thread, os_thread.cpp for
// created threads), filled with zeros and the defaults of InitThreadVars,
// and freed when the thread ends. It carries the per-thread settings and
// state of every layer of the database engine; the members that nothing in
// this program reads are kept as storage of their group so that every layer
// finds its slot here and nowhere else.
//
// Who owns which members:
//   Platform group (tmBuf .. dwCurGroupId)  platform layer (src/os)
//   ElogHeap                                 tested by events and page
//                                            buffers; never set here
//   Storage-engine group                     the modules attached by SMAttach
//                                            (src/storage/sm_attach.h)
//   apLayerVars[OS_TV_UTILS]                 the utils layer's own block
//                                            (src/utils/util/ut_threadvar.h):
//                                            memory contexts, open-scan lists,
//                                            encodings, red-black sentinel
//
// A layer above the platform keeps its per-thread state in a block of its
// own, declared in its own header: it registers the block's size and
// defaults once (OSRegisterThreadVarLayer, from a static registrar in the
// file that owns the block, so before any thread-var block exists), and from
// then on every thread-var block carries one, zero-filled and given the
// layer's defaults by InitThreadVars, switched with it by ThreadVarsSwitchTo
// and freed with it.
// The engine's last error, the agent-side last error, the current try frame
// and the lock-file path are thread-local variables of their own, not
// members here; the wait statistics live in the thread descriptor.
#pragma once

#include "os/types.h"
#include "src/os/os_heap_chunk.h"
#include "src/os/os_mutex.h"
#include "src/os/os_timeconv.h"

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
#define TV_HIST_START 8192
#define TV_HIST_ENTRIES 4096
#define TV_RE_ARRAY 32
#define TV_ERROR_DATA 5
#define TV_XRES_FILE_LEN 64
#define TV_TPCC_NAME_LEN 30
#define TV_PQ_SEND_COMPRESS 16384
#define TV_PQ_RECV 8192
#define TV_PQ_NEW_NET_SEND 8195

// The layers above the platform that keep a per-thread block.
typedef enum tagOSThreadVarLayerId {
    OS_TV_UTILS = 0, // src/utils/util/ut_threadvar.h
    OS_TV_LAYERS = 1
} OSThreadVarLayerId_t;

// A layer's block: its size and the function that sets its defaults in a
// zero-filled block.
typedef struct tagOSThreadVarLayer {
    Size_t dwSize;
    void (*fnDefaults)(void *pBlock);
} OSThreadVarLayer_t;

typedef struct tagThreadVar {
    // --- Storage scan cache and temporary-buffer settings
    struct tagScanPageCache *pScanPageCache; // first member: the scan page cache
    Count_t CfgDbBufmentCacheSize;
    Bool_t bCfgDbBufmentUseSize;
    Bool_t bCfgDbBufmentAsyncWrite;
    Bool_t bCfgDbBufmentAsycnRead;
    Int_t CfgDbBufmentCompLevel;
    Bool_t bCfgDbBufmentLzopCompress;
    void *pCatCacheRes;

    // --- Query-layer session state
    Oid dwNewObjId;
    Oid dwNamespaceId;
    Oid dwTempNamespaceId;
    Oid dwDefaultNamespaceId;
    Bool_t bNamespaceSearchPathValid;
    Bool_t bSendFloatingNumByStr;
    Bool_t bEnableExpandAexprIn;
    Bool_t isStmtRollback;
    Uint32_t dwCurrentTransId;
    Int_t nDefaultXactIsoLevel;
    Int_t MinInElement;
    Uint64_t lwSPILastoid;
    Int_t ExtraRealDigits;
    Uint16_t wCurSessionID;
    const char *strNlsSortType;
    const char *strDateFormat;
    Uint8_t aQuerySessionState[512];

    // --- Date and number format caches, compression history
    Uint8_t aDateCache[1024];
    Uint8_t aDCHCache[1024];
    Uint8_t aNUMCache[1024];
    Int32_t aHistStart[TV_HIST_START];
    Int32_t aHistEntries[TV_HIST_ENTRIES];
    Bool_t bEnableEmptyStringAsZero;

    // --- Time, text, regular-expression and XML state
    Time_t lwNow;
    const char *strTimestampFormat;
    const char *strTimestamptzFormat;
    void *aReArray[TV_RE_ARRAY];
    Bool_t bEnableCharacterLength;
    Int_t XMLBinary;
    Int_t XMLOption;
    Bool_t bFirstTimeForXml;

    // --- Files, conversions, materialised views, partitions, pipes, objects
    void *pFileList;
    Int_t dwLastErrNo;
    Int_t MaxMlogSize;
    Int_t PartitionTablespaceNum;

    // --- Error state of the query layers
    Uint32_t dwLastErrCode;
    char *szLastErrMsg;
    Bool_t bInError;
    void *pErrStack;
    void *aErrorData[TV_ERROR_DATA];
    Int_t errorDataStackDepth;
    Handle_t ElogHeap; // never set in this program: failures are printed

    // --- Executor state, handle lists, sorting
    Int_t nDcCfgKsCacheTupleCount;
    Int_t lwHashMaxMemSize;
    Int_t partHandleMax;
    Int_t dwScConstArraySize;
    void *pExecHandleLists[8];
    Bool_t bCfgDbEnableOzsort;
    Int_t CfgDbOzsortManykeyn;
    Int_t nCfgDbMergeFanin;
    Int_t CfgDbOzsortKeyMaxlen;
    Bool_t bCfgDbEnableQsortMerge;
    Uint32_t iCurrentXID;

    // --- Programming interface, triggers, network buffers, large objects
    Int_t nSPIMaxNestLevel;
    Int_t SPIConnected;
    Int_t SPICurid;
    Int_t nEOFType;
    Uint8_t aPqSendCompressBuffer[TV_PQ_SEND_COMPRESS];
    Uint8_t aPqRecvBuffer[TV_PQ_RECV];
    Uint32_t nMyseed;
    Int_t LobTransferSize;

    // --- Optimizer switches and limits
    Bool_t bEnableExpandor;
    Bool_t bEnablePartitionExclude;
    Bool_t bEnableSeqscan;
    Bool_t bEnableIndexscan;
    Bool_t bEnableFastindexscan;
    Bool_t bEnableMutihash;
    Bool_t bEnableFunchash;
    Bool_t bEnableFuncmerge;
    Bool_t bEnableHashedSubplan;
    Bool_t bEnableTidscan;
    Bool_t bEnableSort;
    Bool_t bEnableNestloop;
    Bool_t bEnableMergejoin;
    Bool_t bEnableHashjoin;
    Bool_t bEnableBitmapindex;
    Bool_t bEnableGeqo;
    Bool_t bEnableMaterial;
    Bool_t bEnableMergeappend;
    Bool_t bEnableDistinctSort;
    Bool_t bEnableLimitnSort;
    Bool_t bEnableRowcountMaterial;
    Bool_t bEnableExpressionIndex;
    Bool_t bEnableSubplanResultHash;
    Bool_t bEnableResultCache;
    Bool_t bEnableCharsetLike;
    Bool_t bEnableReuse;
    Bool_t bEnableBrokenJoin;
    Bool_t bEnableMultiForceParallel;
    Bool_t bEnablePullupSubplans;
    Bool_t bEnableRemoveAgg;
    Bool_t bEnableHashUnique;
    Bool_t bEnableMviewRewrite;
    Bool_t bEnableSemanticRewrite;
    Bool_t bQueryRewriteIntegrity;
    Bool_t bEnableRuletrans;
    Bool_t bEnablePullupsubWithGroup;
    Bool_t bEnablePullupSubWithAgg;
    Bool_t bEnableEliminateSemi;
    Bool_t bEnablePathDebug;
    Bool_t bEnableOptoffline;
    Bool_t bEnableOptofflineRead;
    Bool_t bEnableOptofflineWrite;
    Bool_t bEnableOptofflineMaterialJoinnode;
    Bool_t bOptofflinePullupSubquery;
    Bool_t bOptofflineIs2PlanSame;
    Bool_t bEnableDeleteScanTarget;
    Bool_t abOtherOptimizerSwitches[24]; // switches that default to 0
    Int_t maxDnfNodes;
    Int_t MaxBufferedDocs;
    Int_t MergeFactor;
    Int_t IndexWriterThreadNum;
    Int_t resultCacheRowsLimit;
    Int_t maxSampleRelationNum;
    Int_t offlineOptMode;

    // --- Platform
    TmData tmBuf;
    Handle_t hPrivateHeap; // the thread's heap "OSLocalHeap"
    Int_t spinsPerDelay;
    Int_t rwlocksPerDelay;
    Int_t rwlocksUpgradePerDelay;
    Id_t nThreadPoolId;         // 0: not in the thread pool
    Thread_t dwCurThread;       // the thread's id in the thread table
    ChunkMap_t cmPrivateChunks; // the thread's private page allocator
    void *hLocalHeapList;
    RWLock_t rwlLocalHeapList;
    char szXResFile[TV_XRES_FILE_LEN];
    Uint32_t dwXResLine;
    Id_t dwCurGroupId; // memory-quota thread group, 0 = none

    // --- Procedural-language and debugger state
    void *pSessionHash;
    Bool_t bNeedThrowError;
    Int_t raiseNumRange;
    Int_t nSpcMaxSqlLength;
    Bool_t bEnableStatProfile;
    Int_t statProfileRows;

    // --- Storage-engine per-thread state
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

    // --- Session output, parallel execution, autonomous transactions
    Bool_t bEnableParallel;
    Int_t whereToSendOutput;
    Int_t whoConnect;
    Bool_t bNeedStartXIfNotAutoCommit;
    Bool_t bEnablePagemode;
    Int_t parallelDegree;
    Int_t ATStackMaxDepth;
    Int_t ATStackTop;

    // --- Statistics handles, trace, network send buffer
    Handle_t hThreadStatus;
    void *pLatchStat;
    Handle_t hTrace;
    Uint8_t aPqNewNetSendBuffer[TV_PQ_NEW_NET_SEND];
    Handle_t hNetPrintStat;
    Int_t dPacketColumnCnt;

    // --- The blocks of the layers above (NULL for a layer not registered)
    void *apLayerVars[OS_TV_LAYERS];
} tagThreadVar_t, ThreadVar_t, *ThreadVarP_t;

// Registers a layer's block (pLayer must live for the process). Only before
// the first thread-var block is made; FALSE for an unknown layer or one
// registered already with another description.
Bool_t OSRegisterThreadVarLayer(OSThreadVarLayerId_t eLayer, const OSThreadVarLayer_t *pLayer);

// The calling thread's block; NULL before it exists.
extern __thread ThreadVarP_t gt_Vars;

// Zero-fills the calling thread's block and sets the defaults, and does the
// same to each of its layer blocks.
void InitThreadVars(void);
// Makes pVars the calling thread's block and returns the one it replaces.
ThreadVarP_t ThreadVarsSwitchTo(ThreadVarP_t pVars);
// Applies InitThreadVars to pVars, leaving the caller's own block in place.
void InitThreadVarsForSession(ThreadVarP_t pVars);

// A new block from the C heap, zeroed and filled with the defaults (without
// touching gt_Vars), or NULL when memory is short; freed with
// os_free_thread_vars.
ThreadVarP_t os_new_thread_vars(void);
void os_free_thread_vars(ThreadVarP_t pVars);
