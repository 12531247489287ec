// Thread table and thread creation.
//
// Every engine thread is described by a descriptor in one process-wide
// table; its index is the thread's id (Thread_t): what locks store as their
// owner and what wait statistics and the wait-for chain are kept by.
//   id 0   statistics collector, never a thread
//   id 1   the main thread "Main" (made by OSInitialize)
//   id 2.. created threads: the lowest free id first, freed ids reused first
// Descriptors are made in batches of 1024 and are never freed before
// OSDestroy; the table holds at most OS_MAX_THREADS of them.
//
// OSCreateThread is the only way the engine starts a thread: the new thread
// builds its per-thread state (os_attach) and registers in the thread pool
// before its creator returns, and the creator fails when that failed.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "os/types.h"
#include "src/os/os_event.h"
#include "src/os/os_latch.h"
#include "src/os/os_mutex.h"
#include "src/os/os_waitstat.h"

#define OS_MAX_THREADS 66560
#define OS_THREAD_BATCH 1024
#define OS_THREAD_NAME_LEN 128
#define OS_THREAD_POOL_STEP 20
#define OS_THREAD_POOL_MAX 220

// Mode bits of OSCreateThread.
#define OS_THREAD_DETACHED 1
#define OS_THREAD_SESSION 2

typedef enum tagThrStatus {
    TS_INACTIVE = 0,
    TS_RUNNING = 1,
    TS_WAITING_SEMA = 2,
    TS_WAITING_MUTEX = 3,
    TS_WAITING_LATCH = 4,
    TS_DEAD = 5,
    TS_MAX_STATUSES = 6
} ThrStatus_t;

typedef void *(*ThreadFuncFN_t)(void *);

typedef struct tagThreadInfo {
    struct tagThreadInfo *pPrev;
    struct tagThreadInfo *pNext;
    struct tagThreadInfo *pWaitingFor;
    Bool_t bInitFailed;
    Bool_t bDetached;
    ThreadFuncFN_t fnFunc;
    void *sArg;
    Event_t localEvent;
    OSStatP_t osStat;
    struct timeval tStart;
    Sema_t sSema;
    Int32_t dwActiveFlag;
    Sema_t sLatchSema;
    SpinLock_t sSpin;
    ThrStatus_t dwStatus; // read by other threads: access with os_thread_status/os_thread_set_status
    union {
        Thread_t dwWaitingFor;
        MutexP_t pMutex;
        LatchP_t pLatch;
    } u;
    union {
        Id32_t dwSemaType;
        Id32_t dwMutexType;
        Id32_t dwLatchType;
    } u2;
    struct {
        Mode_t dwMode;
        Lsn_t lsnFlush;
        Bool_t bWaitSlaveRedo;
    } ex;
    Uint32_t dwRandom;
    Thread_t dwThreadId;
    Thread_t dwParentThreadId;
    Thread_t dwRealThreadId;
    char szName[OS_THREAD_NAME_LEN];
    Time_t tmCreationTime;
    SemaStats_t asSemaStat[SEMA_MAX_TYPES];
    MutexStats_t amMutexStat[MUTEX_MAX_TYPES];
    LatchStats_t alLatchStat[LATCH_MAX_TYPES];
    struct {
        Count64_t lwCreateCnt;
        Count64_t lwExitCnt;
    } tThreadStat;
    Bool_t bSessionThread;
    // The system thread of a joinable thread that has started; joined by
    // OSWaitThreadToFinish.
    pthread_t hSystemThread;
    // Where the starting thread reports its start-up to its creator (1
    // attached, minus the system error number when it failed); the
    // creator's own variable, valid until it has read the answer.
    volatile Int32_t *pdwStartResult;
} ThreadInfo_t, *ThreadInfoP_t;

// Thread table.
extern ThreadInfoP_t *OS_g_apThreadInfo;          // OS_MAX_THREADS entries, index = id
extern volatile Count_t OS_g_dwCurThreadMaxCount; // descriptors that exist

