// Thread table, thread creation, the thread pool and the wait-for chain.
// See os_thread.h.
#include "src/os/os_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "os/atomic.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "src/os/os_park.h"

// Hands out thread descriptors from a table that grows in batches, runs each new thread through
// start-up and end, and keeps a second, smaller pool of numbered worker threads. A creator takes a
// descriptor, fills it, starts the thread and sleeps on its own semaphore until the child reports
// success or failure. At its end a thread moves its statistics into a collector descriptor and
// gives its own back, at once or through the waiter that joins it. One spin lock guards the free
// list, the hand-over to a joiner and the wait-for links; the pool has its own lock.
ThreadInfoP_t *OS_g_apThreadInfo = NULL;
// The slots below this count have been filled. It is raised only after a whole batch is in place,
// so a reader that sees the new count finds the descriptors too.
volatile Count_t OS_g_dwCurThreadMaxCount = 0;
// Set when a registration is refused because the pool has reached OS_THREAD_POOL_MAX; starting the
// table or the pool clears it.
Bool_t OS_m_bThreadPoolLimitError = FALSE;
// NULL in a thread that has no descriptor, so users of it must allow for that.
__thread ThreadInfoP_t OS_mt_pSelfInfo = NULL;

// Linked through pNext. Outside start-up and shut-down, OS_m_mThreadSpinLock must be held to touch
// it.
static ThreadInfoP_t OS_m_ptThreadFreeList = NULL;
static SpinLock_t OS_m_mThreadSpinLock;
// No thread runs on this descriptor; it gathers the statistics of threads that have ended.
static ThreadInfoP_t OS_m_ptCollectThreadInfo = NULL;
static ThreadInfoP_t OS_m_ptMainThreadInfo = NULL;
// NULL before the pool is set up and after it is destroyed; the pool calls then answer 0, NULL or
// FALSE, or do nothing.
static ThreadPoolP_t OS_m_pThreadPool = NULL;

// Generator state of a thread without a descriptor.
static __thread Uint32_t os_mt_dwRandomFallback = 1;

// ---------------------------------------------------------------------------
// Descriptor access. The table's slots and count are published with release
// stores and read with acquire loads, so lock-free readers (resume, reports)
// see whole descriptors.

ThreadInfoP_t os_thread_info(Thread_t dwThreadId)
{
    ThreadInfoP_t *ap = __atomic_load_n(&OS_g_apThreadInfo, __ATOMIC_ACQUIRE);
    // The sign is tested first, because a negative id would turn into a huge index in the unsigned
    // comparison below.
    if (ap == NULL || dwThreadId < 0)
        return NULL;
    if ((Count_t)dwThreadId >= __atomic_load_n(&OS_g_dwCurThreadMaxCount, __ATOMIC_ACQUIRE))
        return NULL;
    return __atomic_load_n(&ap[dwThreadId], __ATOMIC_ACQUIRE);
}

ThrStatus_t os_thread_status(ThreadInfoP_t pInfo)
{
    return (ThrStatus_t)__atomic_load_n((Int32_t *)&pInfo->dwStatus, __ATOMIC_ACQUIRE);
}

void os_thread_set_status(ThreadInfoP_t pInfo, ThrStatus_t dwStatus)
{
    // The status is read and written as a 32-bit integer, and OSWaitThreadToFinish parks on the
    // same word, so the enum must keep that size.
    static_assert(sizeof(ThrStatus_t) == sizeof(Int32_t));
    __atomic_store_n((Int32_t *)&pInfo->dwStatus, (Int32_t)dwStatus, __ATOMIC_RELEASE);
}

Thread_t OSGetCurrentThreadId(void)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf != NULL)
        return pSelf->dwThreadId;
    return gt_Vars != NULL ? gt_Vars->dwCurThread : 0;
}

ThreadInfoP_t OSGetCurrentThreadInfo(void)
{
    return OS_mt_pSelfInfo;
}

ThreadInfoP_t os_thread_collector(void)
{
    return OS_m_ptCollectThreadInfo;
}

Thread_t os_thread_self(void)
{
    // Only the low 32 bits of the handle survive, so this value cannot be used for joining;
    // hSystemThread keeps the whole handle.
    return (Thread_t)(Uint32_t)(uintptr_t)pthread_self();
}

// ---------------------------------------------------------------------------
// Table start-up, growth and shut-down.

static void os_thr_free_descriptor(ThreadInfoP_t p)
{
    OSDestroySema(&p->sSema);
    OSDestroySema(&p->sLatchSema);
    OSDestroyMutex(&p->sSpin);
    free(p);
}

