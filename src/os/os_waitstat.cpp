// Wait-class names, per-thread statistics records, their collection and
// reports, and the optional per-lock wait table. See os_waitstat.h.
#include "src/os/os_waitstat.h"

#include <cstdlib>
#include <cstring>

#include "os/atomic.h"
#include "os/threadvar.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_latch.h"
#include "src/os/os_mutex.h"
#include "src/os/os_thread.h"

// Sums wait and I/O counters that running threads keep in their own descriptors, and prints them.
// Collectors and reports walk the descriptor table by index without a lock, reading each counter
// atomically, so the totals of a busy system are not one consistent instant. Summaries add the
// live records to OS_g_historicalStat, which holds the figures of detached threads. A separate
// table at the end counts waits per lock address; it must be started before it records anything,
// and its contents are guarded by one mutex. The names below are matched to SemaType_t by
// position, so both lists must change together.
const SemaClass_t OS_g_scSemaInfo[SEMA_MAX_TYPES] = {
    {"SEMA_DEFAULT"},
    {"SEMA_INIT_THREAD"},
    {"SLEEP_JOIN_THREAD"},
    {"SEMA_LOG_FLUSH"},
    {"SEMA_LM_SUSPEND_ON_LOCK"},
    {"SEMA_ON_LOG_FLUSH"},
    {"SEMA_ON_BUF_FLUSH_REQUEST"},
    {"SEMA_BUF_FREESCANNER"},
    {"SEMA_BUF_DBWRITER"},
    {"SEMA_TXN_CHECKPOINT"},
    {"SLEEP_OS_MQU"},
    {"SLEEP_OS_AIO_1"},
    {"SLEEP_OS_AIO_2"},
    {"SLEEP_OS_AIO_3"},
    {"SLEEP_OS_AIO_4"},
    {"SLEEP_OS_AIO_5"},
    {"SLEEP_OS_IO"},
    {"SLEEP_USEG_CREATE"},
    {"SLEEP_USEG_TXN_COMMIT"},
    {"SLEEP_USEG_BLOCK_ALLOC"},
    {"SLEEP_TM_RECOVERY_INIT"},
    {"SLEEP_TM_RECOVERY_WORKING"},
    {"SLEEP_TM_RECOVERY_END"},
    {"SLEEP_LOG_FILE_EXTEND"},
    {"SLEEP_CF_SEARCH"},
    {"SLEEP_BUFFER_ALLOC_FREE_FRAME"},
    {"SLEEP_BUFFER_ALLOC_FLUSH_REQUEST"},
    {"SLEEP_BUFFER_WAIT_FLUSH"},
    {"SLEEP_DBA"},
    {"SLEEP_DDL_MVIEW"},
    {"SLEEP_STAT_DELAY"},
    {"SLEEP_WAIT_SESSION"},
    {"SLEEP_SEG_SEARCH"},
    {"SLEEP_LOG_PARA_READ_RESULT_IS_FULL"},
    {"SLEEP_LOG_PARA_READ_NEXT_WAIT_RESULT"},
    {"SLEEP_LOG_PARA_READ_WAIT_FIRST_RESULT"},
    {"SLEEP_PIPE"},
    {"SLEEP_UNKNOWN"},
};

OSStat_t OS_g_historicalStat;
Bool_t DB_CFG_OS_STAT_ENABLED = FALSE;

// The record must start at zero because the counters are only ever added to. Returns NULL when the
// chosen allocator fails.
OSStatP_t os_stat_init(void)
{
    if (gt_Vars != NULL && gt_Vars->hPrivateHeap != NULL)
        return (OSStatP_t)OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(OSStat_t));
    return (OSStatP_t)calloc(1, sizeof(OSStat_t));
}

// The allocator is chosen again from the calling thread's present state, not from the record. A
// record must therefore be freed while the thread has the same kind of heap it had at
// os_stat_init.
void os_stat_destroy(OSStatP_t pStat)
{
    if (pStat == NULL)
        return;
    if (gt_Vars != NULL && gt_Vars->hPrivateHeap != NULL)
        OSFreeHeap(pStat);
    else
        free(pStat);
}

