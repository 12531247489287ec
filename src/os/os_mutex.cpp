// Spin mutexes. See os_mutex.h.
#include "src/os/os_mutex.h"

#include <sys/time.h>

#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/os/os_event.h"
#include "src/os/os_park.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

// Implements shared and exclusive locking on a single atomic word. An acquire spins for its budget
// of tries, sleeps once on the word's parking slot, and starts over until a compare-and-swap
// succeeds; a release changes the word first and then wakes the sleepers it may let in. Since a
// woken thread gets no claim on the lock, correctness rests on the compare-and-swap alone. Threads
// with a descriptor also record acquisitions, spins and waits there per lock class, while the try,
// upgrade and release paths record nothing of their own.
Count32_t g_dwMutexSharedSpinCnt = 50;
Count32_t g_dwMutexExclusiveSpinCnt = 100;
Count32_t g_dwMutexExclusiveHighSpinCnt = 200;
// In milliseconds. A sleeper looks at the word again after this time even when no wake has reached
// it.
Count32_t g_dwMutexSleepTimeout = 10;

// Indexed directly by class number, so a new class needs its row at the matching position. The
// code here reads only dwExclusiveSpinCnt, and of that only whether it is 200, which holds for
// SPIN_LOG_FLUSH_LIST and RWLOCK_LOG_WRITE_BUFFER; changing another number in a row does not
// change how a lock behaves here.
const MutexClass_t OS_g_mcMutexInfo[MUTEX_MAX_TYPES] = {
    {MUTEX_UNKNOWN, "MUTEX_UNKNOWN", 50, 100, 10},
    {MUTEX_DEFAULT, "MUTEX_DEFAULT", 50, 100, 10},
    {SPIN_LATCH_INTERNAL_WAIT, "SPIN_LATCH_INTERNAL_WAIT", 50, 100, 10},
    {SPIN_THREAD_MANAGEMENT, "SPIN_THREAD_MANAGEMENT", 50, 100, 10},
    {SPIN_LOG_FLUSH_LIST, "SPIN_LOG_FLUSH_LIST", 50, 200, 10},
    {SPIN_AUTOSTAT_SESSION_MSG, "SPIN_AUTOSTAT_SESSION_MSG", 50, 100, 10},
    {SPIN_AUTOSTAT_TABLE_LIST, "SPIN_AUTOSTAT_TABLE_LIST", 50, 100, 10},
    {SPIN_BUFFER_DIRTY_PAGE_LIST, "SPIN_BUFFER_DIRTY_PAGE_LIST", 50, 100, 10},
    {SPIN_BUFFER_FREE_LIST, "SPIN_BUFFER_FREE_LIST", 50, 100, 10},
    {SPIN_BUFFER_HASH_BUCKET, "SPIN_BUFFER_HASH_BUCKET", 50, 100, 10},
    {SPIN_BUFFER_SEG_SCHEME_ENTRY, "SPIN_BUFFER_SEG_SCHEME_ENTRY", 50, 100, 10},
    {SPIN_BUFFER_STAT_CR_ENTRY, "SPIN_BUFFER_STAT_CR_ENTRY", 50, 100, 10},
    {SPIN_BUFFER_STAT_ENTRY, "SPIN_BUFFER_STAT_ENTRY", 50, 100, 10},
    {SPIN_BUFFER_STAT_HASH_ENTRY, "SPIN_BUFFER_STAT_HASH_ENTRY", 50, 100, 10},
    {SPIN_CATLOG_CATINFO, "SPIN_CATLOG_CATINFO", 50, 100, 10},
    {SPIN_CRF_BUFFER, "SPIN_CRF_BUFFER", 50, 100, 10},
    {SPIN_DEA, "SPIN_DEA", 50, 100, 10},
    {SPIN_DIRECT_PATH_BUFFER, "SPIN_DIRECT_PATH_BUFFER", 50, 100, 10},
    {SPIN_DIRECT_PATH_BUFFER_MANAGE, "SPIN_DIRECT_PATH_BUFFER_MANAGE", 50, 100, 10},
    {SPIN_DIRECT_PATH_DIRTY_CACHE, "SPIN_DIRECT_PATH_DIRTY_CACHE", 50, 100, 10},
    {SPIN_DIRECT_PATH_FLUSH, "SPIN_DIRECT_PATH_FLUSH", 50, 100, 10},
    {SPIN_DIRECT_PATH_PAGE_WRITE, "SPIN_DIRECT_PATH_PAGE_WRITE", 50, 100, 10},
    {SPIN_DIRECT_PATH_PFS_SEARCH, "SPIN_DIRECT_PATH_PFS_SEARCH", 50, 100, 10},
    {SPIN_DIRECT_PATH_SEG_HASH, "SPIN_DIRECT_PATH_SEG_HASH", 50, 100, 10},
    {SPIN_ELOG_ELOG, "SPIN_ELOG_ELOG", 50, 100, 10},
    {SPIN_ELOG_SQL_TRACE, "SPIN_ELOG_SQL_TRACE", 50, 100, 10},
    {SPIN_ELOG_SYS_LOG, "SPIN_ELOG_SYS_LOG", 50, 100, 10},
    {SPIN_ELOG_WRITE_ASSERT, "SPIN_ELOG_WRITE_ASSERT", 50, 100, 10},
    {SPIN_ELOG_WRITE_STACK_TRACE, "SPIN_ELOG_WRITE_STACK_TRACE", 50, 100, 10},
    {SPIN_ELOG_WRITE_TRACE, "SPIN_ELOG_WRITE_TRACE", 50, 100, 10},
    {SPIN_INOTIFY, "SPIN_INOTIFY", 50, 100, 10},
    {SPIN_LM_FREE_POOL, "SPIN_LM_FREE_POOL", 50, 100, 10},
    {SPIN_LM_HASH_ENTRY, "SPIN_LM_HASH_ENTRY", 50, 100, 10},
    {SPIN_LOG_ARCHIEVE_MODE, "SPIN_LOG_ARCHIEVE_MODE", 50, 100, 10},
    {SPIN_LOG_BWR_WRITE_BUFFER, "SPIN_LOG_BWR_WRITE_BUFFER", 50, 100, 10},
    {SPIN_LOG_GLOBAL, "SPIN_LOG_GLOBAL", 50, 100, 10},
    {SPIN_LOG_PARALLEL_FREE_RESULT_LIST, "SPIN_LOG_PARALLEL_FREE_RESULT_LIST", 50, 100, 10},
    {SPIN_LOG_PARALLEL_READ, "SPIN_LOG_PARALLEL_READ", 50, 100, 10},
    {SPIN_MMGR_PROC_MEM, "SPIN_MMGR_PROC_MEM", 50, 100, 10},
    {SPIN_NLS_SORT_INFO, "SPIN_NLS_SORT_INFO", 50, 100, 10},
    {SPIN_OPT_PLAN_MAT_ABSOLUTE_FILE, "SPIN_OPT_PLAN_MAT_ABSOLUTE_FILE", 50, 100, 10},
    {SPIN_OPT_PLAN_MAT_SIMILAR_FILE, "SPIN_OPT_PLAN_MAT_SIMILAR_FILE", 50, 100, 10},
    {SPIN_OS_AIO_READ, "SPIN_OS_AIO_READ", 50, 100, 10},
    {SPIN_OS_AIO_WRITE, "SPIN_OS_AIO_WRITE", 50, 100, 10},
    {SPIN_OS_MEMORY_GLOBAL, "SPIN_OS_MEMORY_GLOBAL", 50, 100, 10},
    {SPIN_OS_MEMORY_SERIALIZE, "SPIN_OS_MEMORY_SERIALIZE", 50, 100, 10},
    {SPIN_OS_MQU, "SPIN_OS_MQU", 50, 100, 10},
    {SPIN_OS_STAT_HASH_ENTRY, "SPIN_OS_STAT_HASH_ENTRY", 50, 100, 10},
    {SPIN_PARALLEL_BUFFER, "SPIN_PARALLEL_BUFFER", 50, 100, 10},
    {SPIN_PARALLEL_PLANS, "SPIN_PARALLEL_PLANS", 50, 100, 10},
    {SPIN_PARALLEL_ROWCOUNT, "SPIN_PARALLEL_ROWCOUNT", 50, 100, 10},
    {SPIN_PARALLEL_SONS_BITMAP, "SPIN_PARALLEL_SONS_BITMAP", 50, 100, 10},
    {SPIN_PARALLEL_VALID_CORES, "SPIN_PARALLEL_VALID_CORES", 50, 100, 10},
    {SPIN_PHBLOCK_DUMP_ENTRY, "SPIN_PHBLOCK_DUMP_ENTRY", 50, 100, 10},
    {SPIN_PL_CACHE, "SPIN_PL_CACHE", 50, 100, 10},
    {SPIN_PL_EXEC_PLAN, "SPIN_PL_EXEC_PLAN", 50, 100, 10},
    {SPIN_RD_IO_SNAPSHOT, "SPIN_RD_IO_SNAPSHOT", 50, 100, 10},
    {SPIN_RD_LONGOP_STAT, "SPIN_RD_LONGOP_STAT", 50, 100, 10},
    {SPIN_RD_SEG_STAT, "SPIN_RD_SEG_STAT", 50, 100, 10},
    {SPIN_REP_SQL_PIPE, "SPIN_REP_SQL_PIPE", 50, 100, 10},
    {SPIN_REP_TXN_PIPE, "SPIN_REP_TXN_PIPE", 50, 100, 10},
    {SPIN_RES_HASH, "SPIN_RES_HASH", 50, 100, 10},
    {SPIN_RESULT_CACHE_ITEM, "SPIN_RESULT_CACHE_ITEM", 50, 100, 10},
    {SPIN_SEG_COOP_SCAN, "SPIN_SEG_COOP_SCAN", 50, 100, 10},
    {SPIN_SEG_GROUP_SCAN_LIST, "SPIN_SEG_GROUP_SCAN_LIST", 50, 100, 10},
    {SPIN_SEG_SEARCH_CACHE_HASH, "SPIN_SEG_SEARCH_CACHE_HASH", 50, 100, 10},
    {SPIN_SEG_SEARCH_CACHE_NODE, "SPIN_SEG_SEARCH_CACHE_NODE", 50, 100, 10},
    {SPIN_SEG_SEARCH_CACHE_STAT, "SPIN_SEG_SEARCH_CACHE_STAT", 50, 100, 10},
    {SPIN_SESSION_CURRENT, "SPIN_SESSION_CURRENT", 50, 100, 10},
    {SPIN_SESSION_STACK, "SPIN_SESSION_STACK", 50, 100, 10},
    {SPIN_TCOP_EXEC_INSTANCE, "SPIN_TCOP_EXEC_INSTANCE", 50, 100, 10},
    {SPIN_TCOP_STAT_TIME, "SPIN_TCOP_STAT_TIME", 50, 100, 10},
    {SPIN_TCOP_WAIT_NET, "SPIN_TCOP_WAIT_NET", 50, 100, 10},
    {SPIN_TM_CHECKPOINT, "SPIN_TM_CHECKPOINT", 50, 100, 10},
    {SPIN_TM_REDO_GROUP, "SPIN_TM_REDO_GROUP", 50, 100, 10},
    {SPIN_TM_TXN_PRIVATE_LOG, "SPIN_TM_TXN_PRIVATE_LOG", 50, 100, 10},
    {SPIN_TM_TXN_SLOT, "SPIN_TM_TXN_SLOT", 50, 100, 10},
    {SPIN_TS_ALLOC_EXTENT, "SPIN_TS_ALLOC_EXTENT", 50, 100, 10},
    {SPIN_USEG_ONLINE, "SPIN_USEG_ONLINE", 50, 100, 10},
    {SPINLOCK_THREAD_POOL, "SPIN_THREAD_POOL", 50, 100, 10},
    {SPINLOCK_IOCACHE_APPEND_BUFFER, "SPINLOCK_IOCACHE_APPEND_BUFFER", 50, 100, 10},
    {SPINLOCK_BINLOG_UNIQ, "RD_SPINLOCK_BINLOG_UNIQ", 50, 100, 10},
    {SPINLOCK_BINLOG_LOGFILE, "RD_SPINLOCK_BINLOG_LOGFILE", 50, 100, 10},
    {SPINLOCK_BINLOG_IDXFILE, "RD_SPINLOCK_BINLOG_IDXFILE", 50, 100, 10},
    {SPINLOCK_BINLOG_PREPARE_XID, "RD_SPINLOCK_BINLOG_PREPARE_XID", 50, 100, 10},
    {SPINLOCK_BINLOG_SCANFILE_INFO, "RD_SPINLOCK_BINLOG_SCANFILE_INFO", 50, 100, 10},
    {RWLOCK_CATLOG_CAT_BUCKET, "RWLOCK_CATLOG_CAT_BUCKET", 50, 100, 10},
    {RWLOCK_CATLOG_CAT_CACHE_HEADER, "RWLOCK_CATLOG_CAT_CACHE_HEADER", 50, 100, 10},
    {RWLOCK_CATLOG_CAT_LIST, "RWLOCK_CATLOG_CAT_LIST", 50, 100, 10},
    {RWLOCK_CATLOG_REL_CACHE, "RWLOCK_CATLOG_REL_CACHE", 50, 100, 10},
    {RWLOCK_CATLOG_REL_CACHE_HEADER, "RWLOCK_CATLOG_REL_CACHE_HEADER", 50, 100, 10},
    {RWLOCK_CATLOG_REL_CACHE_ID_HASH, "RWLOCK_CATLOG_REL_CACHE_ID_HASH", 50, 100, 10},
    {RWLOCK_CATLOG_REL_CACHE_NAME_HASH, "RWLOCK_CATLOG_REL_CACHE_NAME_HASH", 50, 100, 10},
    {RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH, "RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH", 50, 100, 10},
    {RWLOCK_CATLOG_TINY_REL_CACHE_NAME_HASH, "RWLOCK_CATLOG_TINY_REL_CACHE_NAME_HASH", 50, 100, 10},
    {RWLOCK_CRF_BLOCK_INFO, "RWLOCK_CRF_BLOCK_INFO", 50, 100, 10},
    {RWLOCK_GLOBAL_CONTEXT, "RWLOCK_GLOBAL_CONTEXT", 50, 100, 10},
    {RWLOCK_GLOBAL_PIPE, "RWLOCK_GLOBAL_PIPE", 50, 100, 10},
    {RWLOCK_HA_LOG_SEND_INFO, "RWLOCK_HA_LOG_SEND_INFO", 50, 100, 10},
    {RWLOCK_LOG_COPY_LOCK, "RWLOCK_LOG_COPY_LOCK", 50, 100, 10},
    {RWLOCK_LOG_FILE_INFO_ENTRY, "RWLOCK_LOG_FILE_INFO_ENTRY", 50, 100, 10},
    {RWLOCK_LOG_INFO_ENTRY, "RWLOCK_LOG_INFO_ENTRY", 50, 100, 10},
    {RWLOCK_LOG_PARALLEL_READ_RESULT, "RWLOCK_LOG_PARALLEL_READ_RESULT", 50, 100, 10},
    {RWLOCK_LOG_READ_BUFFER, "RWLOCK_LOG_READ_BUFFER", 50, 100, 10},
    {RWLOCK_LOG_READ_COUNT, "RWLOCK_LOG_READ_COUNT", 50, 100, 10},
    {RWLOCK_LOG_WRITE_BUFFER, "RWLOCK_LOG_WRITE_BUFFER", 50, 200, 10},
    {RWLOCK_ONLINE_BACKUP, "RWLOCK_ONLINE_BACKUP", 50, 100, 10},
    {RWLOCK_OS_GLOBAL_HEAP_LIST, "RWLOCK_OS_GLOBAL_HEAP_LIST", 50, 100, 10},
    {RWLOCK_OS_LOCAL_HEAP_LIST, "RWLOCK_OS_LOCAL_HEAP_LIST", 50, 100, 10},
    {RWLOCK_PL_CACHE_BUCKET, "RWLOCK_PL_CACHE_BUCKET", 50, 100, 10},
    {RWLOCK_PL_GLOBAL_BREAKPOINT, "RWLOCK_PL_GLOBAL_BREAKPOINT", 50, 100, 10},
    {RWLOCK_RD_SQLSTAT_HASH_ENTRY, "RWLOCK_RD_SQLSTAT_HASH_ENTRY", 50, 100, 10},
    {RWLOCK_RD_SYSEVENT_HASH, "RWLOCK_RD_SYSEVENT_HASH", 50, 100, 10},
    {RWLOCK_RESULT_CACHE_CHUNK, "RWLOCK_RESULT_CACHE_CHUNK", 50, 100, 10},
    {RWLOCK_RESULT_CACHE_HASHTABLE, "RWLOCK_RESULT_CACHE_HASHTABLE", 50, 100, 10},
    {RWLOCK_RESULT_CACHE_LRU, "RWLOCK_RESULT_CACHE_LRU", 50, 100, 10},
    {RWLOCK_RESULT_CACHE_PARAM, "RWLOCK_RESULT_CACHE_PARAM", 50, 100, 10},
    {RWLOCK_SESSION_ITERATE, "RWLOCK_SESSION_ITERATE", 50, 100, 10},
    {RWLOCK_SPC_HASH, "RWLOCK_SPC_HASH", 50, 100, 10},
    {RWLOCK_SPC_NODE, "RWLOCK_SPC_NODE", 50, 100, 10},
    {RWLOCK_SYS_NEXT_OID, "RWLOCK_SYS_NEXT_OID", 50, 100, 10},
    {RWLOCK_SYS_READONLY, "RWLOCK_SYS_READONLY", 50, 100, 10},
    {RWLOCK_SYS_STAT_PROFILE, "RWLOCK_SYS_STAT_PROFILE", 50, 100, 10},
    {RWLOCK_SYS_STATE, "RWLOCK_SYS_STATE", 50, 100, 10},
    {RWLOCK_TM_ACTIVE_SLOT, "RWLOCK_TM_ACTIVE_SLOT", 50, 100, 10},
    {RWLOCK_TS_INFO_ENTRY, "RWLOCK_TS_INFO_ENTRY", 50, 100, 10},
};

