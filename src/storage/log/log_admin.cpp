// The public face of the log manager: settings, the six lifecycle steps,
// the restart LSN, the reset, archive mode and the usage figures.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_internal.h"
#include "src/utils/lzop/lzo_frame.h"

// Takes the log manager from startup to shutdown and moves the points that decide which log space
// may be reused. LOGStartup allocates buffers, LOGMount loads the restart and archive points from
// the control file, and LOGOpen opens the files and starts the threads. LOGReset must then succeed
// before archiving is allowed, because it raises LOG_g_bLogReset. LOGClose, LOGDismount and
// LOGShutdown undo the steps in reverse. The state is shared through LOG_g_pliLogInfo, and code
// here that needs a file's rwlLogFileInfoLock together with rwlLogInfoLock takes the file's lock
// first.
Count_t DB_CFG_LOG_WRITE_BUFFER_PAGES = 65536;
Count_t DB_CFG_LOG_READ_BUFFER_PAGES = 65536;
// Blocks in one read buffer segment. With the defaults, 65536 / 256 gives 256 segments.
Count_t DB_CFG_LOG_IO_PAGE_NUM = 256;
Bool_t DB_CFG_LOG_COMPRESS_ENABLED = 1;
Count_t DB_CFG_LOG_COPY_LOCK_NUM = 32;
Count_t DB_CFG_LOG_SINGLE_READ_BLOCKS = 20480;
Bool_t DB_CFG_LOG_FIND_SEGMENT_ON_CUR_FILE = 1;
Count_t DB_CFG_LOG_MERGE_MAX_SEGS = 5;
Count_t DB_CFG_LOG_MERGE_MAX_PERCENT = 10;
Bool_t DB_CFG_LOG_AUTO_SHRINK = 1;
Count_t DB_CFG_LOG_FLUSH_INTERVAL = 3000;
// The archive thread starts a pass after waiting this long even if nobody signals its event.
Count_t DB_CFG_LOG_ARCHIVE_INTERVAL = 60000;
// Expanded by alf_construct_filename: a file that starts at LSN 1024 under LVN 7 is named
// log1024_7.arc.
const char *DB_CFG_LOG_ARCHIVE_FORMAT = "log%s_%v.arc";
Count_t DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER = 4;
Size64_t DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES = 256ull * 1024 * 1024;

// Becomes 1 when log_reset_locked succeeds. While it is 0, LOGArchive refuses requests and an
// archive pass returns at once.
volatile Uint32_t LOG_g_bLogReset = 0;
volatile Uint32_t LOG_m_bLogOpened = 0;
LogStat_t logStat;

namespace {

void stats_zero(void)
{
    memset((void *)&logStat, 0, sizeof logStat);
}

// Also runs after a startup that failed halfway, so the copy locks are destroyed only if their
// array exists. The lock count must stay valid until that loop ends and is zeroed last.
void free_buffers(void)
{
    OSVirtualFree(LOG_g_sReadBuffer);
    LOG_g_sReadBuffer = nullptr;
    OSVirtualFree(LOG_g_sWriteBuffer);
    LOG_g_sWriteBuffer = nullptr;
    OSVirtualFree(LOG_g_sBWRWriteBuffer);
    LOG_g_sBWRWriteBuffer = nullptr;
    free((void *)LOG_g_aReadBuffSegmentRefs);
    LOG_g_aReadBuffSegmentRefs = nullptr;
    free(LOG_m_alsnReadSegStart);
    LOG_m_alsnReadSegStart = nullptr;
    free(LOG_m_adwReadSegBlocks);
    LOG_m_adwReadSegBlocks = nullptr;
    free(LOG_m_abReadSegLoading);
    LOG_m_abReadSegLoading = nullptr;
    if (LOG_g_rwlCopyBufferLock != nullptr) {
        for (Count32_t i = 0; i < LOG_g_dwCopyLockNum; ++i)
            OSDestroyMutex(&LOG_g_rwlCopyBufferLock[i].rwCopylock);
        free(LOG_g_rwlCopyBufferLock);
        LOG_g_rwlCopyBufferLock = nullptr;
    }
    LOG_g_dwCopyLockNum = 0;
}

Lsn_t restart_lsn(void)
{
    OSAcquireMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock, "LOGGetRestartLsn");
    Lsn_t R = LOG_g_pliLogInfo->lsnRestartLSN;
    OSReleaseMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock);
    return R;
}

} // namespace

