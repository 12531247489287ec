// The flush thread "log_flush_worker": moves reserved blocks from the write
// buffer into the current log segment, syncs the files, publishes the
// flushed LSN and wakes the threads that wait for it.
#include <sched.h>

#include <atomic>
#include <cstring>

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"
#include "src/storage/log/log_internal.h"

static Thread_t LOG_m_hFlushThreadId = 0;
static volatile Uint32_t LOG_m_bLogflushFlag = 0;
// The waiters, linked through pNext; only touched under LOG_m_mFlushSpinLock.
static ThreadInfoP_t LOG_m_ptiFlushList = nullptr;
// Threads on that list, changed under the lock and read without it.
static volatile Uint64_t mt_dwLogFlushWaiterCount = 0;
static SpinLock_t LOG_m_mFlushSpinLock;
static Event_t LOG_m_evFlush;         // wakes the flush thread; a wake-up while it runs is kept
static os_mutex_t LOG_m_mtxFlushPass; // held for a whole pass; the reset takes it to reposition
// Whether the flush thread's objects exist; read without a lock by writers
// and waiters, so atomic.
static std::atomic<bool> LOG_m_bFlushObjects{false};
// LSN up to which blocks have been written (not yet necessarily synced);
// only the flush thread and the positioning (under the pass lock) touch it.
static Lsn_t LOG_m_lsnWritten = 0;
Count32_t g_dwLogOverStockPageNum = 64;

#define LOG_WAIT_QUEUED 0x4C4F47u // ex.dwMode of a thread on the waiter list

namespace {

struct PassResult {
    bool bWrote;
    Count_t dwWoke;
};

// Waits until every copy lock has been seen without an exclusive holder
// once: every reservation made before the caller noted the write offset is
// then filled.
void wait_copy_locks(void)
{
    bool abSeen[LOG_COPY_LOCK_MAX] = {};
    Count32_t dwLeft = LOG_g_dwCopyLockNum;
    while (dwLeft > 0) {
        for (Count32_t i = 0; i < LOG_g_dwCopyLockNum; ++i) {
            if (!abSeen[i] && OSTryCheckMutexS(&LOG_g_rwlCopyBufferLock[i].rwCopylock)) {
                abSeen[i] = true;
                dwLeft--;
            }
        }
        if (dwLeft > 0)
            sched_yield();
    }
}

Count_t resume_flush_requests(void)
{
    // The list itself is read under its lock only; the count tells without
    // it whether there is anyone to wake.  A waiter that registers after this
    // look sets the flush event after registering, so the next pass finds it.
    if (LOGGetFlushWaiterCount() == 0)
        return 0;
    Lsn_t lsnFlushed = log_load64(&LOG_g_lsnFlushNext);
    ThreadInfoP_t pWake = nullptr;
    OSAcquireMutexX(&LOG_m_mFlushSpinLock, "log_resume_flush_requests");
    ThreadInfoP_t *pp = &LOG_m_ptiFlushList;
    while (*pp != nullptr) {
        ThreadInfoP_t p = *pp;
        if (p->ex.lsnFlush <= lsnFlushed) {
            *pp = p->pNext;
            p->ex.dwMode = 0;
            p->pNext = pWake;
            pWake = p;
            __atomic_fetch_sub(&mt_dwLogFlushWaiterCount, 1, __ATOMIC_RELEASE);
        } else {
            pp = &p->pNext;
        }
    }
    // The signals go out under the lock: a woken waiter that returns and
    // waits again must not find its descriptor still being walked here.
    Count_t dwWoke = 0;
    while (pWake != nullptr) {
        ThreadInfoP_t p = pWake;
        pWake = p->pNext;
        p->pNext = nullptr;
        OSSignalSema(&p->sSema, FALSE);
        dwWoke++;
    }
    OSReleaseMutexX(&LOG_m_mFlushSpinLock);
    return dwWoke;
}

PassResult flush_pass(void)
{
    PassResult res{false, 0};
    os_mutex_lock(&LOG_m_mtxFlushPass);
    if (!log_load32(&LOG_g_bLogReset)) {
        os_mutex_unlock(&LOG_m_mtxFlushPass);
        return res;
    }
    const Size32_t R = LOG_g_dwWriteBufferTotalSize;
    OSAcquireMutexX(&LOG_g_rwlWriteBufferLock, "log_flush");
    log_buffer_check_state();
    Uint32_t W = LOG_g_dwWriteNextOffset;
    if (W % LOG_BLOCK_BYTES != 0) {
        log_put_piece_type(LOG_g_sWriteBuffer + W, LR_BLOCKEND);
        Uint64_t v = (Uint64_t)W + LOG_BLOCK_BYTES - W % LOG_BLOCK_BYTES;
        if (v >= R) {
            v -= R;
            log_store64(&LOG_g_lsnWriteBufferBaseLSN, log_load64(&LOG_g_lsnWriteBufferBaseLSN) + R);
        }
        W = (Uint32_t)v;
        log_store32(&LOG_g_dwWriteNextOffset, W);
    }
    OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);