// The class indexes both the table above and the per-thread statistics, so a number beyond the
// last class is counted as MUTEX_UNKNOWN instead of reaching outside the arrays.
static inline Id_t os_mutex_class(const Mutex_t *pMutex)
{
    Id_t c = (Id_t)pMutex->dwMutexType;
    return c < MUTEX_MAX_TYPES ? c : (Id_t)MUTEX_UNKNOWN;
}

// Thread 7 stores 0x40000007. A thread without a descriptor takes its id from gt_Vars, and with
// neither it uses id 0; the word is then 0x40000000, which still reads as held exclusively.
Int32_t os_mutex_own_word(void)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf != NULL)
        return OS_MUTEX_EXCLUSIVE + pSelf->dwThreadId;
    return OS_MUTEX_EXCLUSIVE + (gt_Vars != NULL ? gt_Vars->dwCurThread : 0);
}

// On x86 the pause instruction tells the processor that this is a spin loop, which eases the load
// on a sibling hardware thread. Elsewhere the function does nothing and the loop simply runs
// faster.
static inline void os_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The word is set without regard to what it held, so the mutex must not be in use by anyone.
// dwPara1 and dwPara2 are only stored; locking does not read them.
void OSInitializeMutex(MutexP_t pMutex, MutexType_t dwMutexType, Id32_t dwPara1, Id32_t dwPara2)
{
    pMutex->dwMutexType = dwMutexType;
    pMutex->dwPara1 = dwPara1;
    pMutex->dwPara2 = dwPara2;
    OSAtomic32Set(&pMutex->dwLockWord, 0);
}

