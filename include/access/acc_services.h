// Services the access layer takes from the transaction manager, the undo
// segments, the buffer pool and the segments.
//
// Those modules register their functions here at start-up; tests register
// stand-ins. A service left unregistered answers as a failure (NULL, FALSE,
// or "no transaction"), so a page function never calls through a null
// pointer. The redo and undo writers themselves are the log-record codec's
// (src/storage/logrec/lr.h).
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

// Transaction states answered by the transaction manager.
#define TXN_STATE_COMMITTED 0
#define TXN_STATE_ACTIVE 1
#define TXN_STATE_UPPERBOUND 4

// Latch modes of the buffer pool.
#define BUF_LATCH_SHARED 1
#define BUF_LATCH_EXCLUSIVE (-1)

typedef struct tagAccServices {
    // Transactions and undo.
    SnapshotDescP_t (*pfnGetSnapshotDesc)(AcXid_t aXid);
    Mode_t (*pfnGetIsoLevel)(AcXid_t aXid);
    Mode8_t (*pfnGetTxnState)(AcXid_t aXid, PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t pScn);
    Scn_t (*pfnGetSysScn)(void);
    Bool_t (*pfnReadUndoLog)(PhyXid_t pXid, RowIdPart_t ripUla, Size32_t *pdwSize, Caddr_t sBuffer);
    Int_t (*pfnCompareUla)(RowIdPart_t a, RowIdPart_t b);
    // Applies one undo record to a page copy (consistent read) or, with a
    // NULL page, rolls it back on the current page.
    Bool_t (*pfnUndo)(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage, Size32_t dwSize,
                      Caddr_t sRecord);

    // Buffer pool.
    Bool_t (*pfnPreUpdate)(AcXid_t aXid, PageP_t ppPage);
    Bool_t (*pfnMarkDirtyNoLog)(PageP_t ppPage);
    PageIdPart_t (*pfnPageId)(PageP_t ppPage);
    PageP_t (*pfnLatch)(Id16_t wFileId, Id32_t dwPageId, Int_t nMode, ScnP_t pCRScn);
    void (*pfnUnlatch)(PageP_t ppPage);
    Bool_t (*pfnTryUpgrade)(PageP_t ppPage);
    PageP_t (*pfnUpgradeLatch)(PageP_t ppPage);
    void (*pfnDegradeLatch)(PageP_t ppPage);
    Bool_t (*pfnIsCurrent)(PageP_t ppPage);
    Scn_t (*pfnGetCRScn)(PageP_t ppPage);
    void (*pfnSetCRScn)(PageP_t ppPage, Scn_t scn);
    void (*pfnSetReadError)(PageP_t ppPage);

    // Segments.
    Bool_t (*pfnUpdatePageInfo)(AcXid_t aXid, PageP_t ppPage, Mode_t nMode);
} AccServices_t;

// Replaces the registered services (NULL clears them all).
void AccSetServices(const AccServices_t *pServices);
const AccServices_t *AccGetServices(void);

// Calls that answer as a failure when the service is missing.
SnapshotDescP_t acc_snapshot_desc(AcXid_t aXid);
Mode_t acc_iso_level(AcXid_t aXid);
Mode8_t acc_txn_state(AcXid_t aXid, PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t pScn);
Scn_t acc_sys_scn(void);
Int_t acc_compare_ula(RowIdPart_t a, RowIdPart_t b);
Bool_t acc_pre_update(AcXid_t aXid, PageP_t ppPage);
Bool_t acc_update_page_info(AcXid_t aXid, PageP_t ppPage, Mode_t nMode);
Bool_t acc_mark_dirty_nolog(PageP_t ppPage);
PageIdPart_t acc_page_id(PageP_t ppPage);

// Whether a change whose caller asked for no logging goes unlogged; nothing
// in the program sets it.
extern Bool_t g_bNormalNologging;

// Change numbers order by wrap, then base; the reserved word does not count.
inline Uint64_t scn_key(Scn_t s)
{
    return ((Uint64_t)s.wScnWrap << 32) | s.dwScnBase;
}
inline bool scn_above(Scn_t a, Scn_t b)
{
    return scn_key(a) > scn_key(b);
}
inline Scn_t scn_make(Uint32_t dwBase, Uint16_t wWrap)
{
    Scn_t s;
    s.QuadPart = 0;
    s.dwScnBase = dwBase;
    s.wScnWrap = wWrap;
    return s;
}

// The change number just below s: the base steps down, borrowing from the
// wrap when it is 0.
inline Scn_t scn_minus_one(Scn_t s)
{
    if (s.dwScnBase == 0) {
        s.dwScnBase = 0xFFFFFFFFu;
        s.wScnWrap = (Uint16_t)(s.wScnWrap - 1);
    } else {
        s.dwScnBase--;
    }
    return s;
}

inline AcXid_t acxid_none()
{
    AcXid_t a;
    a.dwQuadPart = INVALID_ACXID;
    return a;
}
inline AcXid_t acxid_of(Uint32_t dw)
{
    AcXid_t a;
    a.dwQuadPart = dw;
    return a;
}