// Both records are read and written with relaxed atomic accesses: the
// source may be a running thread's own record.
template <size_t N>
static void os_add_counters(Count64_t (&aInto)[N], const Count64_t (&aFrom)[N])
{
    // N is deduced from both arguments, so arrays of different lengths do not compile. The load
    // and the store are separate steps, not one atomic add: two threads adding into the same
    // target could lose one of the sums.
    for (size_t i = 0; i < N; i++)
        OSStatStore<Count64_t>(&aInto[i], OSStatRead(&aInto[i]) + OSStatRead(&aFrom[i]));
}

static void os_add_counter(Count64_t *pInto, const Count64_t *pFrom)
{
    OSStatStore<Count64_t>(pInto, OSStatRead(pInto) + OSStatRead(pFrom));
}

// The target needs a single writer at a time, while the source may keep changing. Fields are
// listed by hand, so a counter added to SynchStat_t or IOStat_t stays out of the summaries until
// it gets a line here.
void os_combine_stat(OSStatP_t pInto, const OSStat_t *pFrom)
{
    if (pInto == NULL || pFrom == NULL)
        return;
    os_add_counters(pInto->synchStat.alwSleepWaits, pFrom->synchStat.alwSleepWaits);
    os_add_counters(pInto->synchStat.alwSleepCosts, pFrom->synchStat.alwSleepCosts);
    os_add_counters(pInto->synchStat.alwEventWaits, pFrom->synchStat.alwEventWaits);
    os_add_counters(pInto->synchStat.alwEventCosts, pFrom->synchStat.alwEventCosts);
    os_add_counters(pInto->synchStat.alwSuspendWaits, pFrom->synchStat.alwSuspendWaits);
    os_add_counters(pInto->synchStat.alwSuspendCosts, pFrom->synchStat.alwSuspendCosts);
    os_add_counters(pInto->synchStat.alwUserDefined, pFrom->synchStat.alwUserDefined);
    const IOStat_t *f = &pFrom->ioStat;
    IOStat_t *t = &pInto->ioStat;
    os_add_counter(&t->lwPageReadTimes, &f->lwPageReadTimes);
    os_add_counter(&t->lwPageReadSizes, &f->lwPageReadSizes);
    os_add_counter(&t->lwPageReadCosts, &f->lwPageReadCosts);
    os_add_counter(&t->lwPageWriteTimes, &f->lwPageWriteTimes);
    os_add_counter(&t->lwPageWriteSizes, &f->lwPageWriteSizes);
    os_add_counter(&t->lwPageWriteCosts, &f->lwPageWriteCosts);
    os_add_counter(&t->lwBlockReadTimes, &f->lwBlockReadTimes);
    os_add_counter(&t->lwBlockReadSizes, &f->lwBlockReadSizes);
    os_add_counter(&t->lwBlockReadCosts, &f->lwBlockReadCosts);
    os_add_counter(&t->lwBlockWriteTimes, &f->lwBlockWriteTimes);
    os_add_counter(&t->lwBlockWriteSizes, &f->lwBlockWriteSizes);
    os_add_counter(&t->lwBlockWriteCosts, &f->lwBlockWriteCosts);
}

void OSRecordUserEvent(Id_t n)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    // A thread without a descriptor or a record drops the event silently, so callers need no check
    // of their own. With USERDEFINED_MAX_NUMBER at 2, the entries are 0 and 1.
    if (pSelf != NULL && pSelf->osStat != NULL && n < USERDEFINED_MAX_NUMBER)
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwUserDefined[n], 1);
}

// Descriptors that exist; the table may grow meanwhile, the count only rises.
static Count_t os_descriptor_count(void)
{
    // Before the descriptor table exists the count is 0, which makes the loops of the collectors
    // and of OSDumpStat do nothing.
    if (OS_g_apThreadInfo == NULL)
        return 0;
    return __atomic_load_n(&OS_g_dwCurThreadMaxCount, __ATOMIC_ACQUIRE);
}