// Adds a whole batch or nothing. The caller holds OS_m_mThreadSpinLock, or is start-up code with
// no other threads yet.
Bool_t os_thr_extend(void)
{
    Count_t dwFirst = OS_g_dwCurThreadMaxCount;
    // The table has OS_MAX_THREADS slots, and a batch that would not fit completely is refused.
    if (dwFirst + OS_THREAD_BATCH > OS_MAX_THREADS)
        return FALSE;
    for (Count_t i = dwFirst; i < dwFirst + OS_THREAD_BATCH; i++) {
        ThreadInfoP_t p = (ThreadInfoP_t)calloc(1, sizeof(ThreadInfo_t));
        Bool_t bOk = (p != NULL);
        if (bOk) {
            p->dwStatus = TS_INACTIVE;
            // The index seeds the generator, so descriptors begin with different random sequences.
            p->dwRandom = (Uint32_t)i;
            p->dwThreadId = (Thread_t)i;
            bOk = OSInitializeSema(&p->sSema);
            // A descriptor that is only half built is undone here, as the clean-up of the batch
            // below covers just the finished ones before it.
            if (bOk && !OSInitializeSema(&p->sLatchSema)) {
                OSDestroySema(&p->sSema);
                bOk = FALSE;
            }
            if (!bOk) {
                free(p);
                p = NULL;
            }
        }
        if (!bOk) {
            // Destroy what this batch made so far.
            for (Count_t j = dwFirst; j < i; j++) {
                os_thr_free_descriptor(OS_g_apThreadInfo[j]);
                OS_g_apThreadInfo[j] = NULL;
            }
            return FALSE;
        }
        OSInitializeMutex(&p->sSpin, SPIN_LATCH_INTERNAL_WAIT, (Id32_t)i, INVALID_ID32);
        // The slot still lies beyond the published count, so os_thread_info does not hand it out
        // yet.
        __atomic_store_n(&OS_g_apThreadInfo[i], p, __ATOMIC_RELEASE);
    }
    // Chain the batch in index order behind the current free list head.
    for (Count_t i = dwFirst; i < dwFirst + OS_THREAD_BATCH; i++)
        OS_g_apThreadInfo[i]->pNext = (i + 1 < dwFirst + OS_THREAD_BATCH) ? OS_g_apThreadInfo[i + 1] : NULL;
    // The last new descriptor leads on to the old list and the first becomes its head, so
    // descriptors are taken in rising index order.
    OS_g_apThreadInfo[dwFirst + OS_THREAD_BATCH - 1]->pNext = OS_m_ptThreadFreeList;
    OS_m_ptThreadFreeList = OS_g_apThreadInfo[dwFirst];
    // Raising the count comes last: it is what makes the batch visible to readers that take no
    // lock.
    __atomic_store_n(&OS_g_dwCurThreadMaxCount, dwFirst + OS_THREAD_BATCH, __ATOMIC_RELEASE);
    return TRUE;
}

// Needs the same lock as the list itself, except during start-up. NULL means that the list is
// empty.
static ThreadInfoP_t os_thr_pop_free(void)
{
    ThreadInfoP_t p = OS_m_ptThreadFreeList;
    if (p != NULL) {
        OS_m_ptThreadFreeList = p->pNext;
        p->pNext = NULL;
    }
    return p;
}

Bool_t os_thr_init(void)
{
    // The pointer table is allocated at full size once, so growth never moves it under a reader.
    OS_g_apThreadInfo = (ThreadInfoP_t *)calloc(OS_MAX_THREADS, sizeof(ThreadInfoP_t));
    if (OS_g_apThreadInfo == NULL)
        return FALSE;
    OSInitializeMutex(&OS_m_mThreadSpinLock, SPIN_THREAD_MANAGEMENT, INVALID_ID32, INVALID_ID32);
    OS_g_dwCurThreadMaxCount = 0;
    OS_m_ptThreadFreeList = NULL;
    if (!os_thr_extend()) {
        OSDestroyMutex(&OS_m_mThreadSpinLock);
        free(OS_g_apThreadInfo);
        OS_g_apThreadInfo = NULL;
        return FALSE;
    }
    // The first batch is chained from index 0, so the collector gets id 0 and the main thread id
    // 1. That leaves 0 free to mean "no thread" in calls such as OSCreateThread.
    OS_m_ptCollectThreadInfo = os_thr_pop_free();
    OS_m_ptMainThreadInfo = os_thr_pop_free();
    ThreadInfoP_t pMain = OS_m_ptMainThreadInfo;
    os_set_thread_info(pMain, NULL, NULL, "Main", 0);
    pMain->dwParentThreadId = 0;
    pMain->dwRealThreadId = os_thread_self();
    __atomic_store_n(&pMain->dwActiveFlag, 1, __ATOMIC_RELEASE);
    if (gt_Vars != NULL)
        gt_Vars->dwCurThread = pMain->dwThreadId;
    // From here on the main thread counts as an engine thread and may create others.
    OS_mt_pSelfInfo = pMain;
    OS_m_bThreadPoolLimitError = FALSE;
    return TRUE;
}