// Thread pool.
typedef struct tagThreadPoolItem {
    Id_t dwThreadPoolId; // index + 1 while in use, 0 when free
    ThreadInfoP_t hThreadInfo;
    Handle_t hRDStatistics;
} ThreadPoolItem_t, *ThreadPoolItemP_t;

typedef struct tagThreadPool {
    SpinLock_t spinThreadPool;
    Size_t sizeThreadPool;
    Count_t numThreads;
    Id_t maxThreadPoolId;
    ThreadPoolItemP_t aThreadPool;
} ThreadPool_t, *ThreadPoolP_t;

// Engine error codes of the thread layer.
#define OS_ERR_THREAD_CREATE 0x2BF00005u     // thread cannot be started or attached (errno)
#define OS_ERR_THREAD_TABLE_FULL 0x43F00018u // thread table full (maximum id)
#define OS_ERR_THREAD_DEADLOCK 0x2BF00051u   // a wait would close a wait-for cycle

// Public interface.
Thread_t OSCreateThread(ThreadFuncFN_t fnFunc, void *sArg, Mode_t dwMode, const char *szName);
// Returns once the joinable thread has wholly ended. It sleeps until the
// thread's descriptor turns dead (the ending thread wakes it), at most
// g_dwThreadJoinSleepTimeout ms at a time.
void OSWaitThreadToFinish(Thread_t dwThreadId);
extern Count32_t g_dwThreadJoinSleepTimeout;
ThreadInfoP_t OSGetThreadInfo(void);
void OSFreeThreadInfo(ThreadInfoP_t pInfo, Bool_t bAtOnce);
Thread_t OSRegisterThread(void *sArg, Mode_t dwMode, const char *szName);
Bool_t OSWaitOnThread(Thread_t dwWaiter, Thread_t dwTarget, Thread_t dwOrigMaster);
void OSWaitOffThread(Thread_t dwWaiter);
Thread_t OSGetThreadWaiting(Thread_t dwThreadId);
Uint32_t OSGetThreadRandom(void);
void OSSetCurThreadSessionId(Id_t dwSessionId);

// The calling thread's descriptor while it runs as an engine thread (set
// before its attach, cleared after its detach), NULL otherwise.
extern __thread ThreadInfoP_t OS_mt_pSelfInfo;

// The calling thread's id (0 when it has no per-thread block) and descriptor
// (NULL when it has none).
Thread_t OSGetCurrentThreadId(void);
ThreadInfoP_t OSGetCurrentThreadInfo(void);
// The descriptor of an id, or NULL when the id has none.
ThreadInfoP_t os_thread_info(Thread_t dwThreadId);
ThrStatus_t os_thread_status(ThreadInfoP_t pInfo);
void os_thread_set_status(ThreadInfoP_t pInfo, ThrStatus_t dwStatus);

// Pool queries (each under the pool lock).
Id_t OSGetMaxThreadPoolId(void);
ThreadInfoP_t OSGetThreadByPoolId(Id_t dwPoolId);
Thread_t OSGetThreadIdByPoolId(Id_t dwPoolId);
Handle_t OSGetThreadStatistics(Id_t dwPoolId);
Bool_t OSThreadIsRuning(Id_t dwPoolId);
Id_t OSGetPoolIdByThreadId(Thread_t dwThreadId);
extern Bool_t OS_m_bThreadPoolLimitError;

// Internal: used by start-up and shut-down (os_init.cpp).
Bool_t os_thr_init(void);
Bool_t os_thr_extend(void);
void os_thr_destroy(void);
void os_set_thread_info(ThreadInfoP_t pInfo, ThreadFuncFN_t fnFunc, void *sArg, const char *szName,
                        Mode_t dwMode);
Id_t os_thread_register(void);
void os_thread_unregister(Id_t dwPoolId);
void os_thread_collect(ThreadInfoP_t pInfo);
Bool_t os_threadpool_initialize(void);
void os_threadpool_destroy(void);
Thread_t os_thread_self(void);
ThreadInfoP_t os_thread_collector(void);