// Neither checks for a holder nor wakes a sleeper, so callers must be sure that all use of the
// mutex has ended.
void OSDestroyMutex(MutexP_t pMutex)
{
    OSAtomic32Set(&pMutex->dwLockWord, 0);
}

// Whether a request of the kind could be granted now; a sequentially
// consistent read, so that it and the parking's waiter count order against a
// releaser's store and its read of that count (os_park.h).
static inline bool os_mutex_grantable(const Mutex_t *pMutex, bool bExclusive)
{
    // With three shared holders the word is 3: another shared request could enter, an exclusive
    // one could not.
    Int32_t w = __atomic_load_n(&pMutex->dwLockWord, __ATOMIC_SEQ_CST);
    return bExclusive ? w == 0 : w < OS_MUTEX_EXCLUSIVE;
}

// A release that may let a waiter in wakes the waiters parked on the word.
static inline void os_mutex_wake(MutexP_t pMutex)
{
    os_park_wake(&pMutex->dwLockWord);
}

// The budget is spent: sleep once, until a release of the lock or
// g_dwMutexSleepTimeout ms at most, recording the wait in the caller's
// descriptor and statistics.
static void os_mutex_sleep(ThreadInfoP_t pSelf, MutexP_t pMutex, MutexStats_t *pStat, bool bExclusive)
{
    struct timeval tBegin, tEnd;
    // The mutex and its class are entered in the descriptor before the status turns to waiting, so
    // that the status does not run ahead of what it refers to.
    if (pSelf != NULL) {
        pSelf->u.pMutex = pMutex;
        pSelf->u2.dwMutexType = (Id32_t)pMutex->dwMutexType;
        os_thread_set_status(pSelf, TS_WAITING_MUTEX);
    }
    if (DB_CFG_OS_STAT_ENABLED)
        os_stats_spinlock_wait(pMutex);
    // Taken after the statistics call, so the cost of that call is not counted as waiting time.
    gettimeofday(&tBegin, NULL);
    if (pSelf != NULL)
        pSelf->tStart = tBegin;
    OSParkSlot *pSlot = os_park_slot(&pMutex->dwLockWord);
    // Entering the slot must come before the test of the word. A release that came earlier is then
    // seen by the test, and a later one finds this thread counted as a waiter. In the opposite
    // order a release between the two steps could go unnoticed, and the thread would sleep out the
    // full timeout.
    const Uint32_t dwSeq = os_park_enter(pSlot);
    if (!os_mutex_grantable(pMutex, bExclusive))
        os_park_sleep(pSlot, dwSeq, g_dwMutexSleepTimeout);
    os_park_leave(pSlot);
    gettimeofday(&tEnd, NULL);
    // A wait is counted even when the test found the lock grantable and the thread did not sleep.
    // The caller still has to compete for the lock afterwards.
    if (pStat != NULL) {
        OSStatAdd<Count64_t>(&pStat->lwWaitCnt, 1);
        OSStatAddDouble(&pStat->fWaitTime, os_timeval_ms(&tBegin, &tEnd));
    }
    if (pSelf != NULL)
        os_thread_set_status(pSelf, TS_RUNNING);
}