void os_thr_destroy(void)
{
    if (OS_g_apThreadInfo == NULL)
        return;
    // The caller's own descriptor is about to be freed, so the pointer goes first and nothing
    // below can work through it.
    OS_mt_pSelfInfo = NULL;
    // The descriptors are really freed here. Readers of the table take no lock, so other threads
    // must have stopped using it by now.
    for (Count_t i = OS_g_dwCurThreadMaxCount; i > 0; i--) {
        if (OS_g_apThreadInfo[i - 1] != NULL)
            os_thr_free_descriptor(OS_g_apThreadInfo[i - 1]);
        OS_g_apThreadInfo[i - 1] = NULL;
    }
    OSDestroyMutex(&OS_m_mThreadSpinLock);
    __atomic_store_n(&OS_g_dwCurThreadMaxCount, (Count_t)0, __ATOMIC_RELEASE);
    ThreadInfoP_t *ap = OS_g_apThreadInfo;
    __atomic_store_n(&OS_g_apThreadInfo, (ThreadInfoP_t *)NULL, __ATOMIC_RELEASE);
    free(ap);
    OS_m_ptThreadFreeList = NULL;
    OS_m_ptCollectThreadInfo = NULL;
    OS_m_ptMainThreadInfo = NULL;
}

ThreadInfoP_t OSGetThreadInfo(void)
{
    if (OS_g_apThreadInfo == NULL) {
        ELOGSetLastError_(OS_ERR_THREAD_TABLE_FULL, (Int_t)(OS_MAX_THREADS - 2));
        return NULL;
    }
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSGetThreadInfo");
    // Growth happens under the lock, so two threads that find the list empty cannot both add the
    // same batch.
    if (OS_m_ptThreadFreeList == NULL && !os_thr_extend()) {
        OSReleaseMutexX(&OS_m_mThreadSpinLock);
        ELOGSetLastError_(OS_ERR_THREAD_TABLE_FULL, (Int_t)(OS_MAX_THREADS - 2));
        return NULL;
    }
    ThreadInfoP_t p = os_thr_pop_free();
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
    return p;
}

// A joinable thread that ran is only marked TS_DEAD and stays off the free list until its waiter
// has joined it. Detached threads, failed starts and calls with bAtOnce have no joiner, so their
// descriptor is free for reuse immediately.
void OSFreeThreadInfo(ThreadInfoP_t pInfo, Bool_t bAtOnce)
{
    if (pInfo == NULL)
        return;
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSFreeThreadInfo");
    const bool bDead = !bAtOnce && !pInfo->bInitFailed && !pInfo->bDetached;
    if (bDead) {
        os_thread_set_status(pInfo, TS_DEAD);
    } else {
        os_thread_set_status(pInfo, TS_INACTIVE);
        pInfo->pNext = OS_m_ptThreadFreeList;
        OS_m_ptThreadFreeList = pInfo;
    }
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
    if (bDead) {
        // Wakes a waiter of OSWaitThreadToFinish; the fence orders the
        // status store before the parking's waiter count is read. Only the
        // word's address is used: the descriptor may be taken over by now.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        os_park_wake(&pInfo->dwStatus);
    }
}

// Prepares a descriptor that the caller has just taken and nobody else uses. Leftovers of the
// previous owner are overwritten here, which is why it runs before the thread is started.
void os_set_thread_info(ThreadInfoP_t pInfo, ThreadFuncFN_t fnFunc, void *sArg, const char *szName,
                        Mode_t dwMode)
{
    pInfo->fnFunc = fnFunc;
    pInfo->pWaitingFor = NULL;
    pInfo->bInitFailed = FALSE;
    pInfo->bSessionThread = (dwMode & OS_THREAD_SESSION) ? TRUE : FALSE;
    pInfo->bDetached = (dwMode & OS_THREAD_DETACHED) ? TRUE : FALSE;
    pInfo->sArg = sArg;
    snprintf(pInfo->szName, sizeof(pInfo->szName), "%s", szName != NULL ? szName : "");
    pInfo->tmCreationTime = (Time_t)time(NULL);
    // Cleared here, so OSCreateThread must set its own result pointer after this call.
    pInfo->pdwStartResult = NULL;
    // Clears a signal left over from the previous owner; the signal counts themselves run on.
    OSResetSema(&pInfo->sSema);
    OSResetSema(&pInfo->sLatchSema);
    os_thread_set_status(pInfo, TS_RUNNING);
}

// ---------------------------------------------------------------------------
// Statistics of ending threads.

static void os_move_count(Count64_t *pInto, Count64_t *pFrom)
{
    OSStatStore<Count64_t>(pInto, OSStatRead(pInto) + OSStatRead(pFrom));
    // The source is emptied after the addition, so collecting twice counts nothing twice: 10 and 4
    // become 14 and 0, and a second run adds 0.
    OSStatStore<Count64_t>(pFrom, (Count64_t)0);
}

static void os_move_time(double *pInto, double *pFrom)
{
    OSStatStoreDouble(pInto, OSStatReadDouble(pInto) + OSStatReadDouble(pFrom));
    OSStatStoreDouble(pFrom, 0.0);
}

