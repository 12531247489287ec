// Media recovery: the recovery handle and its steps.
//
// A step reads records in order from the scan opened at the start LSN (from
// the archive file set for reading while there is one, else the online
// logs) and replays each with transaction tracking, every page change
// applied.  The end of the replay (the end LSN, the end time, or the end of
// the logs) resets the log after the last record replayed and runs the undo
// step; an archive file that ends first asks for the next file.
#include "src/storage/txn/txn_media.h"

#include <memory>
#include <new>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_aio.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/txn/txn_rec_ahead.h"

namespace {

constexpr Size32_t kRecordBuffer = 131072;

// The recovery handle (memory only).
//
// | Offset | Field          | Meaning                                                   |
// |--------|----------------|-----------------------------------------------------------|
// | 0      | recMode        | from the method                                           |
// | 8      | endCondition   | end LSN or end time                                       |
// | 16     | bisUndo        | the end has been reached; only the undo step remains      |
// | 24     | bisArchiveLog  | the last step read an archive file                        |
// | 32     | bisIncomplete  | from the method                                           |
// | 40     | restrictLsn    | the LSN recovery must at least reach (0: none)            |
// | 48     | redostartLSN   | where replay starts                                       |
// | 56     | lsnArchiveLSN  | the control file's archive LSN at the start               |
// | 64     | undoLsn        | not used                                                  |
// | 72     | a2oLsn         | where replay passed from archive files to the online logs |
// | 80     | lsnLastRead    | LSN of the last record read (or where a read stopped)     |
// | 88     | hLogScanHandle | the serial scan, opened by the first step                 |
// | 96     | lsnLastReplayed| LSN of the last record replayed (0: none yet)             |
typedef struct tagRecoverHandle {
    alignas(8) RecoveryMode_t recMode;
    union {
        Lsn_t endLsn;
        Time_t endTime;
    } endCondition;
    alignas(8) Bool_t bisUndo;
    alignas(8) Bool_t bisArchiveLog;
    alignas(8) Bool_t bisIncomplete;
    Lsn_t restrictLsn;
    Lsn_t redostartLSN;
    Lsn_t lsnArchiveLSN;
    Lsn_t undoLsn;
    Lsn_t a2oLsn;
    Lsn_t lsnLastRead;
    Handle_t hLogScanHandle;
    Lsn_t lsnLastReplayed;
} RecoverHandle_t, *RecoveryHandleP_t;
static_assert(offsetof(RecoverHandle_t, restrictLsn) == 40);
static_assert(offsetof(RecoverHandle_t, hLogScanHandle) == 88);

// The one live recovery; only the recovering thread touches it.
RecoveryHandleP_t TM_m_pLiveRecovery = nullptr;

void set_archive_flag(Bool_t b)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr)
        pVars->bTmBarchive = b;
}

// Ends a recovery on any path: the scan closed, the archive file given up,
// the flags cleared (TM_g_bRedo only when bClearRedo), the handle freed.
void end_recovery(RecoveryHandleP_t p, bool bClearRedo)
{
    KV_ASSERT(p == TM_m_pLiveRecovery);
    if (p->hLogScanHandle != nullptr)
        (void)tm_log_close_scan(p->hLogScanHandle);
    p->hLogScanHandle = nullptr;
    if (p->bisArchiveLog)
        (void)LOGClearArchiveLogGroup();
    __atomic_store_n(&TM_g_bUndo, FALSE, __ATOMIC_RELEASE);
    if (bClearRedo)
        __atomic_store_n(&TM_g_bRedo, FALSE, __ATOMIC_RELEASE);
    set_archive_flag(FALSE);
    TM_m_pLiveRecovery = nullptr;
    OSFreeHeap(p);
}

RecoveryState_t fail(RecoveryHandleP_t p, RecoveryState_t st = RECOVERY_FAILED)
{
    end_recovery(p, true);
    return st;
}