// Returns only with the lock held. The acquisition is counted once, on entry, however many rounds
// follow.
void OSAcquireMutexX(MutexP_t pMutex, const char *)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    const Id_t dwClass = os_mutex_class(pMutex);
    const Int32_t dwOwn = (pSelf != NULL) ? OS_MUTEX_EXCLUSIVE + pSelf->dwThreadId : os_mutex_own_word();
    MutexStats_t *pStat = (pSelf != NULL) ? &pSelf->amMutexStat[dwClass] : NULL;
    if (pStat != NULL)
        OSStatAdd<Count64_t>(&pStat->lwAcquireCnt, 1);
    // The 200 in the class row is a marker, not the budget: it selects the high setting, which can
    // be changed at run time. With the defaults a marked class gets 200 tries a round and the
    // others 100.
    const Count32_t dwBudget = (OS_g_mcMutexInfo[dwClass].dwExclusiveSpinCnt == 200)
                                   ? g_dwMutexExclusiveHighSpinCnt
                                   : g_dwMutexExclusiveSpinCnt;
    for (;;) {
        // Tries happen only inside this loop, so the spin settings must be at least 1; with 0 the
        // thread would go from sleep to sleep without ever asking for the lock.
        for (Count32_t i = 0; i < dwBudget; i++) {
            // The plain read comes first because a failing compare-and-swap would still pull the
            // cache line away from the holder and the other spinners. The swap returns the old
            // word, so 0 means that this thread got the lock.
            if (OSAtomic32Read(&pMutex->dwLockWord) == 0 &&
                OSAtomic32Cas(&pMutex->dwLockWord, 0, dwOwn) == 0) {
                if (pStat != NULL)
                    OSStatAdd<Count64_t>(&pStat->lwSpinCnt, i + 1);
                return;
            }
            os_cpu_relax();
        }
        if (pStat != NULL)
            OSStatAdd<Count64_t>(&pStat->lwSpinCnt, dwBudget);
        os_mutex_sleep(pSelf, pMutex, pStat, true);
    }
}