// ---- lifecycle

Bool_t LOGStartup(void)
{
    // A new start has no valid write position yet, so the flag stays down until LOGReset has set
    // one.
    log_store32(&LOG_g_bLogReset, 0);
    if (!logfile_startup())
        return FALSE;
    OSInitializeMutex(&LOG_g_rwlWriteBufferLock, RWLOCK_LOG_WRITE_BUFFER, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&LOG_g_spinBWRBufferLock, SPIN_LOG_BWR_WRITE_BUFFER, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&LOG_g_rwlReadBufferLock, RWLOCK_LOG_READ_BUFFER, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&LOG_g_rwlReadCountLock, RWLOCK_LOG_READ_COUNT, (Id32_t)-1, (Id32_t)-1);
    // Clamping comes before the sizes are computed, because the buffers, the segment count and the
    // per-segment arrays below are derived from the same settings and must agree.
    log_clamp_buffer_settings();
    log_archive_apply_test_size();
    stats_zero();
    // The count is copied from the setting, so a later change of the setting cannot alter how many
    // locks free_buffers destroys.
    LOG_g_dwCopyLockNum = (Count32_t)DB_CFG_LOG_COPY_LOCK_NUM;
    LOG_g_rwlCopyBufferLock =
        static_cast<CopyBufferLock_t *>(calloc(LOG_g_dwCopyLockNum, sizeof(CopyBufferLock_t)));
    if (LOG_g_rwlCopyBufferLock != nullptr)
        for (Count32_t i = 0; i < LOG_g_dwCopyLockNum; ++i)
            OSInitializeMutex(&LOG_g_rwlCopyBufferLock[i].rwCopylock, RWLOCK_LOG_COPY_LOCK, i, (Id32_t)-1);
    LOG_g_dwWriteBufferTotalSize = (Size32_t)(DB_CFG_LOG_WRITE_BUFFER_PAGES * LOG_BLOCK_BYTES);
    LOG_g_dwReadBufferSegmentSize = (Size32_t)(DB_CFG_LOG_IO_PAGE_NUM * LOG_BLOCK_BYTES);
    LOG_g_dwReadBufferSegments = (Count32_t)(DB_CFG_LOG_READ_BUFFER_PAGES / DB_CFG_LOG_IO_PAGE_NUM);
    LOG_g_dwBWRWriteBufferTotalSize = LOG_g_dwWriteBufferTotalSize;
    LOG_g_sReadBuffer = OSVirtualAlloc((Size_t)DB_CFG_LOG_READ_BUFFER_PAGES * LOG_BLOCK_BYTES);
    LOG_g_sWriteBuffer = OSVirtualAlloc(LOG_g_dwWriteBufferTotalSize);
    LOG_g_sBWRWriteBuffer = OSVirtualAlloc(LOG_g_dwBWRWriteBufferTotalSize);
    LOG_g_aReadBuffSegmentRefs =
        static_cast<Uint32_t *>(calloc(LOG_g_dwReadBufferSegments, sizeof(Uint32_t)));
    LOG_m_alsnReadSegStart = static_cast<Lsn_t *>(calloc(LOG_g_dwReadBufferSegments, sizeof(Lsn_t)));
    LOG_m_adwReadSegBlocks = static_cast<Count32_t *>(calloc(LOG_g_dwReadBufferSegments, sizeof(Count32_t)));
    LOG_m_abReadSegLoading = static_cast<Uint8_t *>(calloc(LOG_g_dwReadBufferSegments, sizeof(Uint8_t)));
    // The allocations are checked together, and LOGShutdown then releases those that succeeded
    // along with the locks and the log file state.
    if (LOG_g_rwlCopyBufferLock == nullptr || LOG_g_sReadBuffer == nullptr || LOG_g_sWriteBuffer == nullptr ||
        LOG_g_sBWRWriteBuffer == nullptr || LOG_g_aReadBuffSegmentRefs == nullptr ||
        LOG_m_alsnReadSegStart == nullptr || LOG_m_adwReadSegBlocks == nullptr ||
        LOG_m_abReadSegLoading == nullptr) {
        LOGShutdown();
        return FALSE;
    }
    return TRUE;
}