    Uint32_t F = log_load32(&LOG_g_dwFlushNextOffset);
    if (W != F) {
        wait_copy_locks();
        Bool_t bFailed = FALSE;
        while (F != W) {
            // What waits is written in requests as large as the ring allows
            // (up to LOG_IO_MAX_PAGES blocks), not in DB_CFG_LOG_IO_PAGE_NUM
            // pieces: the log files take synchronous writes, so every request
            // waits for the device, and a load that moves megabytes of page
            // images would otherwise wait for one device write per 128 KiB.
            Uint32_t dwEnd = W > F ? W : R;
            Uint64_t n = (dwEnd - F) / LOG_BLOCK_BYTES;
            const Uint64_t dwMax =
                DB_CFG_LOG_IO_PAGE_NUM > LOG_IO_MAX_PAGES ? DB_CFG_LOG_IO_PAGE_NUM : LOG_IO_MAX_PAGES;
            if (n > dwMax)
                n = dwMax;
            if (!log_segment_write_log(LOG_g_sWriteBuffer + F, n)) {
                // The flushed LSN never passes blocks that did not reach
                // the file; the next pass tries again from here.
                ELOGSetLastError_(LOGERR_FLUSH_WRITE);
                bFailed = TRUE;
                break;
            }
            F += (Uint32_t)(n * LOG_BLOCK_BYTES);
            if (F == R)
                F = 0;
            LOG_m_lsnWritten += n * LOG_BLOCK_BYTES;
            log_store32(&LOG_g_dwFlushNextOffset, F);
            res.bWrote = true;
        }
        (void)bFailed;
    }
    // Data reaches stable storage before the flushed LSN moves.
    if (LOG_m_lsnWritten > log_load64(&LOG_g_lsnFlushNext)) {
        if (log_sync_files())
            log_store64(&LOG_g_lsnFlushNext, LOG_m_lsnWritten);
        else
            ELOGSetLastError_(LOGERR_FLUSH_WRITE);
    }
    os_mutex_unlock(&LOG_m_mtxFlushPass);

    res.dwWoke = resume_flush_requests();
    log_flush_bwr();

    LogInfoP_t pli = LOG_g_pliLogInfo;
    Uint32_t dwRatio = log_load32(&pli->dwUsageRatio);
    if (dwRatio >= 46 && !log_file_extend())
        log_store32(&pli->bEextendFail, 1);
    if (log_load32(&pli->bEextendFail) && log_load32(&pli->dwUsageRatio) < 50)
        log_store32(&pli->bEextendFail, 0);
    return res;
}

void *log_flush(void *arg)
{
    (void)arg;
    while (log_load32(&LOG_m_bLogflushFlag)) {
        OSWaitEvent(&LOG_m_evFlush, 0, DB_CFG_LOG_FLUSH_INTERVAL);
        if (!log_load32(&LOG_g_bLogReset)) {
            log_flush_bwr();
            continue;
        }
        for (;;) {
            PassResult r = flush_pass();
            if (r.dwWoke > 0) {
                // Group commit: the writers just woken commit again within
                // microseconds; a pass started at once would sync for the
                // first of them alone.  Give them a moment (far below one
                // sync) to reserve and register.
                Count64_t t0 = os_monotonic_us();
                while (LOGGetFlushWaiterCount() < r.dwWoke && os_monotonic_us() - t0 < 2000)
                    sched_yield();
                continue;
            }
            if (r.bWrote)
                continue;
            break;
        }
    }
    log_flush_bwr();
    log_sync_files();
    return nullptr;
}

} // namespace

void log_flush_positioned(Lsn_t lsnW)
{
    LOG_m_lsnWritten = lsnW;
}

void log_flush_pause(Bool_t bPause)
{
    if (!LOG_m_bFlushObjects)
        return;
    if (bPause)
        os_mutex_lock(&LOG_m_mtxFlushPass);
    else
        os_mutex_unlock(&LOG_m_mtxFlushPass);
}

Bool_t log_create_flush_thread(void)
{
    LOG_m_ptiFlushList = nullptr;
    __atomic_store_n(&mt_dwLogFlushWaiterCount, 0, __ATOMIC_RELEASE);
    OSInitializeMutex(&LOG_m_mFlushSpinLock, SPIN_LOG_FLUSH_LIST, (Id32_t)-1, (Id32_t)-1);
    if (!OSInitializeEvent(&LOG_m_evFlush, FALSE))
        return FALSE;
    os_mutex_init(&LOG_m_mtxFlushPass);
    LOG_m_bFlushObjects = true;
    log_store32(&LOG_m_bLogflushFlag, 1);
    LOG_m_hFlushThreadId = OSCreateThread(log_flush, nullptr, 0, "log_flush_worker");
    if (LOG_m_hFlushThreadId == 0) {
        log_store32(&LOG_m_bLogflushFlag, 0);
        OSDestroyEvent(&LOG_m_evFlush);
        os_mutex_destroy(&LOG_m_mtxFlushPass);
        LOG_m_bFlushObjects = false;
        return FALSE;
    }
    return TRUE;
}