// Raises the holder count by one, for example from 2 to 3, provided the word has not moved since
// it was read. It also fails when another shared holder came or went in between, so a failure does
// not prove an exclusive holder.
static inline Bool_t os_mutex_try_shared(MutexP_t pMutex)
{
    Int32_t w = OSAtomic32Read(&pMutex->dwLockWord);
    return w < OS_MUTEX_EXCLUSIVE && OSAtomic32Cas(&pMutex->dwLockWord, w, w + 1) == w;
}

// Works as the exclusive acquire does, but the class selects only the statistics slot, not the
// budget. Nothing in the word announces a waiting exclusive request, so new shared holders keep
// entering and a steady stream of them can hold an exclusive request off.
void OSAcquireMutexS(MutexP_t pMutex, const char *)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    const Id_t dwClass = os_mutex_class(pMutex);
    MutexStats_t *pStat = (pSelf != NULL) ? &pSelf->amMutexStat[dwClass] : NULL;
    if (pStat != NULL)
        OSStatAdd<Count64_t>(&pStat->lwAcquireCnt, 1);
    const Count32_t dwBudget = g_dwMutexSharedSpinCnt;
    for (;;) {
        for (Count32_t i = 0; i < dwBudget; i++) {
            if (os_mutex_try_shared(pMutex)) {
                if (pStat != NULL)
                    OSStatAdd<Count64_t>(&pStat->lwSpinCnt, i + 1);
                return;
            }
            os_cpu_relax();
        }
        if (pStat != NULL)
            OSStatAdd<Count64_t>(&pStat->lwSpinCnt, dwBudget);
        os_mutex_sleep(pSelf, pMutex, pStat, false);
    }
}