// Positions the log for writing at the end of the replay with a new log
// version: after the last record replayed, so a record that was read but
// not replayed does not stay in the log.  Before any record was replayed
// the position is the Part's fallback lsnFallback.
bool reset_after_replay(RecoveryHandleP_t p, Lsn_t lsnFallback)
{
    const Lsn_t lsn = p->lsnLastReplayed != 0 ? p->lsnLastReplayed : lsnFallback;
    TM_g_relRedoEndLsn = lsn;
    return LOGReset(lsn, TRUE) != FALSE;
}

enum class ReplayEnd { Undo, NeedNext, Failed, WrongEnd };

// Reads and replays until the end condition, the end of the file or logs,
// or a failure. Pages are read ahead along the archive file or the online
// logs being replayed, from the same source as the replay reads; the
// read-ahead ends before the log is reset or another file is set.
ReplayEnd replay(RecoveryHandleP_t p, Uint8_t *buf)
{
    const bool bLsnMode = p->recMode == RECOVERY_LSN;
    TMReadAhead ahead;
    (void)ahead.Start(p->lsnLastRead, 1, nullptr, p->bisArchiveLog != FALSE);
    for (;;) {
        Size32_t dwSize = kRecordBuffer;
        Lsn_t lsn = 0;
        ELOGClearLastError();
        if (!tm_log_read_next(p->hLogScanHandle, buf, &dwSize, &lsn)) {
            ahead.Stop();
            if (lsn != 0)
                p->lsnLastRead = lsn;
            if (dwSize != 0) {
                // A record shorter than its header.
                ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Uint32_t)dwSize);
                return ReplayEnd::Failed;
            }
            const Uint32_t dwErr = ELOGGetLastError();
            if (dwErr == LOGERR_NOT_IN_ARCHIVE) {
                if (!bLsnMode || p->endCondition.endLsn == 0 || p->lsnLastRead < p->endCondition.endLsn)
                    return ReplayEnd::NeedNext;
                if (!CRFSetDatabaseArchiveLSN(p->endCondition.endLsn) ||
                    !reset_after_replay(p, p->endCondition.endLsn))
                    return ReplayEnd::Failed;
                return ReplayEnd::Undo;
            }
            if (dwErr == LOGERR_NOT_IN_LOG) {
                if (bLsnMode && p->bisIncomplete) {
                    if (!LOGReset(p->lsnLastRead, TRUE))
                        return ReplayEnd::Failed;
                    TM_g_relRedoEndLsn = p->lsnLastRead;
                    return ReplayEnd::Undo;
                }
                // The logs end before the data files can be consistent: before
                // the archive LSN the control file records, or before the LSN
                // the recovery must reach.
                if (p->lsnLastRead < p->lsnArchiveLSN ||
                    (p->restrictLsn != 0 && p->lsnLastRead < p->restrictLsn)) {
                    ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)p->lsnLastRead);
                    return ReplayEnd::Failed;
                }
                if (!LOGReset(p->lsnLastRead, bLsnMode ? FALSE : TRUE))
                    return ReplayEnd::Failed;
                TM_g_relRedoEndLsn = p->lsnLastRead;
                return ReplayEnd::Undo;
            }
            if (dwErr == LOGERR_FILE_IO && bLsnMode && p->bisIncomplete) {
                if (p->a2oLsn == p->redostartLSN && !CRFSetDatabaseArchiveLSN(LOG_BLOCK_LSN(p->lsnLastRead)))
                    return ReplayEnd::Failed;
                if (!LOGReset(p->lsnLastRead, TRUE))
                    return ReplayEnd::Failed;
                TM_g_relRedoEndLsn = p->lsnLastRead;
                return ReplayEnd::Undo;
            }
            return ReplayEnd::Failed;
        }
        p->lsnLastRead = lsn;
        TM_g_relRedoEndLsn = lsn;
        if (dwSize == 0)
            continue;
        ahead.Progress(0, lsn);
        if (bLsnMode) {
            if (p->endCondition.endLsn != 0 && lsn >= p->endCondition.endLsn) {
                ahead.Stop();
                // The first record at or beyond the end is not replayed.
                return reset_after_replay(p, p->endCondition.endLsn) ? ReplayEnd::Undo : ReplayEnd::Failed;
            }
        } else {
            const Uint8_t byStatus = buf[0];
            if (byStatus == TM_REC_COMMIT_LATER || byStatus == TM_REC_COMMIT_ONLY) {
                const Time_t tm = tm_get_time_from_timepoint_log(buf, dwSize);
                if (tm > p->endCondition.endTime) {
                    ahead.Stop();
                    if (p->restrictLsn != 0 && lsn < p->restrictLsn)
                        return ReplayEnd::WrongEnd;
                    const Lsn_t lsnPrev = p->lsnLastReplayed != 0 ? p->lsnLastReplayed : lsn;
                    if (p->a2oLsn == p->redostartLSN && !CRFSetDatabaseArchiveLSN(LOG_BLOCK_LSN(lsnPrev)))
                        return ReplayEnd::Failed;
                    return reset_after_replay(p, lsn) ? ReplayEnd::Undo : ReplayEnd::Failed;
                }
            }
        }
        TMReadAhead::FileChange g(tm_record_changes_files(buf, dwSize) ? &ahead : nullptr);
        if (!tm_recovery_redo_record_block(buf, dwSize, lsn, TRUE))
            return ReplayEnd::Failed;
        p->lsnLastReplayed = lsn;
    }
}

