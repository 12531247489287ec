// The free-space search cache: one node per segment in a 1024-bucket hash,
// lists of candidate pages per level refilled from the free-space tree by
// one loader at a time, and per thread the page it used last in each
// segment (sm_threadvar.h, aSEGLocalCachedArray).
#pragma once

#include "src/os/os_mutex.h"
#include "src/storage/segment/seg_internal.h"

#define SEG_CACHE_BUCKETS 1024
#define SEG_CACHE_UNIQUE_BUCKETS 31
#define SEG_CACHE_MAX_ITEMS 1000
#define SEG_CACHE_LIST_LEVELS 7 // levels 0-6 have lists

struct tagSegSearchCache;

// A candidate page: its id, its PFS row id (PFS page and item) and its
// level as last seen. While in a node's list it links to the next item;
// while handed out it names its node.
typedef struct tagPfsCacheItem {
    PageId_t pipPageId;
    Uint64_t RipId;
    Uint8_t byPfs;
    union {
        struct tagPfsCacheItem *pNext;
        struct tagSegSearchCache *pOwner;
    };
} PfsCacheItem_t, *PfsCacheItemP_t;

typedef struct tagPfsUniqueItem {
    PageId_t pipPageId;
    struct tagPfsUniqueItem *pNext;
} PfsUniqueItem_t, *PfsUniqueItemP_t;

typedef struct tagSegSearchCache {
    SpinLock_t spinLock;  // SPIN_SEG_SEARCH_CACHE_NODE
    Uint64_t sequence;    // stepped each time the node is dropped
    SegId_t segId;        // all ones: dropped, free for reuse
    Int32_t dwLeaveCount; // items handed out and not returned
    PfsTreeSearchHandleP_t hPfsTreeSearch;
    Thread_t dwSearchThreadId; // the loader; 0 none
    SegInfo_t SegInfo;
    PfsUniqueItemP_t pSegItemUniqueHash[SEG_CACHE_UNIQUE_BUCKETS];
    Uint32_t pdwItemCount[PFS_LEVELS];
    PfsCacheItemP_t pPfsItemHeader[PFS_LEVELS];
    struct tagSegSearchCache *pNext;
} SegSearchCache_t, *SegSearchCacheP_t;

typedef struct tagSegSearchHandle {
    SegId_t segId;
    AcXid_t aXid;
    Scn_t snapScn;
    Uint16_t wNeedSize;
    Uint32_t dwDegradeCount;
    Uint8_t bySearchPfs;
    Uint8_t bySegType;
    Uint32_t dwSearchCount;
    SegSearchCacheP_t pCacheNode;
    PfsCacheItemP_t pKept; // an item whose page did not qualify, given back at the next fetch
    Bool_t bLocalTried;    // the thread's own item was tried in this search
} SegSearchHandle_t;

Bool_t seg_search_cache_Open(void);
// Gives every item the thread holds back to its node (thread detach).
void seg_local_release_all(void);
Bool_t seg_search_cache_Close(void);
// How many pages a load asks for, and at which level.
Count_t seg_cache_estimate_load_num(SegSearchCacheP_t pCacheNode, Uint8_t *pbyLevel, Bool_t bOnDemand);
// The items a node holds at each level (under its lock).
Uint32_t seg_cache_item_count(SegSearchCacheP_t pCacheNode, Uint8_t byLevel);