static void os_move_lock_stat(MutexStats_t *pInto, MutexStats_t *pFrom)
{
    os_move_count(&pInto->lwAcquireCnt, &pFrom->lwAcquireCnt);
    os_move_count(&pInto->lwSpinCnt, &pFrom->lwSpinCnt);
    os_move_count(&pInto->lwWaitCnt, &pFrom->lwWaitCnt);
    os_move_time(&pInto->fWaitTime, &pFrom->fWaitTime);
}

// Called by a thread at its end, while it still owns pInfo.
void os_thread_collect(ThreadInfoP_t pInfo)
{
    ThreadInfoP_t c = OS_m_ptCollectThreadInfo;
    // The collector must not be moved into itself: a count of 5 would become 10 and then be
    // cleared to 0.
    if (pInfo == NULL || c == NULL || pInfo == c)
        return;
    // Ending threads add into the one collector: serialised.
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "os_thread_collect");
    for (int i = 0; i < SEMA_MAX_TYPES; i++) {
        os_move_count(&c->asSemaStat[i].lwWaitCnt, &pInfo->asSemaStat[i].lwWaitCnt);
        os_move_time(&c->asSemaStat[i].fWaitTime, &pInfo->asSemaStat[i].fWaitTime);
    }
    for (int i = 0; i < MUTEX_MAX_TYPES; i++)
        os_move_lock_stat(&c->amMutexStat[i], &pInfo->amMutexStat[i]);
    for (int i = 0; i < LATCH_MAX_TYPES; i++)
        os_move_lock_stat(&c->alLatchStat[i], &pInfo->alLatchStat[i]);
    os_move_count(&c->tThreadStat.lwCreateCnt, &pInfo->tThreadStat.lwCreateCnt);
    os_move_count(&c->tThreadStat.lwExitCnt, &pInfo->tThreadStat.lwExitCnt);
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
}

// ---------------------------------------------------------------------------
// Thread pool.

Bool_t os_threadpool_initialize(void)
{
    ThreadPoolP_t pPool = (ThreadPoolP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(ThreadPool_t));
    if (pPool == NULL)
        return FALSE;
    // The slots have to start zeroed, because a dwThreadPoolId of 0 is what marks a slot as free.
    pPool->aThreadPool =
        (ThreadPoolItemP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(ThreadPoolItem_t) * OS_THREAD_POOL_STEP);
    if (pPool->aThreadPool == NULL) {
        OSFreeHeap(pPool);
        return FALSE;
    }
    OSInitializeMutex(&pPool->spinThreadPool, SPINLOCK_THREAD_POOL, INVALID_ID32, INVALID_ID32);
    pPool->sizeThreadPool = OS_THREAD_POOL_STEP;
    pPool->numThreads = 0;
    pPool->maxThreadPoolId = 0;
    // The pool becomes reachable only once its array and lock are ready.
    OS_m_pThreadPool = pPool;
    OS_m_bThreadPoolLimitError = FALSE;
    return TRUE;
}

void os_threadpool_destroy(void)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    if (pPool == NULL)
        return;
    // Taking the pointer away first makes later calls find no pool. A call already inside would
    // still use the memory, so none may be running.
    OS_m_pThreadPool = NULL;
    OSDestroyMutex(&pPool->spinThreadPool);
    OSFreeHeap(pPool->aThreadPool);
    OSFreeHeap(pPool);
}

// Gives the calling thread the lowest free pool id. The answer 0 means refused: no pool, no
// descriptor, pool at its limit or no memory for growth.
Id_t os_thread_register(void)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pPool == NULL || pSelf == NULL)
        return 0;
    OSAcquireMutexX(&pPool->spinThreadPool, "os_thread_register");
    if (pPool->numThreads >= pPool->sizeThreadPool) {
        if (pPool->sizeThreadPool >= OS_THREAD_POOL_MAX) {
            OS_m_bThreadPoolLimitError = TRUE;
            OSReleaseMutexX(&pPool->spinThreadPool);
            return 0;
        }
        Size_t dwNewSize = pPool->sizeThreadPool + OS_THREAD_POOL_STEP;
        // The last growth step is shortened so that the size ends exactly at the limit.
        if (dwNewSize > OS_THREAD_POOL_MAX)
            dwNewSize = OS_THREAD_POOL_MAX;
        ThreadPoolItemP_t aNew =
            (ThreadPoolItemP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(ThreadPoolItem_t) * dwNewSize);
        if (aNew == NULL) {
            OSReleaseMutexX(&pPool->spinThreadPool);
            return 0;
        }
        // The array moves while the lock is held exclusively, so a slot pointer is valid only as
        // long as the lock is held.
        memcpy(aNew, pPool->aThreadPool, sizeof(ThreadPoolItem_t) * pPool->sizeThreadPool);
        OSFreeHeap(pPool->aThreadPool);
        pPool->aThreadPool = aNew;
        pPool->sizeThreadPool = dwNewSize;
    }
    Id_t dwId = 0;
    // Ids are slot indexes plus 1, so slot 0 gives id 1 and 0 stays free to mean "none". Slots
    // freed in the middle are used again first.
    for (Size_t i = 0; i < pPool->sizeThreadPool; i++) {
        if (pPool->aThreadPool[i].dwThreadPoolId == 0) {
            dwId = (Id_t)i + 1;
            pPool->aThreadPool[i].dwThreadPoolId = dwId;
            pPool->aThreadPool[i].hThreadInfo = pSelf;
            pPool->aThreadPool[i].hRDStatistics = NULL;
            break;
        }
    }
    if (dwId != 0) {
        pPool->numThreads++;
        if (dwId > pPool->maxThreadPoolId)
            pPool->maxThreadPoolId = dwId;
        // os_thread_main reads this id back at the thread's end to unregister it.
        if (gt_Vars != NULL)
            gt_Vars->nThreadPoolId = dwId;
    }
    OSReleaseMutexX(&pPool->spinThreadPool);
    return dwId;
}