// Adds to what pRecord already holds, so the caller zeroes it first, as os_dump_stat_new does.
// Descriptors are counted whatever their thread's status, unlike OSDumpStat, which skips inactive
// ones.
void os_collect_sema_stat_new(SemaStats_t *pRecord, Id_t dwClass)
{
    if (pRecord == NULL || dwClass >= SEMA_MAX_TYPES)
        return;
    // The count is taken once; a thread whose descriptor is added during the loop is left for the
    // next collection.
    Count_t n = os_descriptor_count();
    for (Count_t i = 0; i < n; i++) {
        ThreadInfoP_t p = os_thread_info((Thread_t)i);
        if (p == NULL)
            continue;
        pRecord->lwWaitCnt += OSStatRead(&p->asSemaStat[dwClass].lwWaitCnt);
        pRecord->fWaitTime += OSStatReadDouble(&p->asSemaStat[dwClass].fWaitTime);
    }
}

// Serves mutexes and latches alike, since LatchStats_t is another name for MutexStats_t. pRecord
// is private to the collector and needs no atomic access; pFrom may belong to a running thread.
static void os_collect_lock_stat(MutexStats_t *pRecord, const MutexStats_t *pFrom)
{
    pRecord->lwAcquireCnt += OSStatRead(&pFrom->lwAcquireCnt);
    pRecord->lwSpinCnt += OSStatRead(&pFrom->lwSpinCnt);
    pRecord->lwWaitCnt += OSStatRead(&pFrom->lwWaitCnt);
    pRecord->fWaitTime += OSStatReadDouble(&pFrom->fWaitTime);
}

void os_collect_mutex_stat_new(MutexStats_t *pRecord, Id_t dwClass)
{
    if (pRecord == NULL || dwClass >= MUTEX_MAX_TYPES)
        return;
    Count_t n = os_descriptor_count();
    for (Count_t i = 0; i < n; i++) {
        ThreadInfoP_t p = os_thread_info((Thread_t)i);
        if (p != NULL)
            os_collect_lock_stat(pRecord, &p->amMutexStat[dwClass]);
    }
}

void os_collect_latch_stat_new(LatchStats_t *pRecord, Id_t dwClass)
{
    if (pRecord == NULL || dwClass >= LATCH_MAX_TYPES)
        return;
    Count_t n = os_descriptor_count();
    for (Count_t i = 0; i < n; i++) {
        ThreadInfoP_t p = os_thread_info((Thread_t)i);
        if (p != NULL)
            os_collect_lock_stat(pRecord, &p->alLatchStat[dwClass]);
    }
}

// ---------------------------------------------------------------------------
// Reports.

static void os_print_io_lines(FILE *fp, const char *szTotal, Count64_t lwReads, Count64_t lwReadCost,
                              Count64_t lwReadBytes, Count64_t lwWrites, Count64_t lwWriteCost,
                              Count64_t lwWriteBytes)
{
    // There is a single I/O entry per kind, so the detail line, numbered 0, and the total line
    // carry the same figures. Costs are divided by 1000 to print milliseconds, and the fraction is
    // dropped: 2500 prints as 2.
    fprintf(
        fp,
        "\t第%d个，读%lld次，读等待时间合计%lld毫秒，读长度合计%lld字节，写%lld次， 写等待时间合计%lld毫秒， "
        "写长度合计%lld字节\n",
        0, (long long)lwReads, (long long)(lwReadCost / 1000), (long long)lwReadBytes, (long long)lwWrites,
        (long long)(lwWriteCost / 1000), (long long)lwWriteBytes);
    fprintf(fp,
            "%s读%lld次，读等待时间合计%lld毫秒，读长度合计%lld字节，写%lld次， 写等待时间合计%lld毫秒， "
            "写长度合计%lld字节\n",
            szTotal, (long long)lwReads, (long long)(lwReadCost / 1000), (long long)lwReadBytes,
            (long long)lwWrites, (long long)(lwWriteCost / 1000), (long long)lwWriteBytes);
}

