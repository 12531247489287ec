// Services the transaction manager takes from the undo segments, the lock
// manager and the buffer pool's flush-all, reached through one table that
// their owners register at start-up (TMSetServices) and tests fill with
// stand-ins.
//
// An empty entry has a defined meaning, given with each one below, so the
// manager runs (read-only and redo-only work, commit of redo) before the
// undo segments are there.
#pragma once

#include "os/types.h"
#include "src/os/os_event.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

// A transaction's lock list (the lock manager's record); the transaction
// manager only keeps the pointer and hands it back.
typedef struct tagLockList *LockListP_t;

// A thread waiting for a transaction to end, queued on the transaction's
// lock list for the time of the wait (lives on the waiter's stack).
typedef struct tagLockListWaiter {
    struct tagLockListWaiter *pNext;
    SemaP_t pSema;
    Thread_t dwThreadId;
} LockListWaiter_t, *LockListWaiterP_t;

typedef struct tagTMServices {
    // ---- undo segments
    // Binds a new undo transaction; all ones on failure. Empty: no undo
    // transaction can be started (all ones).
    PhyXid_t (*pfnUSStartTransaction)(AcXid_t aXid, Id32_t dwUsn);
    // Ends the undo transaction with its commit number. Empty: TRUE.
    Bool_t (*pfnUSEndTransaction)(AcXid_t aXid, PhyXid_t pXid, Scn_t lwScn);
    // Writes one undo record; its address, 0 on failure. Empty: 0.
    RowIdPart_t (*pfnUSWriteUndoLog)(AcXid_t aXid, PhyXid_t pXid, Size32_t dwLogSize,
                                     const Uint8_t *sContent);
    // State of a transaction from its undo segment's table (0 ended, 1
    // active, 4 ended long ago). Empty: 4 with the number 0.
    Mode8_t (*pfnUSGetTxnState)(PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t plwScn);
    // The transaction's newest undo address. Empty: 0.
    RowIdPart_t (*pfnUSGetCurrentUla)(PhyXid_t pXid);
    // Orders two undo addresses (0 equal). Empty: raw comparison of the
    // 64-bit values, 0 lowest.
    Int_t (*pfnUSCompareUla)(RowIdPart_t riUla1, RowIdPart_t riUla2);
    // Rollback walk: a handle, then the records newest first (NULL at the
    // end), the address of the record last given, and the end.
    Handle_t (*pfnUSBeginRollback)(AcXid_t aXid, PhyXid_t pXid);
    const Uint8_t *(*pfnUSRollbackNext)(Handle_t hRollback, Size16_t *pwSize);
    RowIdPart_t (*pfnUSGetRollbackUla)(Handle_t hRollback);
    void (*pfnUSEndRollback)(Handle_t hRollback);
    // Lifecycle of the undo-segment manager under TMOpen and TMClose, and
    // the change number it has kept. Empty: TRUE, and 0.
    Bool_t (*pfnUSStartup)(void);
    Bool_t (*pfnUSMount)(void);
    Bool_t (*pfnUSOpen)(void);
    Bool_t (*pfnUSClose)(void);
    Bool_t (*pfnUSDismount)(void);
    Bool_t (*pfnUSShutdown)(void);
    Scn_t (*pfnUSGetSysScn)(void);

    // ---- instance recovery
    // Replays the log for an open with recovery. Empty: such an open fails.
    Bool_t (*pfnRecoveryRedo)(void);

    // ---- lock manager
    // Start-up and shut-down under TMStartup and TMShutdown, per-thread
    // attach and detach under TMAttach and TMDetach. Empty: nothing.
    Bool_t (*pfnLockStartup)(void);
    void (*pfnLockShutdown)(void);
    Bool_t (*pfnLockAttach)(void);
    void (*pfnLockDetach)(void);
    // A new lock list for a starting transaction; NULL without memory.
    LockListP_t (*pfnInitLockList)(AcXid_t aXid);
    // Releases every lock of the list, wakes its row waiters and frees it.
    Bool_t (*pfnReleaseLockList)(LockListP_t pLockList);
    // Queues the calling thread (pWaiter filled with its semaphore and id)
    // on the list's row-waiter queue after entering the wait in the
    // platform's wait-for chain; FALSE for a wait that would close a cycle.
    Bool_t (*pfnRowLockWaiting)(LockListP_t pLockList, LockListWaiterP_t pWaiter);
    // Takes a waiter off the list's row-waiter queue (nothing when absent).
    void (*pfnRemoveRowWaiter)(LockListP_t pLockList, LockListWaiterP_t pWaiter);
    // Waits on the semaphore until signalled; FALSE when the wait is given
    // up (code 0x2BF00007).
    Bool_t (*pfnLockWaitSema)(SemaP_t pSema, Thread_t dwWaitingFor, Count64_t lwSignalCnt);

    // ---- buffer pool
    // Writes every dirty page (a checkpoint). Empty: BUFFlushAll.
    Bool_t (*pfnFlushAll)(void);

    // ---- page formats
    // Stamps the commit number into the transaction's slot of a heap data
    // page (type 19) or a leaf index page (type 21) latched exclusive, at
    // commit. Empty: the pages are left to the lazy clean-out.
    Bool_t (*pfnPageFastCleanout)(AcXid_t aXid, PhyXid_t pXid, Scn_t commitScn, PageP_t ppPage);

    // ---- recovery
    // Readies, before recovery undoes unfinished transactions, what their
    // undo needs from the layers above (the catalog's index descriptions).
    // Its failure is not recovery's: an undo that needs what is missing
    // fails with its own error. Empty: nothing.
    Bool_t (*pfnBeforeRecoveryUndo)(void);
} TMServices_t;

// Replaces the table. A table without a lock-list maker (NULL included)
// takes the lock manager's entries (lm_fill_tm_services), as does the table
// before any call. Only while no transaction runs.
void TMSetServices(const TMServices_t *pServices);
const TMServices_t *TMGetServices(void);