void os_thread_unregister(Id_t dwPoolId)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    if (pPool == NULL)
        return;
    OSAcquireMutexX(&pPool->spinThreadPool, "os_thread_unregister");
    // The id 0, an id beyond the pool and a slot that is already free are ignored, so numThreads
    // drops only for a slot in use.
    if (dwPoolId != 0 && dwPoolId <= pPool->sizeThreadPool &&
        pPool->aThreadPool[dwPoolId - 1].dwThreadPoolId != 0) {
        ThreadPoolItemP_t pItem = &pPool->aThreadPool[dwPoolId - 1];
        pItem->dwThreadPoolId = 0;
        pItem->hThreadInfo = NULL;
        pItem->hRDStatistics = NULL;
        pPool->numThreads--;
        // Only the loss of the highest id needs a search downwards: with 1, 2 and 5 in use,
        // removing 5 leaves 2, while removing 1 changes nothing.
        if (dwPoolId == pPool->maxThreadPoolId) {
            Id_t dwMax = 0;
            for (Size_t i = pPool->sizeThreadPool; i > 0; i--) {
                if (pPool->aThreadPool[i - 1].dwThreadPoolId != 0) {
                    dwMax = (Id_t)i;
                    break;
                }
            }
            pPool->maxThreadPoolId = dwMax;
        }
    }
    OSReleaseMutexX(&pPool->spinThreadPool);
}

// The slot of a pool id, under the pool lock; NULL for 0, an id beyond the
// pool or a free slot.
static ThreadPoolItemP_t os_pool_item(ThreadPoolP_t pPool, Id_t dwPoolId)
{
    KV_ASSERT(OSMutexIsHeld(&pPool->spinThreadPool));
    if (dwPoolId == 0 || dwPoolId > pPool->sizeThreadPool)
        return NULL;
    ThreadPoolItemP_t pItem = &pPool->aThreadPool[dwPoolId - 1];
    return pItem->dwThreadPoolId != 0 ? pItem : NULL;
}

// Shared frame of the lookups by pool id. fnRead runs under the shared lock and sees only a slot
// in use; its result is copied out before the lock goes. The value none answers for a missing pool
// or a free slot.
template <typename T, typename F>
static T os_pool_query(Id_t dwPoolId, T none, F fnRead)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    if (pPool == NULL)
        return none;
    OSAcquireMutexS(&pPool->spinThreadPool, "os_pool_query");
    ThreadPoolItemP_t pItem = os_pool_item(pPool, dwPoolId);
    T result = (pItem != NULL) ? fnRead(pItem) : none;
    OSReleaseMutexS(&pPool->spinThreadPool);
    return result;
}

Id_t OSGetMaxThreadPoolId(void)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    if (pPool == NULL)
        return 0;
    OSAcquireMutexS(&pPool->spinThreadPool, "OSGetMaxThreadPoolId");
    Id_t dwMax = pPool->maxThreadPoolId;
    OSReleaseMutexS(&pPool->spinThreadPool);
    return dwMax;
}

ThreadInfoP_t OSGetThreadByPoolId(Id_t dwPoolId)
{
    // The pointer outlives the lock. The memory stays until os_thr_destroy, but the descriptor may
    // belong to another thread by the time it is used.
    return os_pool_query<ThreadInfoP_t>(dwPoolId, NULL, [](ThreadPoolItemP_t p) { return p->hThreadInfo; });
}

Thread_t OSGetThreadIdByPoolId(Id_t dwPoolId)
{
    return os_pool_query<Thread_t>(dwPoolId, 0,
                                   [](ThreadPoolItemP_t p) { return p->hThreadInfo->dwThreadId; });
}

Handle_t OSGetThreadStatistics(Id_t dwPoolId)
{
    return os_pool_query<Handle_t>(dwPoolId, NULL, [](ThreadPoolItemP_t p) { return p->hRDStatistics; });
}

Bool_t OSThreadIsRuning(Id_t dwPoolId)
{
    return os_pool_query<Bool_t>(dwPoolId, FALSE, [](ThreadPoolItemP_t p) {
        // A registered thread that is inside a counted wait or sleep has another status, so it is
        // reported as not running.
        return (Bool_t)(os_thread_status(p->hThreadInfo) == TS_RUNNING);
    });
}