// One attempt without spinning, sleeping or statistics; on FALSE the lock is untouched and the
// caller holds nothing.
Bool_t OSTryAcquireMutexX(MutexP_t pMutex, const char *)
{
    return OSAtomic32Read(&pMutex->dwLockWord) == 0 &&
           OSAtomic32Cas(&pMutex->dwLockWord, 0, os_mutex_own_word()) == 0;
}

// FALSE can also come from a race with another shared request, so callers must not read it as
// "held exclusively".
Bool_t OSTryAcquireMutexS(MutexP_t pMutex, const char *)
{
    return os_mutex_try_shared(pMutex);
}

// The caller must know that the hold is exclusive: the store does not look at the old word and
// would wipe out the count of shared holders. The word is freed before the wake, since a sleeper
// woken earlier would find it still taken and sleep again.
void OSReleaseMutexX(MutexP_t pMutex)
{
    OSAtomic32Set(&pMutex->dwLockWord, 0);
    os_mutex_wake(pMutex);
}

// Only the last shared holder's release lets a waiter in (an exclusive
// one: shared requests wait only while the lock is held exclusively).
void OSReleaseMutexS(MutexP_t pMutex)
{
    // The add returns the word as it was. From 3 it goes to 2 and nobody is woken; from 1 it goes
    // to 0 and the wake below follows.
    Int32_t dwWas = OSAtomic32Add(&pMutex->dwLockWord, -1);
    KV_ASSERT(dwWas > 0 && dwWas < OS_MUTEX_EXCLUSIVE); // a shared hold was there to give back
    if (dwWas == 1)
        os_mutex_wake(pMutex);
}