// szTotal is itself a printf format and must take exactly two long long values, the waits first
// and then the milliseconds.
static void os_print_wait_group(FILE *fp, const char *szHead, const char *szTotal, const Count64_t *alwWaits,
                                const Count64_t *alwCosts, int n)
{
    long long lwWaits = 0, lwCosts = 0;
    fputs(szHead, fp);
    for (int i = 0; i < n; i++) {
        long long w = (long long)OSStatRead(&alwWaits[i]);
        // Each cost is cut to whole milliseconds before it is summed, so the total agrees with the
        // printed lines. Two entries of 1500 and 1700 microseconds print as 1 and 1 and total 2,
        // although together they make 3.2 ms.
        long long c = (long long)OSStatRead(&alwCosts[i]) / 1000;
        fprintf(fp, "\t第%d个，等待%lld次，等待时间合计%lld毫秒\n", i, w, c);
        lwWaits += w;
        lwCosts += c;
    }
    fprintf(fp, szTotal, lwWaits, lwCosts);
}

// Works on a running thread's record as well as on a private sum, because every counter is read
// atomically. A NULL name prints as an empty line.
void os_print_stat_info(FILE *fp, const char *szName, const OSStat_t *pStat)
{
    if (fp == NULL || pStat == NULL)
        return;
    const SynchStat_t *s = &pStat->synchStat;
    fprintf(fp, "--------------------------------------------\n%s\n", szName != NULL ? szName : "");
    os_print_wait_group(fp, "Event等待信息\n", "Event共计等待%lld次，等待时间合计%lld毫秒\n\n\n------\n",
                        s->alwEventWaits, s->alwEventCosts, EVENT_MAX_NUMBER);
    os_print_wait_group(fp, "Sleep等待信息\n", "Sleep共计等待%lld次，等待时间合计%lld毫秒\n\n\n------\n",
                        s->alwSleepWaits, s->alwSleepCosts, SLEEP_MAX_NUMBER);
    os_print_wait_group(fp, "Suspend等待信息\n", "Suspend共计等待%lld次，等待时间合计%lld毫秒\n\n\n------\n",
                        s->alwSuspendWaits, s->alwSuspendCosts, SUSPEND_MAX_NUMBER);
    fputs("UserDefeindEvent信息\n", fp);
    for (int i = 0; i < USERDEFINED_MAX_NUMBER; i++)
        fprintf(fp, "\t第%d个，发生%lld次\n", i, (long long)OSStatRead(&s->alwUserDefined[i]));
    fputs("\n\n\n------\n", fp);
    const IOStat_t *io = &pStat->ioStat;
    fputs("Block访问信息\n", fp);
    // The arguments go count, cost, size, while IOStat_t declares count, size, cost. All are
    // Count64_t, so the compiler would not notice a swap.
    os_print_io_lines(fp, "Block访问统计信息合计，", OSStatRead(&io->lwBlockReadTimes),
                      OSStatRead(&io->lwBlockReadCosts), OSStatRead(&io->lwBlockReadSizes),
                      OSStatRead(&io->lwBlockWriteTimes), OSStatRead(&io->lwBlockWriteCosts),
                      OSStatRead(&io->lwBlockWriteSizes));
    fputs("Page访问信息\n", fp);
    os_print_io_lines(fp, "Page访问统计信息合计，", OSStatRead(&io->lwPageReadTimes),
                      OSStatRead(&io->lwPageReadCosts), OSStatRead(&io->lwPageReadSizes),
                      OSStatRead(&io->lwPageWriteTimes), OSStatRead(&io->lwPageWriteCosts),
                      OSStatRead(&io->lwPageWriteSizes));
    fputs("-----The End-----\n\n\n", fp);
}