Id_t OSGetPoolIdByThreadId(Thread_t dwThreadId)
{
    ThreadPoolP_t pPool = OS_m_pThreadPool;
    if (pPool == NULL)
        return 0;
    Id_t dwId = 0;
    OSAcquireMutexS(&pPool->spinThreadPool, "OSGetPoolIdByThreadId");
    // There is no index from thread id to slot, so the slots are searched in order; free ones are
    // skipped because their hThreadInfo is NULL.
    for (Size_t i = 0; i < pPool->sizeThreadPool; i++) {
        ThreadPoolItemP_t pItem = &pPool->aThreadPool[i];
        if (pItem->dwThreadPoolId != 0 && pItem->hThreadInfo->dwThreadId == dwThreadId) {
            dwId = pItem->dwThreadPoolId;
            break;
        }
    }
    OSReleaseMutexS(&pPool->spinThreadPool);
    return dwId;
}

// ---------------------------------------------------------------------------
// Thread creation.

// A thread nobody joins (a detached one, or one that failed to start)
// detaches itself at its end; a joinable one is joined by
// OSWaitThreadToFinish, so that its waiter returns only once the thread has
// wholly ended, its thread-local objects destroyed.
static void os_thread_exit(Bool_t bJoinable)
{
    if (bJoinable)
        return;
    int rc = pthread_detach(pthread_self());
    if (rc != 0) {
        // The pthread calls return their error instead of setting errno, so it is copied there
        // before the panic.
        errno = rc;
        os_panic("pthread_detach");
    }
}

static void *os_thread_main(void *pArg)
{
    ThreadInfoP_t pInfo = (ThreadInfoP_t)pArg;
    // Set before anything else, so that code called during start-up already finds this thread's
    // descriptor.
    OS_mt_pSelfInfo = pInfo;
    Bool_t bOk = FALSE;
    Bool_t bAttached = FALSE;
    int nErr = 0;
    ThreadVarP_t pVars = os_new_thread_vars();
    if (pVars != NULL) {
        gt_Vars = pVars;
        pVars->dwCurThread = pInfo->dwThreadId;
        pInfo->dwRealThreadId = os_thread_self();
        pInfo->hSystemThread = pthread_self();
        __atomic_store_n(&pInfo->dwActiveFlag, 1, __ATOMIC_RELEASE);
        bAttached = os_attach();
        bOk = bAttached;
        // Session threads stay out of the pool; for the others a refused registration counts as a
        // failed start.
        if (bOk && !pInfo->bSessionThread && os_thread_register() == 0)
            bOk = FALSE;
        // Read at once, before the undoing below can change errno.
        if (!bOk)
            nErr = errno;
    } else {
        nErr = errno;
    }
    if (!bOk && bAttached) {
        // Registration was refused after a good attach: undo the attach so
        // that nothing of the thread's state remains.
        os_detach();
    }
    // Must be set before the descriptor is handed back: OSFreeThreadInfo reads it and puts a
    // failed thread's descriptor straight on the free list.
    pInfo->bInitFailed = bOk ? FALSE : TRUE;

    // Release the creator.
    volatile Int32_t *pdwResult = pInfo->pdwStartResult;
    // The result pointer and the parent are fetched while the descriptor is still ours, as the
    // failure path gives it away before using them.
    ThreadInfoP_t pParent = os_thread_info(pInfo->dwParentThreadId);
    if (!bOk) {
        // A thread that could not attach hands its descriptor back before its
        // creator learns of the failure, so that the id is free again by the
        // time OSCreateThread returns.  The descriptor is not touched after.
        os_thread_collect(pInfo);
        // Cleared before the descriptor goes back, so later waits of this thread cannot write into
        // a descriptor that another thread may own.
        OS_mt_pSelfInfo = NULL;
        OSFreeThreadInfo(pInfo, FALSE);
        gt_Vars = NULL;
        os_free_thread_vars(pVars);
        // Failure travels as a negative error number, for example -ENOMEM. Zero would look like
        // "not started yet" to the creator, so EAGAIN stands in when no error was recorded.
        if (pdwResult != NULL)
            __atomic_store_n(pdwResult, -(nErr > 0 ? nErr : EAGAIN), __ATOMIC_RELEASE);
        if (pParent != NULL)
            OSSignalSema(&pParent->sSema, TRUE);
        // The creator gets no id for a failed start and cannot join it, so the thread detaches
        // itself whatever its mode was.
        os_thread_exit(FALSE);
        return NULL;
    }
    // The result is stored before the signal, so a creator that wakes finds it. The word lives on
    // the creator's stack and must not be touched after this store.
    if (pdwResult != NULL)
        __atomic_store_n(pdwResult, bOk ? 1 : -(nErr > 0 ? nErr : EAGAIN), __ATOMIC_RELEASE);
    if (pParent != NULL)
        OSSignalSema(&pParent->sSema, TRUE);

    if (bOk) {
        pInfo->fnFunc(pInfo->sArg);
        // The pool slot goes first, while the descriptor it points to still belongs to this
        // thread.
        if (!pInfo->bSessionThread && gt_Vars != NULL)
            os_thread_unregister(gt_Vars->nThreadPoolId);
        os_detach();
    }
    // Collecting after os_detach also takes in whatever the detach itself added to the statistics.
    os_thread_collect(pInfo);
    OS_mt_pSelfInfo = NULL;
    // Read before the descriptor is handed back: a waiter may reuse it at once.
    const Bool_t bJoinable = pInfo->bDetached ? FALSE : TRUE;
    OSFreeThreadInfo(pInfo, FALSE);
    gt_Vars = NULL;
    os_free_thread_vars(pVars);
    // A joinable thread simply returns; its resources are released by the join in
    // OSWaitThreadToFinish.
    os_thread_exit(bJoinable);
    return NULL;
}