void log_kill_flush_thread(void)
{
    if (LOG_m_hFlushThreadId == 0)
        return;
    log_store32(&LOG_m_bLogflushFlag, 0);
    OSSetEvent(&LOG_m_evFlush);
    OSWaitThreadToFinish(LOG_m_hFlushThreadId);
    LOG_m_hFlushThreadId = 0;
    OSDestroyEvent(&LOG_m_evFlush);
    os_mutex_destroy(&LOG_m_mtxFlushPass);
    LOG_m_bFlushObjects = false;
    OSDestroyMutex(&LOG_m_mFlushSpinLock);
}

Bool_t LOGActivateLogFlush(void)
{
    if (LOG_m_bFlushObjects)
        OSSetEvent(&LOG_m_evFlush);
    return TRUE;
}

Lsn_t LOGFlush(Lsn_t lsnUpdate, Bool_t bWaitSlaveRedo)
{
    (void)bWaitSlaveRedo;
    if (!log_load32(&LOG_g_bLogReset))
        return 0;
    // Every record reserved so far ends at or below this point; waiting for
    // it makes the last record durable, whatever its place in its block.
    Lsn_t lsnEnd = log_buffer_reserved_end();
    Lsn_t target = lsnUpdate == 0 || lsnUpdate > lsnEnd ? lsnEnd : lsnUpdate;
    ThreadInfoP_t self = OSGetCurrentThreadInfo();
    // Whether this call put self on the waiter list.  The flush thread takes
    // it off (and clears ex.dwMode) under the list lock, so ex.dwMode is read
    // only under that lock.
    bool bQueued = false;
    Lsn_t lsnRet = target;
    while (log_load64(&LOG_g_lsnFlushNext) < target) {
        if (!log_load32(&LOG_g_bLogReset) || !LOG_m_bFlushObjects) {
            // Nothing will flush: give up, but leave the list first so that
            // no pass walks this descriptor once the thread is gone.
            lsnRet = 0;
            break;
        }
        if (self == nullptr) {
            LOGActivateLogFlush();
            os_sleep(1);
            continue;
        }
        Count64_t lwCount = OSResetSema(&self->sSema);
        OSAcquireMutexX(&LOG_m_mFlushSpinLock, "log_wait_flush");
        bQueued = true;
        if (self->ex.dwMode != LOG_WAIT_QUEUED) {
            self->ex.dwMode = LOG_WAIT_QUEUED;
            self->pNext = LOG_m_ptiFlushList;
            LOG_m_ptiFlushList = self;
            __atomic_fetch_add(&mt_dwLogFlushWaiterCount, 1, __ATOMIC_RELEASE);
        }
        self->ex.lsnFlush = target;
        self->ex.bWaitSlaveRedo = FALSE;
        OSReleaseMutexX(&LOG_m_mFlushSpinLock);
        LOGActivateLogFlush();
        if (log_load64(&LOG_g_lsnFlushNext) < target)
            OSTimedWaitSemaEx(&self->sSema, SEMA_ON_LOG_FLUSH, DB_CFG_LOG_FLUSH_INTERVAL,
                              LOG_m_hFlushThreadId, lwCount);
    }
    if (bQueued) {
        OSAcquireMutexX(&LOG_m_mFlushSpinLock, "log_wait_flush");
        if (self->ex.dwMode == LOG_WAIT_QUEUED) {
            for (ThreadInfoP_t *pp = &LOG_m_ptiFlushList; *pp != nullptr; pp = &(*pp)->pNext) {
                if (*pp == self) {
                    *pp = self->pNext;
                    self->pNext = nullptr;
                    __atomic_fetch_sub(&mt_dwLogFlushWaiterCount, 1, __ATOMIC_RELEASE);
                    break;
                }
            }
            self->ex.dwMode = 0;
        }
        OSReleaseMutexX(&LOG_m_mFlushSpinLock);
    }
    return lsnRet;
}

Bool_t LOGIsFlushed(Lsn_t lsnCur)
{
    if (lsnCur < log_load64(&LOG_g_lsnFlushNext))
        return TRUE;
    LOGActivateLogFlush();
    return FALSE;
}

Bool_t LOGIsOverStock(void)
{
    if (LOG_g_dwWriteBufferTotalSize == 0)
        return FALSE;
    Uint32_t nBlocks = LOG_g_dwWriteBufferTotalSize / LOG_BLOCK_BYTES;
    Uint32_t w = log_load32(&LOG_g_dwWriteNextOffset) / LOG_BLOCK_BYTES;
    Uint32_t f = log_load32(&LOG_g_dwFlushNextOffset) / LOG_BLOCK_BYTES;
    Uint32_t waiting = (w + nBlocks - f) % nBlocks;
    return waiting >= g_dwLogOverStockPageNum &&
           __atomic_load_n(&mt_dwLogFlushWaiterCount, __ATOMIC_ACQUIRE) > 0;
}

Count_t LOGGetFlushWaiterCount(void)
{
    return __atomic_load_n(&mt_dwLogFlushWaiterCount, __ATOMIC_ACQUIRE);
}

void LOGResumeFlushRequests(void)
{
    if (LOG_m_bFlushObjects)
        (void)resume_flush_requests();
}
