// The restart LSN ("buf_db_lsn_seter") and the flush requests: about once a
// second the thread finds the lowest list LSN of a dirty page, syncs the
// files the writers wrote and moves the restart LSN up to it; flush-all
// (a checkpoint), flush of a data file, and the writers' start and stop.
//
// The lowest dirty LSN is read without locks, as min(E, list minima) where E
// is the end of the log read first: a page dirtied during the reading is
// listed under a log end of at least E, and a page stays on its list until
// its write succeeded, so no change that is not on disk lies below the value.
#include <algorithm>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_thread.h"
#include "src/storage/buffer/buf_writer.h"
#include "src/storage/log/log.h"

std::atomic<Lsn_t> BUF_m_lsnGlobalSnapDPMinLSN{0};
std::atomic<Lsn_t> BUF_m_lsnGlobalSnapDPMaxLSN{0};
std::atomic<Count_t> BUF_m_dwGlobalSnapDPCount{0};

namespace {

std::atomic<Lsn_t> BUF_m_lsnLastRestartLSN{0};
std::atomic<Lsn_t> BUF_m_lsnFlushAllLSN{0};
std::atomic<Uint32_t> BUF_m_hDBLastLsnSeterFlag{0};
Thread_t BUF_m_hDBLastLsnSeter = 0;

// Failed page writes a flush request sits through before it gives up.
constexpr Uint64_t BUF_FLUSH_FAIL_LIMIT = 6;
constexpr Count64_t BUF_SHRINK_AFTER_US = 7200000000ull;

// The global snapshot: the lowest dirty LSN (at most lsnEnd), the highest
// list LSN and the number of listed pages.
Lsn_t buf_set_dplist_info(Lsn_t lsnEnd, Count_t *pdwCount)
{
    Lsn_t lsnMin = buf_dirty_min_lsn(lsnEnd);
    Lsn_t lsnMax = 0;
    Count_t dwCount = 0;
    for (Count_t i = 0; i < BUF_m_dwWriters * BUF_m_dwListsPerWriter; i++) {
        DirtyPageListP_t l = &BUF_m_aDPLists[i];
        Uint32_t n = l->dwLength.load();
        if (n == 0)
            continue;
        dwCount += n;
        lsnMax = std::max(lsnMax, l->lsnMaxLSN.load());
    }
    BUF_m_lsnGlobalSnapDPMinLSN.store(dwCount != 0 ? lsnMin : 0);
    BUF_m_lsnGlobalSnapDPMaxLSN.store(std::max(lsnMax, dwCount != 0 ? lsnMin : 0));
    BUF_m_dwGlobalSnapDPCount.store(dwCount);
    *pdwCount = dwCount;
    return lsnMin;
}

// Syncs the files, then moves the restart LSN (never backwards, never after
// a failed sync).
void buf_set_last_lsn(Lsn_t lsnNew)
{
    if (lsnNew <= BUF_m_lsnLastRestartLSN.load() || BUF_m_bSyncFailed.load())
        return;
    if (!buf_sync_file())
        return;
    BUF_m_hooks.fnSetRestartLsn(lsnNew);
    BUF_m_lsnLastRestartLSN.store(lsnNew);
}

// The log is shrunk when it has stayed almost empty for two hours.
void buf_auto_shrink_log(Count64_t *plwT0)
{
    if (!DB_CFG_LOG_AUTO_SHRINK)
        return;
    Lsn_t lsnLog = 0;
    LOGGetLastLsn(&lsnLog);
    if (lsnLog == 0)
        return; // no log running
    Count64_t now = os_monotonic_us();
    if (LOGGetUsageRatio() >= 5) {
        *plwT0 = now;
    } else if (now - *plwT0 > BUF_SHRINK_AFTER_US) {
        LOGForceShrink(70);
        *plwT0 = now;
    }
}

// The restart LSN a round moves to, 0 for none. Without a pending flush-all
// it does not move for small gains: only when the gap from the last one
// reaches the larger of 102400 and a tenth of the dirty LSN span, or
// 500000000.
Lsn_t buf_restart_target(Lsn_t lsnFA)
{
    if (lsnFA == 0 && buf_dirty_list_pages() == 0)
        return 0; // nothing dirty: the restart LSN waits for a flush-all
    Lsn_t lsnEnd = BUF_m_hooks.fnGetLastLsn();
    Count_t dwCount = 0;
    Lsn_t lsnMin = buf_set_dplist_info(lsnEnd, &dwCount);
    if (lsnFA != 0)
        return lsnMin;
    Lsn_t lsnLast = BUF_m_lsnLastRestartLSN.load();
    if (dwCount == 0 || lsnMin <= lsnLast)
        return 0;
    Lsn_t lsnMax = BUF_m_lsnGlobalSnapDPMaxLSN.load();
    Lsn_t lsnSpan = std::max<Lsn_t>(102400, (lsnMax - lsnMin) / 10);
    Lsn_t lsnGap = lsnMin - lsnLast;
    return lsnGap < lsnSpan && lsnGap < 500000000 ? 0 : lsnMin;
}

// One round of the restart-LSN thread.
void buf_restart_round(Count64_t *plwT0)
{
    Lsn_t lsnFA = BUF_m_lsnFlushAllLSN.load();
    Lsn_t lsnNew = buf_restart_target(lsnFA);
    if (lsnNew != 0)
        buf_set_last_lsn(lsnNew);
    if (lsnFA != 0 && BUF_m_lsnLastRestartLSN.load() >= lsnFA)
        BUF_m_lsnFlushAllLSN.compare_exchange_strong(lsnFA, 0);
    buf_auto_shrink_log(plwT0);
}

void *buf_db_set_restart_lsn(void *)
{
    BUFAttach();
    Count64_t lwT0 = os_monotonic_us();
    while (BUF_m_hDBLastLsnSeterFlag.load() || BUF_m_lsnFlushAllLSN.load() != 0) {
        OSSuspendTask(SEMA_BUF_DBWRITER, BUF_m_lsnFlushAllLSN.load() != 0 ? 10 : 1000);
        if (BUF_m_hooks.fnIsReplayingRedo())
            continue;
        if (!BUF_m_hDBLastLsnSeterFlag.load() && (BUF_m_bSyncFailed.load() || !BUF_m_bDBWriterFlag.load()))
            BUF_m_lsnFlushAllLSN.store(0); // closing: a flush-all that cannot end
        buf_restart_round(&lwT0);
    }
    BUFDetach();
    return nullptr;
}

// Waits until no page listed before the call, up to lsnBoundary, is dirty;
// FALSE when page writes keep failing (the last error says which).
Bool_t buf_issue_flush_request(Lsn_t lsnBoundary, Id16_t wFileId, Bool_t bOneFile)
{
    Uint64_t lwFails0 = BUF_m_lwWriteFailures.load();
    BUF_m_dwFlushRequests.fetch_add(1);
    Bool_t bOk = TRUE;
    for (;;) {
        bool bDone;
        if (bOneFile)
            bDone = wFileId >= BUF_MAX_FILES || BUF_m_adwFileDirty[wFileId].load() == 0;
        else
            bDone = buf_dirty_list_pages() == 0 || buf_dirty_min_lsn(~(Lsn_t)0) > lsnBoundary;
        if (bDone)
            break;
        if (BUF_m_lwWriteFailures.load() - lwFails0 >= BUF_FLUSH_FAIL_LIMIT || BUF_m_bSyncFailed.load() ||
            !BUF_m_bDBWriterFlag.load()) {
            ELOGSetLastError_(BUF_m_bSyncFailed.load() ? BUFERR_FILE_SYNC_FAILED : BUFERR_FLUSH_GAVE_UP,
                              (Uint32_t)(bOneFile ? wFileId : 0xFFFF), 0u);
            bOk = FALSE;
            break;
        }
        buf_activate_dbwriter(FALSE);
        OSSleepEx(SLEEP_UNKNOWN, 10, 0);
    }
    BUF_m_dwFlushRequests.fetch_sub(1);
    return bOk;
}

} // namespace