Bool_t LOGShutdown(void)
{
    free_buffers();
    OSDestroyMutex(&LOG_g_rwlWriteBufferLock);
    OSDestroyMutex(&LOG_g_spinBWRBufferLock);
    OSDestroyMutex(&LOG_g_rwlReadBufferLock);
    OSDestroyMutex(&LOG_g_rwlReadCountLock);
    stats_zero();
    logfiles_shutdown();
    log_store32(&LOG_g_bLogReset, 0);
    return TRUE;
}

Bool_t LOGMount(void)
{
    // The write and flush positions start at zero here. The real position is set later by
    // log_reset, once the end of the log is known.
    log_store64(&LOG_g_lsnWriteLast, 0);
    log_store64(&LOG_g_lsnWriteBufferBaseLSN, 0);
    log_store64(&LOG_g_lsnFlushNext, 0);
    log_store64(&LOG_g_lsnWriteStart, 0);
    log_store32(&LOG_g_dwWriteNextOffset, 0);
    log_store32(&LOG_g_dwFlushNextOffset, 0);
    log_store32(&LOG_g_dwBWRWriteNextOffset, 0);
    log_store32(&LOG_g_dwBWRFlushNextOffset, 0);
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGMount");
    // The in-memory copies must match the control file before the log files are mounted. Later
    // changes write the control file first and these fields second.
    pli->lsnRestartLSN = db.lsnRestartLSN;
    pli->bNeedArchive = db.byNeedArchiving != 0;
    pli->lsnArchiveLSN = db.lsnArchiveLSN;
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    return logfile_mount();
}

Bool_t LOGDismount(void)
{
    logfiles_dismount();
    return TRUE;
}

// Starts the flush thread in each case, but the archive thread only when bNeedRecovery is set.
// Each failure after the files are open closes them again before returning FALSE.
Bool_t LOGOpen(Bool_t bNeedRecovery)
{
    if (!LZOInit())
        return FALSE;
    if (!logfile_open())
        return FALSE;
    OSVirtualClear(LOG_g_sReadBuffer, (Size_t)DB_CFG_LOG_READ_BUFFER_PAGES * LOG_BLOCK_BYTES);
    // Reference counts, start LSNs and loading marks from an earlier open would describe blocks
    // that the cleared buffer no longer holds.
    for (Count32_t i = 0; i < LOG_g_dwReadBufferSegments; ++i) {
        LOG_g_aReadBuffSegmentRefs[i] = 0;
        LOG_m_alsnReadSegStart[i] = 0;
        LOG_m_adwReadSegBlocks[i] = 0;
        LOG_m_abReadSegLoading[i] = 0;
    }
    OSVirtualClear(LOG_g_sWriteBuffer, LOG_g_dwWriteBufferTotalSize);
    if (!log_bwr_buffer_init() || !log_create_flush_thread()) {
        logfiles_close();
        return FALSE;
    }
    if (bNeedRecovery && !log_create_archive_thread()) {
        // The flush thread is stopped before the files are closed, so it cannot write through a
        // closed handle.
        log_kill_flush_thread();
        logfiles_close();
        return FALSE;
    }
    // Raised last, because LOGReset takes this flag as proof that the buffers, files and flush
    // thread are ready.
    log_store32(&LOG_m_bLogOpened, 1);
    return TRUE;
}

Bool_t LOGClose(void)
{
    Lsn_t lsn = LOGFlush(0);
    // Archiving of the flushed log has to be requested while LOG_g_bLogReset is still 1, since
    // LOGArchive returns FALSE once it is 0. The call waits until the archive point reaches lsn or
    // the request fails.
    if (lsn != 0 && LOGGetDatabaseArchiveStatus() && log_archive_running())
        LOGArchive(lsn, FALSE);
    log_store32(&LOG_g_bLogReset, 0);
    // Taking and dropping the lock waits for a thread that still holds the write buffer from
    // before the flag was lowered.
    OSAcquireMutexX(&LOG_g_rwlWriteBufferLock, "LOGClose");
    OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);
    log_store32(&LOG_m_bLogOpened, 0);
    // Both threads use the open log files, so they end before the final sync and the close.
    log_kill_archive_thread();
    log_kill_flush_thread();
    log_sync_files();
    logfiles_close();
    return TRUE;
}

// ---- restart point