void OSReleaseMutex(MutexP_t pMutex)
{
    // Reading first and acting afterwards is sound because the caller holds the lock: while it is
    // held exclusively no acquire can change the word, and while it is shared no new exclusive
    // holder can enter. The mode seen here therefore lasts until the release.
    if (OSAtomic32Read(&pMutex->dwLockWord) >= OS_MUTEX_EXCLUSIVE) {
        OSAtomic32Set(&pMutex->dwLockWord, 0);
        os_mutex_wake(pMutex);
    } else if (OSAtomic32Add(&pMutex->dwLockWord, -1) == 1) {
        os_mutex_wake(pMutex);
    }
}

// The caller must already hold the lock shared, because a 1 does not say whose hold it is. No wake
// is needed: the change lets nobody in.
Bool_t OSTryUpgradeMutex(MutexP_t pMutex, const char *)
{
    return OSAtomic32Read(&pMutex->dwLockWord) == 1 &&
           OSAtomic32Cas(&pMutex->dwLockWord, 1, os_mutex_own_word()) == 1;
}

Bool_t OSUpgradeMutex(MutexP_t pMutex, const char *szPlace)
{
    if (OSTryUpgradeMutex(pMutex, szPlace))
        return TRUE;
    // The shared hold has to go before waiting. If two holders both kept theirs while asking for
    // exclusive use, the word could never reach 0 and both would wait for ever. In the gap another
    // thread may take the lock and change the data, hence the FALSE.
    OSReleaseMutexS(pMutex);
    OSAcquireMutexX(pMutex, szPlace);
    return FALSE;
}

void OSDegradeMutex(MutexP_t pMutex)
{
    // Goes straight to 1 without passing through 0, so no exclusive request can slip in and what
    // the caller wrote is still unchanged when it reads on as a shared holder.
    OSAtomic32Set(&pMutex->dwLockWord, 1);
    os_mutex_wake(pMutex); // shared requests may come in now
}

// A shared hold of the calling thread gives FALSE, since a count carries no thread id.
Bool_t OSMutexHeldByMe(const Mutex_t *pMutex)
{
    return OSAtomic32Read(&pMutex->dwLockWord) == os_mutex_own_word() ? TRUE : FALSE;
}

// The answer describes the moment of the read. Unless the caller itself has a hold, it may be out
// of date on return.
Bool_t OSMutexIsHeld(const Mutex_t *pMutex)
{
    return OSAtomic32Read(&pMutex->dwLockWord) != 0 ? TRUE : FALSE;
}

// Takes no hold, in spite of the Try in its name: a free lock and one with shared holders both
// give TRUE, and an exclusive holder may enter a free lock right after the read.
Bool_t OSTryCheckMutexS(MutexP_t pMutex)
{
    return OSAtomic32Read(&pMutex->dwLockWord) < OS_MUTEX_EXCLUSIVE;
}