// An unknown mode, or a current thread without a record, prints nothing at all.
void OSDumpStat(FILE *fp, Mode_t dwMode)
{
    if (fp == NULL)
        return;
    if (dwMode == OS_DUMP_CURRENT_THREAD) {
        ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
        if (pSelf != NULL && pSelf->osStat != NULL)
            os_print_stat_info(fp, pSelf->szName, pSelf->osStat);
        return;
    }
    if (dwMode != OS_DUMP_SUMMARY && dwMode != OS_DUMP_EVERY_DETAILS)
        return;
    OSStat_t sum;
    memset(&sum, 0, sizeof(sum));
    Count_t n = os_descriptor_count();
    for (Count_t i = 0; i < n; i++) {
        ThreadInfoP_t p = os_thread_info((Thread_t)i);
        // The totals of detached threads come from OS_g_historicalStat below, so inactive
        // descriptors are left out of the walk.
        if (p == NULL || os_thread_status(p) == TS_INACTIVE)
            continue;
        // The pointer is loaded once into a local, so the NULL test, the print and the sum all use
        // the same record.
        OSStatP_t pStat = __atomic_load_n(&p->osStat, __ATOMIC_ACQUIRE);
        if (pStat == NULL)
            continue;
        // Printing and summing read the counters separately. For a running thread the summary can
        // thus be slightly ahead of the detail printed just before it.
        if (dwMode == OS_DUMP_EVERY_DETAILS)
            os_print_stat_info(fp, p->szName, pStat);
        os_combine_stat(&sum, pStat);
    }
    os_combine_stat(&sum, &OS_g_historicalStat);
    os_print_stat_info(fp, "Summary", &sum);
}

// Writes to standard output and covers only the class counters of the descriptors, not the
// OSStat_t records that OSDumpStat reports. Wait times are already in milliseconds here and are
// printed without conversion.
void os_dump_stat_new(void)
{
    printf("Sema Stat...\n");
    for (Id_t c = 0; c < SEMA_MAX_TYPES; c++) {
        // A fresh zeroed record for each class; reusing one would carry the previous class's sums
        // into the next line.
        SemaStats_t r{};
        os_collect_sema_stat_new(&r, c);
        printf("\t%-32s: Wait %10llu, Time %10.2fms\n", OS_g_scSemaInfo[c].szName,
               (unsigned long long)r.lwWaitCnt, r.fWaitTime);
    }
    printf("Mutex Stat...\n");
    for (Id_t c = 0; c < MUTEX_MAX_TYPES; c++) {
        MutexStats_t r{};
        os_collect_mutex_stat_new(&r, c);
        printf("\t%-32s: Acquire %10llu, Spin %10llu, Wait %10llu, Time %10.2fms\n",
               OS_g_mcMutexInfo[c].szName, (unsigned long long)r.lwAcquireCnt,
               (unsigned long long)r.lwSpinCnt, (unsigned long long)r.lwWaitCnt, r.fWaitTime);
    }
    printf("Latch Stat...\n");
    for (Id_t c = 0; c < LATCH_MAX_TYPES; c++) {
        LatchStats_t r{};
        os_collect_latch_stat_new(&r, c);
        printf("\t%-32s: Acquire %10llu, Spin %10llu, Wait %10llu, Time %10.2fms\n",
               OS_g_lcLatchInfo[c].szName, (unsigned long long)r.lwAcquireCnt,
               (unsigned long long)r.lwSpinCnt, (unsigned long long)r.lwWaitCnt, r.fWaitTime);
    }
}

// ---------------------------------------------------------------------------
// Per-lock wait table. It is process-wide but started and stopped by each
// thread's attach and detach: a count of users keeps it alive until the last
// one stops it, and a system mutex guards its buckets.

static Os_Stat_Info **OS_STAT_HASH = NULL;
static Count32_t Os_Stat_Node_Num = 0;
// Waits counted over all registered locks since the table was started. Resetting a single lock
// does not lower it.
static Count32_t Os_Stat_WaitNode_Num = 0;
// Lets the register and wait calls leave without taking the mutex while the table is off. It is
// only a hint: OS_STAT_HASH is tested again under the mutex.
static Bool_t Os_Stat_Init = FALSE;
// Read and changed only with os_m_mtxStat held.
static Count_t os_m_dwStatUsers = 0;
static pthread_mutex_t os_m_mtxStat = PTHREAD_MUTEX_INITIALIZER;