Lsn_t LOGGetRestartLsn(void)
{
    // 0 (none) before the log has started: a flush-all of a buffer pool
    // running without a log asks too.
    if (LOG_g_pliLogInfo == nullptr)
        return 0;
    return restart_lsn();
}

Bool_t LOGSetRestartLsn(Lsn_t lsnR)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGSetRestartLsn");
    // An unchanged restart point returns early, without a control file write or a walk over the
    // segments.
    if (pli->lsnRestartLSN == lsnR) {
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        return TRUE;
    }
    // Nothing moves and nothing is freed unless the control file holds the
    // new restart point: a crash must find its log.
    if (!CRFSetDatabaseRestartLSN(lsnR)) {
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        return FALSE;
    }
    pli->lsnRestartLSN = lsnR;
    Bool_t bArch = pli->bNeedArchive;
    // The keep point is computed under the same lock as the new restart LSN, so it rests on a
    // matching pair of restart and archive points.
    Lsn_t K = log_keep_point(lsnR, pli->lsnArchiveLSN, bArch);
    OSReleaseMutexX(&pli->rwlLogInfoLock);

    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[f];
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "LOGSetRestartLsn");
        if (!pfi->bInUse || pfi->hFile == nullptr) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        // Set again below if this file has the segment that holds K; otherwise the file has no
        // first segment.
        pfi->dwFirstLS = LOG_NO_SEG;
        for (Uint32_t i = 0; i < pfi->dwLSNums; ++i) {
            LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
            if (s->bForBWR) {
                // The last BWR segment is kept whatever its LSNs are. Other BWR segments are freed
                // without regard to archiving, once they end before the restart point.
                if (s->dwSegStatus == LSS_REUSE || i == pfi->dwLastBWRLS)
                    continue;
                if (s->lsnEndLSN < lsnR) {
                    s->lsnStartLSN = s->lsnEndLSN = 0;
                    s->dwSegStatus = LSS_REUSE;
                    s->bForBWR = 0;
                }
                continue;
            }
            if (s->dwSegStatus == LSS_REUSE)
                continue;
            if (!bArch) {
                // The end LSN is exclusive, so equality is enough. With lsnR at 10240, a segment
                // of 5120 to 10240 is freed and one of 10240 to 15360 stays.
                if (s->lsnEndLSN <= lsnR) {
                    s->lsnStartLSN = s->lsnEndLSN = 0;
                    s->dwSegStatus = LSS_REUSE;
                }
            } else if (s->lsnEndLSN <= lsnR) {
                // In archive mode a segment needs two events before reuse, in either order. If the
                // restart point passes first, it waits in LSS_ARCHIVEHOLD and segment_archived
                // frees it later; if it is already LSS_ARCHIVED, it is freed here.
                if (s->dwSegStatus == LSS_INUSE) {
                    s->dwSegStatus = LSS_ARCHIVEHOLD;
                } else if (s->dwSegStatus == LSS_ARCHIVED) {
                    s->lsnStartLSN = s->lsnEndLSN = 0;
                    s->dwSegStatus = LSS_REUSE;
                }
            }
            // Tested after the status changes above, so a segment that was just freed cannot be
            // chosen as the first one.
            if (s->dwSegStatus != LSS_REUSE && s->lsnStartLSN <= K && K < s->lsnEndLSN) {
                pfi->dwFirstLS = i;
                OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGSetRestartLsn");
                pli->lsnRestartAtSegLSN = s->lsnStartLSN;
                OSReleaseMutexX(&pli->rwlLogInfoLock);
            }
        }
        log_seg_merge_file(pfi);
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    }
    OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGSetRestartLsn");
    // Segments may have been freed in several files, so the ratio is recomputed once after the
    // whole walk.
    log_update_usage_ratio();
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    return TRUE;
}

// ---- reset