std::atomic<Uint32_t> BUF_m_adwFileDirty[BUF_MAX_FILES];

Bool_t buf_sync_file(void)
{
    if (BUF_m_aWriters == nullptr)
        return BUF_m_bSyncFailed.load() == 0;
    for (Id16_t f = 0; f < BUF_MAX_FILES; f++) {
        bool bMarked = false;
        for (Count_t t = 0; t < BUF_m_dwWriters && !bMarked; t++)
            bMarked = BUF_m_aWriters[t].abyPendingBWRFileMap[f].load() != 0;
        if (!bMarked)
            continue;
        Handle_t h = BUF_m_hooks.fnGetFileHandle(f);
        if (h != nullptr && !OSFileSync(h)) {
            BUF_m_bSyncFailed.store(1);
            buf_note_write_failure(BUFERR_FILE_SYNC_FAILED);
            ELOGSetLastError_(BUFERR_FILE_SYNC_FAILED, (Uint32_t)f);
            return FALSE;
        }
    }
    if (BUF_m_bSyncFailed.load()) {
        ELOGSetLastError_(BUFERR_FILE_SYNC_FAILED, (Uint32_t)0xFFFF);
        return FALSE;
    }
    return TRUE;
}

Bool_t BUFFlushAll(void)
{
    if (!buf_pool_is_open())
        return TRUE; // no pool: nothing is dirty
    Lsn_t lsnBoundary = BUF_m_hooks.fnGetLastLsn();
    if (!buf_issue_flush_request(lsnBoundary, 0, FALSE))
        return FALSE;
    if (!buf_sync_file())
        return FALSE;
    if (lsnBoundary == 0 || BUF_m_hooks.fnIsReplayingRedo())
        return TRUE;
    while (BUF_m_lsnLastRestartLSN.load() < lsnBoundary) {
        if (BUF_m_bSyncFailed.load()) {
            ELOGSetLastError_(BUFERR_FILE_SYNC_FAILED, (Uint32_t)0xFFFF);
            return FALSE;
        }
        if (!BUF_m_hDBLastLsnSeterFlag.load()) {
            // No restart-LSN thread (the pool is closing): move it here.
            Count64_t t0 = os_monotonic_us();
            BUF_m_lsnFlushAllLSN.store(lsnBoundary);
            buf_restart_round(&t0);
            BUF_m_lsnFlushAllLSN.store(0);
            return BUF_m_lsnLastRestartLSN.load() >= lsnBoundary ? TRUE : FALSE;
        }
        Lsn_t z = 0;
        if (!BUF_m_lsnFlushAllLSN.compare_exchange_strong(z, lsnBoundary) && z < lsnBoundary) {
            OSSleepEx(SLEEP_BUFFER_WAIT_FLUSH, 10, 0); // another flush-all is pending
            continue;
        }
        OSResumeTask(BUF_m_hDBLastLsnSeter);
        OSSleepEx(SLEEP_BUFFER_WAIT_FLUSH, 10, 0);
    }
    return TRUE;
}