// Zeroed memory is relied on: an all-NULL bucket array is an empty table. os_stat_free repeats the
// same test of OS_g_hGlobalHeap, so the heap must not appear or vanish between an allocation and
// its release.
static void *os_stat_alloc(Size_t n)
{
    return OS_g_hGlobalHeap != NULL ? OSCallocHeap(OS_g_hGlobalHeap, n) : calloc(1, n);
}

static void os_stat_free(void *p)
{
    if (OS_g_hGlobalHeap != NULL)
        OSFreeHeap(p);
    else
        free(p);
}

// The caller holds os_m_mtxStat and has checked that OS_STAT_HASH is not NULL. Address 4096 falls
// in bucket 4096 % 607 = 454, and so does 4703, hence the comparison of the full address along the
// chain.
static Os_Stat_Info *os_stat_find(const void *pAddr)
{
    Id64_t a = (Id64_t)(uintptr_t)pAddr;
    for (Os_Stat_Info *e = OS_STAT_HASH[a % OS_STAT_HASH_BUCKETS]; e != NULL; e = e->ptrnext) {
        if (e->Spinlock_Addr == a)
            return e;
    }
    return NULL;
}

// Only the first user allocates; later ones just raise the count. Each successful call needs one
// os_stats_destroy. A failed call is not counted and must not be paired with one, and the next
// caller tries the allocation again.
Bool_t os_stats_initialize(void)
{
    Bool_t bOk = TRUE;
    os_mutex_lock(&os_m_mtxStat);
    if (os_m_dwStatUsers == 0) {
        OS_STAT_HASH = (Os_Stat_Info **)os_stat_alloc(sizeof(Os_Stat_Info *) * OS_STAT_HASH_BUCKETS);
        if (OS_STAT_HASH == NULL) {
            bOk = FALSE;
        } else {
            Os_Stat_Node_Num = 0;
            Os_Stat_WaitNode_Num = 0;
            // Set last, once the buckets and counters are ready.
            __atomic_store_n(&Os_Stat_Init, TRUE, __ATOMIC_RELEASE);
        }
    }
    if (bOk)
        os_m_dwStatUsers++;
    os_mutex_unlock(&os_m_mtxStat);
    return bOk;
}

void os_stats_destroy(void)
{
    os_mutex_lock(&os_m_mtxStat);
    // After three starts, the first two stops only lower the count to 1, and the third frees the
    // table. A stop with no users left is ignored.
    if (os_m_dwStatUsers > 0 && --os_m_dwStatUsers == 0) {
        // Cleared before the entries are freed, so new callers turn away early. Those already
        // waiting for the mutex find OS_STAT_HASH NULL afterwards.
        __atomic_store_n(&Os_Stat_Init, FALSE, __ATOMIC_RELEASE);
        for (int b = 0; b < OS_STAT_HASH_BUCKETS; b++) {
            Os_Stat_Info *e = OS_STAT_HASH[b];
            while (e != NULL) {
                // The link is saved first because the entry holding it is about to be freed.
                Os_Stat_Info *pNext = e->ptrnext;
                os_stat_free(e->sLockName);
                os_stat_free(e);
                e = pNext;
            }
        }
        os_stat_free(OS_STAT_HASH);
        OS_STAT_HASH = NULL;
    }
    os_mutex_unlock(&os_m_mtxStat);
}

