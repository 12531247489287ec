// Per-thread lists of open table scans, index scans and index builds, so
// that after a failure all of them can be ended in one call
// (RHCloseAllHandles).  The lists live in the per-thread block
// (pPlstHeapScanHandles, pPlstIndexScanHandles, pPlstIndexCreateHandles),
// are made on first use from the thread's private heap and take no lock.
// New handles go to the head, so the most recently registered is ended first.
//
// The handles belong to the access layer above, which registers at start-up
// the function that ends a handle of each list (RHSetEndFunction, called by
// HOTInstallScanEnd and HSIInstallScanEnds); this layer never names them.
#pragma once

#include "os/types.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/support/list.h"

// A saved set of the three lists.
typedef struct RHHandleResData {
    Dllist *pHeapScanHandles;
    Dllist *pIndexScanHandles;
    Dllist *pIndexCreateHandles;
} RHHandleResData, *RHHandleRes;

// The three lists.
typedef enum tagRHListKind {
    RH_LIST_HEAP_SCAN = 0,    // table scans
    RH_LIST_INDEX_SCAN = 1,   // index scans
    RH_LIST_INDEX_CREATE = 2, // index builds
    RH_LISTS = 3
} RHListKind_t;

// Ends one handle of a list; its result is not looked at.
typedef Bool_t (*RHEndFN_t)(Handle_t handle);
// Registers the end function of one list (NULL: none); at start-up, while
// no list holds a handle. FALSE for an unknown list.
Bool_t RHSetEndFunction(RHListKind_t eKind, RHEndFN_t fnEnd);

void RHAddHeapScanHandle(Handle_t hshHandle);
void RHAddIndexScanHandle(Handle_t pisdHandle);
void RHAddIndexCreateHandle(Handle_t picHandle);
void RHRemoveHeapScanHandle(Handle_t hshHandle);
void RHRemoveIndexScanHandle(Handle_t pisdHandle);
void RHRemoveIndexCreateHandle(Handle_t picHandle);
// Ends every table scan, then every index scan, then every index build, and
// frees the lists; the end calls' results are not looked at. A list that
// holds handles has an end function registered (KV_ASSERT).
void RHCloseAllHandles(void);

RHHandleRes RHHandlePrePushXRes(MemoryContext context);
void RHHandlePushXRes(RHHandleRes hRes);
void RHHandlePopXRes(RHHandleRes hRes);
