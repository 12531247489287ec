// The transaction manager's lifecycle, per-thread attach, checkpoints and
// the restart point.
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn_internal.h"

Bool_t TM_g_bOpen;
Bool_t TM_g_bRedo;
Bool_t TM_g_bUndo;
Lsn_t TM_g_lsnDBRestart;
Lsn_t TM_g_lsnBufferFlush;
Lsn_t TM_g_LastCheckpoint;
Time_t TM_g_tmLastCheckPointTime;
volatile Uint32_t TM_g_dwActiveTransNums;
SpinLock_t TM_g_spinCheckPointMutex;
Bool_t TM_m_bRecoveryUndoIsFinished;
Lsn_t TM_g_relRedoEndLsn;
Count_t DB_CFG_TM_TIMEPOINT_INTERVAL = 10000;
Count_t DB_CFG_TM_CHECKPOINT_INTERVAL = 0;
Bool_t TM_g_bCheckpointFlag = 1;

// The buffer pool's write-ahead hook: the page's owner's redo into the log.
static Bool_t tm_buf_sync_redo(AcXid_t aXid, Count_t dwLogNum, Lsn_t *plsnFirst, Lsn_t *plsnLast)
{
    return TMSyncRedoLog(aXid, dwLogNum, plsnFirst, plsnLast);
}

static Bool_t tm_is_replaying_redo(void)
{
    return __atomic_load_n(&TM_g_bRedo, __ATOMIC_ACQUIRE);
}

// The log-record writers' services: a change vector into the private
// buffer, an undo record into the transaction's undo, the recovery flag.
static void tm_register_hooks(void)
{
    LRHooks_t hooks = *LRGetHooks();
    hooks.pfnWriteRedo = TMWriteRedoLog;
    hooks.pfnWriteUndo = TMWriteUndoLog;
    hooks.pfnInRecoveryUndo = TMIsInRecoveryUndo;
    LRSetHooks(&hooks);
    // The buffer pool's: the write-ahead move, the restart point, the
    // block-written entries and whether recovery replays.
    BUFHooks_t bh = {};
    bh.fnSyncRedoLog = tm_buf_sync_redo;
    bh.fnSetRestartLsn = TMSetRestartLSN;
    bh.fnWriteBWRLog = TMWriteBWRLog;
    bh.fnIsReplayingRedo = tm_is_replaying_redo;
    BUFSetTxnHooks(&bh);
}

static void tm_unregister_hooks(void)
{
    LRHooks_t hooks = *LRGetHooks();
    if (hooks.pfnWriteRedo == TMWriteRedoLog)
        hooks.pfnWriteRedo = nullptr;
    if (hooks.pfnWriteUndo == TMWriteUndoLog)
        hooks.pfnWriteUndo = nullptr;
    if (hooks.pfnInRecoveryUndo == TMIsInRecoveryUndo)
        hooks.pfnInRecoveryUndo = nullptr;
    LRSetHooks(&hooks);
    BUFSetTxnHooks(nullptr);
}

Bool_t TMStartup(void)
{
    TM_g_bOpen = FALSE;
    __atomic_store_n(&TM_g_bRedo, FALSE, __ATOMIC_RELEASE);
    __atomic_store_n(&TM_g_bUndo, FALSE, __ATOMIC_RELEASE);
    TM_g_relRedoEndLsn = 0;
    OSInitializeMutex(&TM_g_ActiveTxnSlotRWLock, RWLOCK_TM_ACTIVE_SLOT, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&TM_g_spinCheckPointMutex, SPIN_TM_CHECKPOINT, (Id32_t)-1, (Id32_t)-1);
    if (tm_services()->pfnLockStartup != nullptr)
        (void)tm_services()->pfnLockStartup();
    tm_register_hooks();
    return TRUE;
}

Bool_t TMMount(void)
{
    Lsn_t lsn = LOGGetRestartLsn();
    tm_store_u64(&TM_g_lsnDBRestart, lsn);
    TM_g_lsnBufferFlush = TM_g_LastCheckpoint = lsn;
    return TRUE;
}

Bool_t TMOpen(Bool_t bNeedRecovery, Bool_t bCreate, Bool_t)
{
    if (!tm_init_active_axid_slot() || !tm_init_active_axid_slot_freelist())
        return FALSE;
    if (bNeedRecovery) {
        const TMServices_t *pSvc = tm_services();
        // Replaying the log belongs to instance recovery, which registers it.
        if (pSvc->pfnRecoveryRedo == nullptr || !pSvc->pfnRecoveryRedo())
            return FALSE;
        if (!bCreate) {
            if ((pSvc->pfnUSStartup != nullptr && !pSvc->pfnUSStartup()) ||
                (pSvc->pfnUSMount != nullptr && !pSvc->pfnUSMount()) ||
                (pSvc->pfnUSOpen != nullptr && !pSvc->pfnUSOpen()))
                return FALSE;
            if (pSvc->pfnUSGetSysScn != nullptr)
                __atomic_store_n(&TM_g_sysSCN.QuadPart, pSvc->pfnUSGetSysScn().QuadPart, __ATOMIC_SEQ_CST);
        }
        TM_m_bRecoveryUndoIsFinished = FALSE;
    }
    // Full private buffers move on mover threads from here on; without
    // them (none asked for, or none could start) each transaction's thread
    // moves its own.
    if (DB_CFG_TM_REDO_MOVERS != 0)
        (void)tm_redo_movers_start();
    TM_g_bOpen = TRUE;
    return TRUE;
}

