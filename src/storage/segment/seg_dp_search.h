// The shared search for wholly unused extents of direct-path loads.
#pragma once

#include <atomic>
#include <mutex>

#include "src/storage/segment/seg_internal.h"

#define SEG_DP_BUCKETS 1024

// One per segment while a direct-path load holds it: the load that
// extended last, the walk's root (the first PFS page that received extents
// after an extension), a private copy of the descriptor, the last extent
// handed out (PFS page id, item in bits 48-63; all ones none), the walk,
// whether this handle extended the segment and whether an extension was
// refused, the number of loads attached, and the bucket chain.
typedef struct tagPfsTreeDPSearchHandle {
    AcXid_t aXid;
    Scn_t snapScn;
    PageId_t pipRoot;
    SegInfoP_t pSegInfo;
    Uint64_t ripSearchPos;
    PtTraverserP_t hPfsTreeTraverse;
    Bool_t bExtend;
    Bool_t bCanotExtend;
    std::atomic<Uint32_t> dwRefCount;
    std::mutex mtxSearch; // held across latches and the extension: a blocking mutex
    struct tagPfsTreeDPSearchHandle *pNext;
    struct tagPfsTreeDPSearchHandle *pPre;
} PfsTreeDPSearchHandle_t, *PfsTreeDPSearchHandleP_t;

Bool_t pfs_tree_dp_init(void);
void pfs_tree_dp_destroy(void);
// The segment's shared handle, made on first use; NULL on failure.
PfsTreeDPSearchHandleP_t pfs_tree_dp_attach(SegInfoP_t pSegInfo);
void pfs_tree_dp_deattach(PfsTreeDPSearchHandleP_t hHandle);
// A wholly unused extent (PFS page id, item in bits 48-63), extending the
// segment when none is left; all ones when none can be had.
Uint64_t pfs_tree_dp_search_uinit_extent(PfsTreeDPSearchHandleP_t hSearch, AcXid_t aXid);