// With the table off this returns TRUE, so creating a lock does not fail for lack of statistics;
// FALSE means memory ran out or the table was stopped meanwhile. The name is copied, so the
// caller's string may go away.
Bool_t os_stats_spinlock_new_spinlock(const void *pAddr, const char *szName)
{
    if (!__atomic_load_n(&Os_Stat_Init, __ATOMIC_ACQUIRE))
        return TRUE;
    Bool_t bOk = FALSE;
    os_mutex_lock(&os_m_mtxStat);
    if (OS_STAT_HASH != NULL) {
        Os_Stat_Info *e = (Os_Stat_Info *)os_stat_alloc(sizeof(Os_Stat_Info));
        size_t nName = strlen(szName != NULL ? szName : "");
        // Skipped when the entry itself could not be allocated. The extra byte holds the
        // terminator: "abc" takes 4 bytes.
        char *szCopy = e != NULL ? (char *)os_stat_alloc(nName + 1) : NULL;
        if (e != NULL && szCopy != NULL) {
            memcpy(szCopy, szName != NULL ? szName : "", nName + 1);
            Id64_t a = (Id64_t)(uintptr_t)pAddr;
            e->Spinlock_Addr = a;
            e->sLockName = szCopy;
            e->SpinLockWaitNum = 0;
            // New entries go to the head of the chain and no duplicate check is made. If an
            // address is registered again, os_stat_find returns the newest entry, and later waits
            // count there.
            e->ptrnext = OS_STAT_HASH[a % OS_STAT_HASH_BUCKETS];
            OS_STAT_HASH[a % OS_STAT_HASH_BUCKETS] = e;
            Os_Stat_Node_Num++;
            bOk = TRUE;
        } else if (e != NULL) {
            os_stat_free(e);
        }
    }
    os_mutex_unlock(&os_m_mtxStat);
    return bOk;
}

// TRUE only when the wait was counted. FALSE covers a table that is off and a lock that was not
// registered with os_stats_spinlock_new_spinlock.
Bool_t os_stats_spinlock_wait(const void *pAddr)
{
    if (!__atomic_load_n(&Os_Stat_Init, __ATOMIC_ACQUIRE))
        return FALSE;
    Bool_t bOk = FALSE;
    os_mutex_lock(&os_m_mtxStat);
    if (OS_STAT_HASH != NULL) {
        Os_Stat_Info *e = os_stat_find(pAddr);
        if (e != NULL) {
            e->SpinLockWaitNum++;
            Os_Stat_WaitNode_Num++;
            bOk = TRUE;
        }
    }
    os_mutex_unlock(&os_m_mtxStat);
    return bOk;
}

// Zeroes one lock's own count and keeps its entry, so the lock drops out of the dump until it
// waits again. FALSE when the table is off or the address is unknown.
Bool_t os_stats_spinlock_reset(const void *pAddr)
{
    Bool_t bOk = FALSE;
    os_mutex_lock(&os_m_mtxStat);
    if (OS_STAT_HASH != NULL) {
        Os_Stat_Info *e = os_stat_find(pAddr);
        if (e != NULL) {
            e->SpinLockWaitNum = 0;
            bOk = TRUE;
        }
    }
    os_mutex_unlock(&os_m_mtxStat);
    return bOk;
}

Bool_t os_stats_spinlock_reset_all(void)
{
    return TRUE;
}

Bool_t os_stats_spinlock_free_spinlock(const void *)
{
    return TRUE;
}

void os_stat_dump_spinlock_stats(FILE *fp)
{
    if (fp == NULL)
        return;
    // Held for the whole report so that the last os_stats_destroy cannot free entries being
    // printed; threads recording a wait block until it ends.
    os_mutex_lock(&os_m_mtxStat);
    fprintf(fp, "SpinLockNum：%d\n", (int)Os_Stat_Node_Num);
    fprintf(fp, "SpinLockWaitNum：%d\n", (int)Os_Stat_WaitNode_Num);
    if (OS_STAT_HASH != NULL) {
        for (int b = 0; b < OS_STAT_HASH_BUCKETS; b++) {
            for (Os_Stat_Info *e = OS_STAT_HASH[b]; e != NULL; e = e->ptrnext) {
                // Locks that have not waited are left out of the list, though SpinLockNum above
                // includes them.
                if (e->SpinLockWaitNum == 0)
                    continue;
                fprintf(fp, "SpinLockName: %s. ", e->sLockName);
                fprintf(fp, "SpinLockWaitNum: %d. ", (int)e->SpinLockWaitNum);
                fprintf(fp, "SpinLockAddr: %llx.\n", (unsigned long long)e->Spinlock_Addr);
            }
        }
    }
    os_mutex_unlock(&os_m_mtxStat);
}