Bool_t log_reset(Lsn_t lsnW)
{
    // Makes lsnW the next position to write. The buffers are placed there with nothing left to
    // flush, then the current file and segment are chosen. log_refill_from_archive uses it too, to
    // place its copy.
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSAcquireMutexX(&LOG_g_rwlWriteBufferLock, "log_reset");
    log_buffer_position(lsnW);
    log_flush_positioned(lsnW);
    OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);
    OSAcquireMutexX(&pli->rwlLogInfoLock, "log_reset");
    pli->lsnEndLSN = lsnW;
    log_update_usage_ratio();
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    Uint16_t wFile;
    Uint32_t dwSeg;
    // On success the search returns with the file's lock held shared, so wFile and dwSeg stay
    // valid while they are stored, and the lock must be released here.
    if (log_file_seg_find_by_lsn_and_lock(lsnW, &wFile, &dwSeg)) {
        OSAcquireMutexX(&pli->rwlLogInfoLock, "log_reset");
        pli->wCurLogFile = wFile;
        pli->alfiLogFileIndex[wFile].dwLastLS = dwSeg;
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        OSReleaseMutexS(&pli->alfiLogFileIndex[wFile].rwlLogFileInfoLock);
        return TRUE;
    }
    OSAcquireMutexX(&pli->rwlLogInfoLock, "log_reset");
    // No segment covers lsnW, so the current file is cleared and the switch has to find or create
    // space.
    pli->wCurLogFile = LOG_NO_FILE;
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    if (!log_file_switch_and_lock(FALSE, 0, 0, &wFile)) {
        ELOGSetLastError_(LOGERR_NO_EXTEND);
        return FALSE;
    }
    OSReleaseMutexS(&pli->alfiLogFileIndex[wFile].rwlLogFileInfoLock);
    return TRUE;
}

Bool_t LOGReset(Lsn_t lsnReset, Bool_t bLVNSet)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (pli == nullptr || !log_load32(&LOG_m_bLogOpened))
        return FALSE;
    // The flush thread stays off the write buffer while it is positioned.
    log_store32(&LOG_g_bLogReset, 0);
    // The pause is lifted after success and failure alike. After a failure LOG_g_bLogReset stays
    // 0, so archiving remains off.
    log_flush_pause(TRUE);
    Bool_t bOk = log_reset_locked(lsnReset, bLVNSet);
    log_flush_pause(FALSE);
    return bOk;
}

Bool_t log_reset_locked(Lsn_t lsnReset, Bool_t bLVNSet)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    // P is the point where the kept log ends. It stays 0 for lsnReset 0, which starts an empty
    // log.
    Lsn_t P = 0;
    if (lsnReset != 0) {
        Caddr_t sWork = static_cast<Caddr_t>(malloc(LOG_MAX_RECORD_SIZE));
        if (sWork == nullptr)
            return FALSE;
        Size32_t dwSize;
        Bool_t bComp;
        Lsn_t lsnEnd = 0, lsnStop = 0;
        LRMode_t r = log_read_record_end(lsnReset, sWork, &dwSize, &bComp, &lsnEnd, &lsnStop);
        free(sWork);
        if (r == LOG_READ_ERROR)
            return FALSE;
        if (r == LOG_READ_SUCCESS) {
            // The record at lsnReset is intact, so the log is kept up to the end of that record.
            P = lsnEnd;
        } else {
            // Without a readable record the log is cut at lsnReset itself. This is not a failure;
            // a message is set only when the missing record is the restart point and no new LVN is
            // wanted.
            P = lsnReset;
            if (r == LOG_READ_NOTINFILE && !bLVNSet && lsnReset == restart_lsn())
                ELOGSetLastError_(pli->bLogEmpty ? LOGERR_RESET_EMPTY : LOGERR_RESET, (Uint64_t)lsnReset);
        }
    }
    Bool_t bRefill = FALSE;
    Lsn_t lsnArchStart = 0, lsnArchEnd = 0;
    if (log_archive_read_range(&lsnArchStart, &lsnArchEnd)) {
        Uint16_t wFile;
        Uint32_t dwSeg;
        Lsn_t lsnProbe = P == 0 ? LOG_FIRST_LSN : P;
        // Only the presence of P online matters here, so the shared lock is given back at once.
        if (log_file_seg_find_by_lsn_and_lock(lsnProbe, &wFile, &dwSeg)) {
            OSReleaseMutexS(&pli->alfiLogFileIndex[wFile].rwlLogFileInfoLock);
        } else if (lsnArchStart <= P && P <= lsnArchEnd) {
            // P lies in the opened archive file but not online. The blocks are copied back further
            // down, and only if bLVNSet is also set.
            bRefill = TRUE;
        } else if (!CRFSetDatabaseArchiveLSN(lsnArchEnd)) {
            ELOGSetLastError_(LOGERR_RESET, (Uint64_t)lsnReset);
            return FALSE;
        }
    }
    Uint64_t lwCur = 0, lwPar = 0;
    if (bLVNSet) {
        DatabaseDesc_t db;
        if (!CRFGetDatabaseDesc(&db))
            return FALSE;
        // The new LVN is the clock value plus P, for example 1700000000 + 5000 = 1700005000. The
        // former LVN is kept as parent, which links the new log to the one it continues.
        lwCur = (Uint64_t)time(nullptr) + P;
        lwPar = db.lwCurrentLVN;
        if (!CRFSetDatabaseLVN(lwCur, lwPar))
            return FALSE;
    }
    if (!log_files_reset(P, bLVNSet, lwCur, lwPar))
        return FALSE;
    // Cached blocks may show log beyond P that the reset has just dropped.
    log_read_buffer_invalidate();
    if (bLVNSet && bRefill && !log_refill_from_archive(lsnArchStart, P))
        return FALSE;
    // Writing resumes on a block boundary. With 512-byte blocks, P = 1040 has offset 16 and gives
    // W = 1024, while P = 1041 has offset 17 and gives 1536. log_refill_from_archive tests the
    // same 17 to decide whether it restores the partial block, so the two must change together.
    Lsn_t W = P == 0 ? LOG_FIRST_LSN
                     : (LOG_BLOCK_OFF(P) < 17 ? LOG_BLOCK_LSN(P) : LOG_BLOCK_LSN(P) + LOG_BLOCK_BYTES);
    if (!log_reset(W))
        return FALSE;
    log_store32(&LOG_g_bLogReset, 1);
    return TRUE;
}