Thread_t OSCreateThread(ThreadFuncFN_t fnFunc, void *sArg, Mode_t dwMode, const char *szName)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf == NULL || fnFunc == NULL) {
        // Only an engine thread can wait for its new thread's start.
        ELOGSetLastError_(OS_ERR_THREAD_CREATE, (Int_t)EPERM);
        return 0;
    }
    ThreadInfoP_t pInfo = OSGetThreadInfo();
    if (pInfo == NULL)
        return 0;
    os_set_thread_info(pInfo, fnFunc, sArg, szName, dwMode);
    pInfo->dwParentThreadId = pSelf->dwThreadId;
    volatile Int32_t dwStartResult = 0;
    pInfo->pdwStartResult = &dwStartResult;
    // Copied now, because a short-lived thread may have ended and given up its descriptor before
    // this function returns.
    const Thread_t dwNewId = pInfo->dwThreadId;

    // The count is taken before the thread exists. If it is 7 and the child signals before the
    // wait begins, the count is 8 and a wait given 7 returns at once.
    Count64_t lwCount = OSResetSema(&pSelf->sSema);
    pthread_t hThread;
    int rc = pthread_create(&hThread, NULL, os_thread_main, pInfo);
    if (rc != 0) {
        // No thread ran, so nobody will mark or join the descriptor; it goes back at once.
        OSFreeThreadInfo(pInfo, TRUE);
        ELOGSetLastError_(OS_ERR_THREAD_CREATE, (Int_t)rc);
        return 0;
    }
    // Wait until the new thread has attached (or failed to). Other signals
    // of this thread's semaphore only cause another round.
    while (__atomic_load_n(&dwStartResult, __ATOMIC_ACQUIRE) == 0) {
        OSWaitSemaEx(&pSelf->sSema, SEMA_INIT_THREAD, dwNewId, lwCount);
        // The reset may swallow a signal, but the child stores its result before it signals, so
        // the loop test that follows sees it.
        lwCount = OSResetSema(&pSelf->sSema);
    }
    Int32_t dwResult = __atomic_load_n(&dwStartResult, __ATOMIC_ACQUIRE);
    if (dwResult != 1) {
        // The negative result is turned back into the positive error number for the message.
        ELOGSetLastError_(OS_ERR_THREAD_CREATE, (Int_t)-dwResult);
        return 0;
    }
    OSStatAdd<Count64_t>(&pSelf->tThreadStat.lwCreateCnt, 1);
    return dwNewId;
}

// Longest single sleep, in milliseconds, between two looks at the status while a join waits.
Count32_t g_dwThreadJoinSleepTimeout = 10;

// Waits for a joinable thread, joins it and only then frees its descriptor. An unknown id returns
// at once.
void OSWaitThreadToFinish(Thread_t dwThreadId)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf != NULL)
        OSStatAdd<Count64_t>(&pSelf->tThreadStat.lwExitCnt, 1);
    ThreadInfoP_t pInfo = os_thread_info(dwThreadId);
    if (pInfo == NULL)
        return;
    for (;;) {
        OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSWaitThreadToFinish");
        // The status is read under the lock, so of several waiters exactly one finds TS_DEAD and
        // takes over the join.
        ThrStatus_t st = os_thread_status(pInfo);
        if (st == TS_DEAD) {
            // Inactive but not yet free: a second waiter returns, and nobody
            // takes the descriptor before the join below.
            os_thread_set_status(pInfo, TS_INACTIVE);
            pthread_t hThread = pInfo->hSystemThread;
            OSReleaseMutexX(&OS_m_mThreadSpinLock);
            // The join can block until the thread has really gone, so the spin lock is not held
            // across it.
            int rc = pthread_join(hThread, NULL);
            if (rc != 0) {
                errno = rc;
                os_panic("pthread_join");
            }
            OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSWaitThreadToFinish");
            // Only now may the id be given out again; doing it before the join would let a new
            // owner overwrite hSystemThread.
            pInfo->pNext = OS_m_ptThreadFreeList;
            OS_m_ptThreadFreeList = pInfo;
            OSReleaseMutexX(&OS_m_mThreadSpinLock);
            return;
        }
        // Either the thread had no joiner or another waiter has claimed it; in both cases there is
        // nothing to join here.
        if (st == TS_INACTIVE) {
            ThreadFuncFN_t fn = pInfo->fnFunc;
            OSReleaseMutexX(&OS_m_mThreadSpinLock);
            fprintf(stderr, "waiting a detached thread %p finish", (void *)fn);
            return;
        }
        // The lock must be free during the sleep, since the ending thread needs it to mark itself
        // TS_DEAD.
        OSReleaseMutexX(&OS_m_mThreadSpinLock);
        OSSleepUntilWordEx(SLEEP_JOIN_THREAD, g_dwThreadJoinSleepTimeout, dwThreadId,
                           reinterpret_cast<volatile Int32_t *>(&pInfo->dwStatus), (Int32_t)TS_DEAD);
    }
}