// The undo step: the undo segments opened, every unfinished transaction
// undone, a checkpoint.
RecoveryState_t undo_step(RecoveryHandleP_t p)
{
    // Nothing is replayed any more: the undo writes records of its own.
    __atomic_store_n(&TM_g_bRedo, FALSE, __ATOMIC_RELEASE);
    const Bool_t bOpen = TM_g_bOpen;
    const TMServices_t *pSvc = tm_services();
    bool bOk = (pSvc->pfnUSStartup == nullptr || pSvc->pfnUSStartup()) &&
               (pSvc->pfnUSMount == nullptr || pSvc->pfnUSMount()) &&
               (pSvc->pfnUSOpen == nullptr || pSvc->pfnUSOpen());
    if (bOk) {
        if (pSvc->pfnUSGetSysScn != nullptr) {
            const Scn_t scn = pSvc->pfnUSGetSysScn();
            if (scn.QuadPart > TMGetSysScn().QuadPart)
                __atomic_store_n(&TM_g_sysSCN.QuadPart, scn.QuadPart, __ATOMIC_SEQ_CST);
        }
        __atomic_store_n(&TM_g_bUndo, TRUE, __ATOMIC_RELEASE);
        TM_g_bOpen = TRUE;
        bOk = tm_retrieve_and_undo_txn_table(FALSE, nullptr) != FALSE;
    }
    TM_g_bOpen = bOpen;
    if (!bOk)
        return fail(p);
    if (p->hLogScanHandle != nullptr)
        (void)tm_log_close_scan(p->hLogScanHandle);
    p->hLogScanHandle = nullptr;
    if (!tm_force_checkpoint_rec())
        return fail(p);
    end_recovery(p, false);
    return RECOVERY_FINISHED;
}

RecoveryHandleP_t live_handle(Handle_t h)
{
    if (h == nullptr || h != static_cast<Handle_t>(TM_m_pLiveRecovery)) {
        ELOGSetLastError_(TMERR_RECOVERY_ARGS);
        return nullptr;
    }
    return TM_m_pLiveRecovery;
}

} // namespace

