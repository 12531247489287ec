// Per-thread lists of open table scans, index scans and index builds, so
// that after a failure all of them can be ended in one call
// (RHCloseAllHandles).  The lists live in the per-thread block
// (pPlstHeapScanHandles, pPlstIndexScanHandles, pPlstIndexCreateHandles),
// are made on first use from the thread's private heap and take no lock.
// New handles go to the head, so the most recently registered is ended first.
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

void RHAddHeapScanHandle(Handle_t hshHandle);
void RHAddIndexScanHandle(Handle_t pisdHandle);
void RHAddIndexCreateHandle(Handle_t picHandle);
void RHRemoveHeapScanHandle(Handle_t hshHandle);
void RHRemoveIndexScanHandle(Handle_t pisdHandle);
void RHRemoveIndexCreateHandle(Handle_t picHandle);
// Ends every table scan, then every index scan, then every index build, and
// frees the lists; the end calls' results are not looked at.
void RHCloseAllHandles(void);

RHHandleRes RHHandlePrePushXRes(MemoryContext context);
void RHHandlePushXRes(RHHandleRes hRes);
void RHHandlePopXRes(RHHandleRes hRes);