// ---- state

Bool_t LOGIsEmpty(void)
{
    return LOG_g_pliLogInfo->bLogEmpty != 0;
}

Bool_t LOGReservedInsufficient(void)
{
    // Space counts as insufficient only when the ratio is at least 50 and the flag for a failed
    // extension is set. Both are read without a lock.
    if (log_load32(&LOG_g_pliLogInfo->dwUsageRatio) < 50)
        return FALSE;
    return log_load32(&LOG_g_pliLogInfo->bEextendFail) != 0;
}

Size64_t LOGGetLogTotalSize(void)
{
    OSAcquireMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock, "LOGGetLogTotalSize");
    Size64_t n = LOG_g_pliLogInfo->lwTotalBlocks * LOG_BLOCK_BYTES;
    OSReleaseMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock);
    return n;
}

Count_t LOGGetUsageRatio(void)
{
    return log_load32(&LOG_g_pliLogInfo->dwUsageRatio);
}

// Returns a fraction of the file's blocks, not the scale of LOGGetUsageRatio. An unknown, unused
// or closed file gives 0.0.
double LOGGetLogFileUsageRatio(Id16_t wFileId)
{
    if (wFileId >= LOG_MAX_GROUPS)
        return 0.0;
    LogInfoP_t pli = LOG_g_pliLogInfo;
    LogFileIndexP_t pfi = &pli->alfiLogFileIndex[wFileId];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGGetLogFileUsageRatio");
    double d = 0.0;
    if (pfi->bInUse && pfi->hFile != nullptr && pfi->lwRealBlocks != 0) {
        OSAcquireMutexS(&pli->rwlLogInfoLock, "LOGGetLogFileUsageRatio");
        Uint64_t used = 1;
        for (Uint32_t i = 0; i < pfi->dwLSNums; ++i) {
            const LogSegmentIndex_t &s = pfi->plsiSegHeader[i];
            if (s.dwSegStatus == LSS_REUSE)
                continue;
            // Each occupied segment counts its blocks plus one. With 1000 real blocks and one
            // segment of 99 the result is 101 / 1000; if that is the current segment and the log
            // ends 40 blocks before its end, it is 61 / 1000.
            used += s.lwBlocks + 1;
            if (pli->wCurLogFile == wFileId && i == pfi->dwLastLS && !s.bForBWR &&
                pli->lsnEndLSN >= s.lsnStartLSN && pli->lsnEndLSN <= s.lsnEndLSN)
                used -= (s.lsnEndLSN - pli->lsnEndLSN) / LOG_BLOCK_BYTES;
        }
        OSReleaseMutexS(&pli->rwlLogInfoLock);
        d = (double)used / (double)pfi->lwRealBlocks;
    }
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    return d;
}