Thread_t OSRegisterThread(void *sArg, Mode_t dwMode, const char *szName)
{
    int nErr = errno;
    ThreadInfoP_t pInfo = OSGetThreadInfo();
    if (pInfo != NULL) {
        os_set_thread_info(pInfo, NULL, sArg, szName, dwMode);
        OSFreeThreadInfo(pInfo, TRUE);
    }
    ELOGSetLastError_(OS_ERR_THREAD_CREATE, (Int_t)nErr);
    return 0;
}

// ---------------------------------------------------------------------------
// Wait-for chain.

Bool_t OSWaitOnThread(Thread_t dwWaiter, Thread_t dwTarget, Thread_t)
{
    ThreadInfoP_t pWaiter = os_thread_info(dwWaiter);
    ThreadInfoP_t pTarget = os_thread_info(dwTarget);
    if (pWaiter == NULL)
        return TRUE;
    // The search and the new link share one hold of the lock; otherwise two threads could each
    // find no cycle and close one together.
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSWaitOnThread");
    // An unknown target cannot block anyone, so any older link is dropped and the wait is allowed.
    if (pTarget == NULL) {
        pWaiter->pWaitingFor = NULL;
        OSReleaseMutexX(&OS_m_mThreadSpinLock);
        return TRUE;
    }
    // The chain has at most one link per descriptor; the bound keeps a
    // damaged chain from looping.
    Count_t dwSteps = OS_g_dwCurThreadMaxCount + 1;
    // Follows the links from the target; meeting the waiter means a deadlock. If 3 waits for 5 and
    // 5 for 7, a request for 7 to wait for 3 passes 3 and 5, reaches 7 and is refused. A thread
    // waiting for itself is caught at the first step.
    for (ThreadInfoP_t p = pTarget; p != NULL && dwSteps > 0; p = p->pWaitingFor, dwSteps--) {
        if (p == pWaiter) {
            OSReleaseMutexX(&OS_m_mThreadSpinLock);
            ELOGSetLastError_(OS_ERR_THREAD_DEADLOCK);
            return FALSE;
        }
    }
    // Each thread has a single link, so a new wait replaces the previous one. OSWaitOffThread has
    // to clear it when the wait is over, or later searches would follow a stale link.
    pWaiter->pWaitingFor = pTarget;
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
    return TRUE;
}

void OSWaitOffThread(Thread_t dwWaiter)
{
    ThreadInfoP_t pWaiter = os_thread_info(dwWaiter);
    if (pWaiter == NULL)
        return;
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSWaitOffThread");
    pWaiter->pWaitingFor = NULL;
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
}

Thread_t OSGetThreadWaiting(Thread_t dwThreadId)
{
    ThreadInfoP_t pInfo = os_thread_info(dwThreadId);
    if (pInfo == NULL)
        return 0;
    // The lock keeps the link from being cleared between the test and the read of the id.
    OSAcquireMutexX(&OS_m_mThreadSpinLock, "OSGetThreadWaiting");
    Thread_t dwId = pInfo->pWaitingFor != NULL ? pInfo->pWaitingFor->dwThreadId : 0;
    OSReleaseMutexX(&OS_m_mThreadSpinLock);
    return dwId;
}

Uint32_t OSGetThreadRandom(void)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    // Each thread advances its own state, so no lock is needed. The unsigned arithmetic wraps at
    // 32 bits; the fallback state of 1 gives 1103527590 first.
    Uint32_t *p = (pSelf != NULL) ? &pSelf->dwRandom : &os_mt_dwRandomFallback;
    *p = *p * 1103515245u + 12345u;
    return *p;
}

void OSSetCurThreadSessionId(Id_t dwSessionId)
{
    // The low 16 bits of the session id replace the stored argument, so 0x12345 is kept as 0x2345.
    // The thread's function received its argument when it was called, so that copy does not
    // change.
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf != NULL)
        pSelf->sArg = (void *)(uintptr_t)(dwSessionId & 0xFFFF);
}