Handle_t TMBeginRecovery(Lsn_t lsnStart, Lsn_t lsnRestrict, RecoveryMethodP_t prmMethod)
{
    if (prmMethod == nullptr || (prmMethod->recMode != RECOVERY_LSN && prmMethod->recMode != RECOVERY_TIME)) {
        ELOGSetLastError_(TMERR_RECOVERY_ARGS);
        return nullptr;
    }
    if (TM_m_pLiveRecovery != nullptr) {
        ELOGSetLastError_(TMERR_RECOVERY_BUSY);
        return nullptr;
    }
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return nullptr;
    RecoveryHandleP_t p =
        static_cast<RecoveryHandleP_t>(OSCallocHeap(OS_g_hGlobalHeap, sizeof(RecoverHandle_t)));
    if (p == nullptr)
        return nullptr;
    p->recMode = prmMethod->recMode;
    p->bisIncomplete = prmMethod->bisIncomplete ? TRUE : FALSE;
    p->redostartLSN = p->a2oLsn = p->lsnLastRead = lsnStart;
    p->lsnArchiveLSN = db.lsnArchiveLSN;
    p->restrictLsn = lsnRestrict != 0 && lsnRestrict < lsnStart ? lsnStart : lsnRestrict;
    if (p->recMode == RECOVERY_LSN) {
        // An end of 0 replays everything there is, which reaches any
        // restrict LSN the logs hold.
        if (p->restrictLsn != 0 && prmMethod->lsnEnd != 0 && p->restrictLsn > prmMethod->lsnEnd) {
            OSFreeHeap(p);
            ELOGSetLastError_(TMERR_RECOVERY_END_BELOW_RESTRICT);
            return nullptr;
        }
        p->endCondition.endLsn = prmMethod->lsnEnd;
    } else {
        p->endCondition.endTime = prmMethod->tmEnd;
    }
    TM_m_pLiveRecovery = p;
    // The replay's read-ahead keeps many random page reads in flight; each
    // read handler has one at a time.
    (void)OSAIORaiseReadHandlers(DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT);
    __atomic_store_n(&TM_g_bRedo, TRUE, __ATOMIC_RELEASE);
    set_archive_flag(TRUE);
    return p;
}

RecoveryState_t TMRecoveryNext(Handle_t hRecovery, const char *szArchiveLog)
{
    RecoveryHandleP_t p = live_handle(hRecovery);
    if (p == nullptr)
        return RECOVERY_FAILED;
    std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[kRecordBuffer]);
    if (!buf)
        return fail(p);
    set_archive_flag(TRUE);
    if (p->hLogScanHandle == nullptr) {
        p->hLogScanHandle = tm_log_open_scan(p->redostartLSN);
        if (p->hLogScanHandle == nullptr)
            return fail(p);
    }
    if (szArchiveLog != nullptr) {
        if (!LOGSetArchiveLogGroup(p->hLogScanHandle, szArchiveLog))
            return fail(p);
        p->bisArchiveLog = TRUE;
    } else if (p->bisArchiveLog) {
        (void)LOGClearArchiveLogGroup();
        p->bisArchiveLog = FALSE;
        if (!p->bisUndo) {
            p->a2oLsn = p->lsnLastRead;
            if (!CRFSetDatabaseArchiveLSN(LOG_BLOCK_LSN(p->lsnLastRead)))
                return fail(p);
        }
    }
    if (!p->bisUndo) {
        switch (replay(p, buf.get())) {
        case ReplayEnd::NeedNext:
            return RECOVERY_NEED_NEXT_FILE;
        case ReplayEnd::Failed:
            return fail(p);
        case ReplayEnd::WrongEnd:
            return fail(p, RECOVERY_WRONG_END_CONDITION);
        case ReplayEnd::Undo:
            p->bisUndo = TRUE;
            break;
        }
    }
    return undo_step(p);
}

Bool_t TMEndRecovery(Handle_t hRecovery)
{
    // A recovery given up between steps is ended here; a handle a step has
    // already freed is left alone.
    if (hRecovery != nullptr && hRecovery == static_cast<Handle_t>(TM_m_pLiveRecovery))
        end_recovery(TM_m_pLiveRecovery, true);
    return TRUE;
}