Bool_t LOGLogFileIsValid(Id16_t wFileId)
{
    if (wFileId >= LOG_MAX_GROUPS)
        return FALSE;
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[wFileId];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGLogFileIsValid");
    Bool_t b = pfi->bInUse && pfi->hFile != nullptr;
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    return b;
}

Bool_t LOGIsLogFileActive(Id16_t wFileId)
{
    if (wFileId >= LOG_MAX_GROUPS)
        return FALSE;
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[wFileId];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGIsLogFileActive");
    Bool_t b = FALSE;
    if (pfi->bInUse && pfi->hFile != nullptr)
        for (Uint32_t i = 0; i < pfi->dwLSNums && !b; ++i)
            b = pfi->plsiSegHeader[i].dwSegStatus != LSS_REUSE;
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    return b;
}

// An archive pass holds spinArchiveModeLock from start to end, so this call can wait for a whole
// pass.
Bool_t LOGGetDatabaseArchiveStatus(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSAcquireMutexX(&pli->spinArchiveModeLock, "LOGGetDatabaseArchiveStatus");
    Bool_t b = pli->bNeedArchive != 0;
    OSReleaseMutexX(&pli->spinArchiveModeLock);
    return b;
}

Bool_t LOGSetDatabaseArchiveStatus(Uint64_t byNeedArchiving, const char *szArchivePath)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSAcquireMutexX(&pli->spinArchiveModeLock, "LOGSetDatabaseArchiveStatus");
    // Both locks are held while the control file and the in-memory mode change, so no pass runs
    // under a half-changed mode.
    OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGSetDatabaseArchiveStatus");
    Uint8_t byOn = (Uint8_t)byNeedArchiving;
    Bool_t bWasOn = pli->bNeedArchive != 0;
    Bool_t bOk = CRFSetDatabaseArchiveStatus(byOn, szArchivePath);
    if (bOk && byOn && !bWasOn) {
        // The archive point starts at the restart point; the control file
        // keeps it so that archiving resumes there after a restart.
        Lsn_t A = LOG_BLOCK_LSN(pli->lsnRestartLSN);
        // The archive point is rounded down to a block start because whole blocks are archived.
        // With 512-byte blocks, a restart LSN of 10300 gives 10240.
        bOk = CRFSetDatabaseArchiveLSN(A);
        if (bOk) {
            pli->lsnArchiveLSN = A;
            pli->bNeedArchive = 1;
        } else {
            // Without a stored archive point the mode must not stay on in the control file, so the
            // status is taken back.
            CRFSetDatabaseArchiveStatus(0, "");
        }
    }
    if (!bOk) {
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        OSReleaseMutexX(&pli->spinArchiveModeLock);
        return FALSE;
    }
    if (byOn && !bWasOn) {
        // LOGClearArchiveLogGroup takes rwlLogInfoLock itself, so it has to be released first.
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        LOGClearArchiveLogGroup();
    } else if (!byOn && bWasOn) {
        pli->bNeedArchive = 0;
        OSReleaseMutexX(&pli->rwlLogInfoLock);
        for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
            LogFileIndexP_t pfi = &pli->alfiLogFileIndex[f];
            OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_purge_arch_mode");
            for (Uint32_t i = 0; pfi->hFile != nullptr && i < pfi->dwLSNums; ++i) {
                LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
                if (s->bForBWR)
                    continue;
                // An archived segment has not been passed by the restart point, so it is still
                // needed and returns to LSS_INUSE. One in LSS_ARCHIVEHOLD was kept only for
                // archiving and becomes free.
                if (s->dwSegStatus == LSS_ARCHIVED) {
                    s->dwSegStatus = LSS_INUSE;
                } else if (s->dwSegStatus == LSS_ARCHIVEHOLD) {
                    s->lsnStartLSN = s->lsnEndLSN = 0;
                    s->dwSegStatus = LSS_REUSE;
                }
            }
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        }
    } else {
        OSReleaseMutexX(&pli->rwlLogInfoLock);
    }
    OSReleaseMutexX(&pli->spinArchiveModeLock);
    // Signalled after the mode lock is released, since the pass needs that lock to start.
    LOGActivateLogArchive();
    return TRUE;
}