Bool_t BUFFlushSegment(SegIdPart_t)
{
    return BUFFlushAll();
}

Bool_t BUFFlushDataFile(Id16_t wFileId)
{
    if (!buf_pool_is_open())
        return TRUE;
    if (!buf_issue_flush_request(0, wFileId, TRUE))
        return FALSE;
    return buf_sync_file();
}

Lsn_t BUFGetLastRestartLsn(void)
{
    return BUF_m_lsnLastRestartLSN.load();
}

Bool_t buf_flush_open(void)
{
    if (!buf_bwr_open())
        return FALSE;
    BUF_m_lsnGlobalSnapDPMinLSN.store(0);
    BUF_m_lsnGlobalSnapDPMaxLSN.store(0);
    BUF_m_dwGlobalSnapDPCount.store(0);
    BUF_m_lsnLastRestartLSN.store(0);
    BUF_m_lsnFlushAllLSN.store(0);
    if (!buf_writers_start()) {
        buf_bwr_close();
        return FALSE;
    }
    BUF_m_hDBLastLsnSeterFlag.store(1);
    BUF_m_hDBLastLsnSeter = OSCreateThread(buf_db_set_restart_lsn, nullptr, 0, "buf_db_lsn_seter");
    if (BUF_m_hDBLastLsnSeter == 0) {
        BUF_m_hDBLastLsnSeterFlag.store(0);
        buf_writers_stop();
        buf_bwr_close();
        return FALSE;
    }
    return TRUE;
}

void BUFStopWriters(void)
{
    // The closing thread's direct-path loads are written, and its flush
    // thread gone, before any data file closes.
    BUFDPDestory();
    buf_flush_close();
}

void buf_flush_close(void)
{
    BUF_m_hDBLastLsnSeterFlag.store(0);
    if (BUF_m_hDBLastLsnSeter != 0) {
        OSResumeTask(BUF_m_hDBLastLsnSeter);
        OSWaitThreadToFinish(BUF_m_hDBLastLsnSeter);
        BUF_m_hDBLastLsnSeter = 0;
    }
    buf_writers_stop();
    buf_bwr_close();
}
