// Consistent-read page latch: a versioned page (leaf index, heap data,
// large-object index) latched shared in the version the reader's snapshot
// may see, the current page when it already shows it, else a private copy
// rolled back through the undo records.
//
// The request (BufCRDesc_t) names the snapshot and the page kind's match
// test and rollback; the buffer pool's latches, copies and their change
// numbers come through the access layer's services (acc_services.h). The
// latch keeps no state and records no error of its own.
#pragma once

#include "access/plblock.h"

typedef Bool_t (*PageConsMatchFn_t)(PageP_t ppPage, Handle_t hCallback, SnapshotDescP_t pssDesc);
typedef Bool_t (*PageRCRollbackFn_t)(AcXid_t aXidScan, PageP_t ppPage, SnapshotDescP_t pssDesc,
                                     CRStatP_t pcrStat);

typedef struct tagBufCR {
    SnapshotDescP_t pssDesc;
    PageConsMatchFn_t pcMatch;
    PageRCRollbackFn_t pcRollback;
    Handle_t hCallback;
    AcXid_t aXidScan;
} BufCRDesc_t, *BufCRDescP_t;

// The page latched shared, consistent with the request's snapshot, or NULL.
// The caller releases it with the buffer pool's unlatch.
PageP_t BlockCRLatch(Id16_t wFileId, Id32_t dwPageId, BufCRDescP_t pCrDesc);
// The same, and NULL (no error recorded) when the page latched does not
// belong to segment segId.
PageP_t BlockCRLatchWithCheck(Id16_t wFileId, Id32_t dwPageId, BufCRDescP_t pCrDesc, Uint64_t segId);