Bool_t TMClose(Mode_t, Bool_t bCreate)
{
    // Before anything else, so that no mover writes into a closing log;
    // buffers still sealed are moved by their transactions' own threads.
    tm_redo_movers_stop();
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        if (tm_slot_locklist(&TM_g_ActiveTxnSlot[i]) != nullptr)
            return FALSE;
    }
    // A close whose checkpoint failed answers FALSE: pages may still be
    // only in the pool, so the database must not pass for cleanly closed.
    const Bool_t bCheckpointed = tm_force_checkpoint_close();
    if (!bCreate) {
        const TMServices_t *pSvc = tm_services();
        if (pSvc->pfnUSClose != nullptr)
            (void)pSvc->pfnUSClose();
        if (pSvc->pfnUSDismount != nullptr)
            (void)pSvc->pfnUSDismount();
        if (pSvc->pfnUSShutdown != nullptr)
            (void)pSvc->pfnUSShutdown();
    }
    TM_g_bOpen = FALSE;
    // A checkpoint still running elsewhere ends before the close returns.
    OSAcquireMutexX(&TM_g_spinCheckPointMutex, "TMClose");
    OSReleaseMutexX(&TM_g_spinCheckPointMutex);
    return bCheckpointed;
}

Bool_t TMDismount(void)
{
    tm_store_u64(&TM_g_lsnDBRestart, 0);
    return TRUE;
}

Bool_t TMShutdown(void)
{
    tm_redo_movers_stop();
    if (tm_services()->pfnLockShutdown != nullptr)
        tm_services()->pfnLockShutdown();
    tm_unregister_hooks();
    tm_free_active_axid_slot();
    OSDestroyMutex(&TM_g_ActiveTxnSlotRWLock);
    OSDestroyMutex(&TM_g_spinCheckPointMutex);
    return TRUE;
}

Bool_t TMAttach(void)
{
    if (tm_services()->pfnLockAttach != nullptr)
        return tm_services()->pfnLockAttach();
    return TRUE;
}

void TMDetach(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr && pVars->pTmPrivateLogBuf != nullptr) {
        OSFreeHeap(pVars->pTmPrivateLogBuf);
        pVars->pTmPrivateLogBuf = nullptr;
    }
    if (tm_services()->pfnLockDetach != nullptr)
        tm_services()->pfnLockDetach();
}

// ---------------------------------------------------------------- checkpoints

// The manager opens after the buffer pool and closes before it, so the
// pool runs whenever a checkpoint is asked for.
static Bool_t tm_flush_all(void)
{
    return tm_services()->pfnFlushAll != nullptr ? tm_services()->pfnFlushAll() : BUFFlushAll();
}

Bool_t tm_force_checkpoint(void)
{
    return TM_g_bOpen ? tm_flush_all() : FALSE;
}

Bool_t tm_force_checkpoint_close(void)
{
    return TM_g_bOpen ? tm_flush_all() : FALSE;
}

Bool_t TMForceCheckpoint(void)
{
    return tm_force_checkpoint();
}

Bool_t tm_force_checkpoint_rec(void)
{
    if (tm_log_last_lsn() == 0 && !TMWriteEmptyLog())
        return FALSE;
    return tm_flush_all();
}

Lsn_t tm_get_safe_chkp_lsn(void)
{
    Lsn_t lsnCand = tm_log_last_lsn();
    if (lsnCand == 0)
        lsnCand = TM_g_LastCheckpoint;
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[i];
        OSAcquireMutexX(&pSlot->logSpinLock, "tm_get_safe_chkp_lsn");
        Lsn_t lsnLast = pSlot->lastLSN;
        OSReleaseMutexX(&pSlot->logSpinLock);
        if (lsnLast > TM_g_LastCheckpoint && lsnLast < lsnCand)
            lsnCand = lsnLast;
    }
    return lsnCand > TM_g_LastCheckpoint ? lsnCand : TM_g_LastCheckpoint;
}

void TMGetLastCheckpointLsnTime(Lsn_t *plsnLastCheckpoint, Time_t *ptmLastCheckpointTime)
{
    if (plsnLastCheckpoint != nullptr)
        *plsnLastCheckpoint = TM_g_LastCheckpoint;
    if (ptmLastCheckpointTime != nullptr)
        *ptmLastCheckpointTime = TM_g_tmLastCheckPointTime;
}

Bool_t TMSetRestartLSN(Lsn_t lsnNewRestartLSN)
{
    if (lsnNewRestartLSN <= TM_g_lsnDBRestart)
        return FALSE;
    if (!LOGSetRestartLsn(lsnNewRestartLSN))
        return FALSE;
    tm_store_u64(&TM_g_lsnDBRestart, lsnNewRestartLSN);
    TM_g_LastCheckpoint = TM_g_lsnBufferFlush = lsnNewRestartLSN;
    return TRUE;
}
