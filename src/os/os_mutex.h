// Spin mutexes: the one lock of the engine.
//
// A Mutex_t is a 32-bit lock word taken by compare-and-swap, shared or
// exclusive, with a short spin and then sleeps parked on the word's slot
// (os_park.h): a release that may let a waiter in wakes the slot's sleepers,
// and a sleep lasts g_dwMutexSleepTimeout ms at most. It keeps no queue: a
// woken waiter competes with every other requester, so it has no fairness.
//
//   lock word 0                      free
//   1 .. 0x3FFFFFFF                  number of shared holders
//   0x40000000 + thread id           held exclusively by that thread
//
// Each lock carries a class (MutexType_t) that selects its spin budget and
// the slot in which every thread counts acquisitions, spins, sleeps and sleep
// time (os_waitstat.h). The text argument of every acquire names the
// caller's place; it is accepted and not stored.
//
// A thread must not acquire a mutex it already holds exclusively: nothing
// detects it and the thread would wait for ever. A lock held by one thread
// may be released by another.
#pragma once

#include "os/atomic.h"
#include "os/types.h"

typedef enum tagMutexType {
    MUTEX_UNKNOWN = 0,
    MUTEX_DEFAULT = 1,
    SPIN_LATCH_INTERNAL_WAIT = 2,
    SPIN_THREAD_MANAGEMENT = 3,
    SPIN_LOG_FLUSH_LIST = 4,
    SPIN_AUTOSTAT_SESSION_MSG = 5,
    SPIN_AUTOSTAT_TABLE_LIST = 6,
    SPIN_BUFFER_DIRTY_PAGE_LIST = 7,
    SPIN_BUFFER_FREE_LIST = 8,
    SPIN_BUFFER_HASH_BUCKET = 9,
    SPIN_BUFFER_SEG_SCHEME_ENTRY = 10,
    SPIN_BUFFER_STAT_CR_ENTRY = 11,
    SPIN_BUFFER_STAT_ENTRY = 12,
    SPIN_BUFFER_STAT_HASH_ENTRY = 13,
    SPIN_CATLOG_CATINFO = 14,
    SPIN_CRF_BUFFER = 15,
    SPIN_DEA = 16,
    SPIN_DIRECT_PATH_BUFFER = 17,
    SPIN_DIRECT_PATH_BUFFER_MANAGE = 18,
    SPIN_DIRECT_PATH_DIRTY_CACHE = 19,
    SPIN_DIRECT_PATH_FLUSH = 20,
    SPIN_DIRECT_PATH_PAGE_WRITE = 21,
    SPIN_DIRECT_PATH_PFS_SEARCH = 22,
    SPIN_DIRECT_PATH_SEG_HASH = 23,
    SPIN_ELOG_ELOG = 24,
    SPIN_ELOG_SQL_TRACE = 25,
    SPIN_ELOG_SYS_LOG = 26,
    SPIN_ELOG_WRITE_ASSERT = 27,
    SPIN_ELOG_WRITE_STACK_TRACE = 28,
    SPIN_ELOG_WRITE_TRACE = 29,
    SPIN_INOTIFY = 30,
    SPIN_LM_FREE_POOL = 31,
    SPIN_LM_HASH_ENTRY = 32,
    SPIN_LOG_ARCHIEVE_MODE = 33,
    SPIN_LOG_BWR_WRITE_BUFFER = 34,
    SPIN_LOG_GLOBAL = 35,
    SPIN_LOG_PARALLEL_FREE_RESULT_LIST = 36,
    SPIN_LOG_PARALLEL_READ = 37,
    SPIN_MMGR_PROC_MEM = 38,
    SPIN_NLS_SORT_INFO = 39,
    SPIN_OPT_PLAN_MAT_ABSOLUTE_FILE = 40,
    SPIN_OPT_PLAN_MAT_SIMILAR_FILE = 41,
    SPIN_OS_AIO_READ = 42,
    SPIN_OS_AIO_WRITE = 43,
    SPIN_OS_MEMORY_GLOBAL = 44,
    SPIN_OS_MEMORY_SERIALIZE = 45,
    SPIN_OS_MQU = 46,
    SPIN_OS_STAT_HASH_ENTRY = 47,
    SPIN_PARALLEL_BUFFER = 48,
    SPIN_PARALLEL_PLANS = 49,
    SPIN_PARALLEL_ROWCOUNT = 50,
    SPIN_PARALLEL_SONS_BITMAP = 51,
    SPIN_PARALLEL_VALID_CORES = 52,
    SPIN_PHBLOCK_DUMP_ENTRY = 53,
    SPIN_PL_CACHE = 54,
    SPIN_PL_EXEC_PLAN = 55,
    SPIN_RD_IO_SNAPSHOT = 56,
    SPIN_RD_LONGOP_STAT = 57,
    SPIN_RD_SEG_STAT = 58,
    SPIN_REP_SQL_PIPE = 59,
    SPIN_REP_TXN_PIPE = 60,
    SPIN_RES_HASH = 61,
    SPIN_RESULT_CACHE_ITEM = 62,
    SPIN_SEG_COOP_SCAN = 63,
    SPIN_SEG_GROUP_SCAN_LIST = 64,
    SPIN_SEG_SEARCH_CACHE_HASH = 65,
    SPIN_SEG_SEARCH_CACHE_NODE = 66,
    SPIN_SEG_SEARCH_CACHE_STAT = 67,
    SPIN_SESSION_CURRENT = 68,
    SPIN_SESSION_STACK = 69,
    SPIN_TCOP_EXEC_INSTANCE = 70,
    SPIN_TCOP_STAT_TIME = 71,
    SPIN_TCOP_WAIT_NET = 72,
    SPIN_TM_CHECKPOINT = 73,
    SPIN_TM_REDO_GROUP = 74,
    SPIN_TM_TXN_PRIVATE_LOG = 75,
    SPIN_TM_TXN_SLOT = 76,
    SPIN_TS_ALLOC_EXTENT = 77,
    SPIN_USEG_ONLINE = 78,
    SPINLOCK_THREAD_POOL = 79,
    SPINLOCK_IOCACHE_APPEND_BUFFER = 80,
    SPINLOCK_BINLOG_UNIQ = 81,
    SPINLOCK_BINLOG_LOGFILE = 82,
    SPINLOCK_BINLOG_IDXFILE = 83,
    SPINLOCK_BINLOG_PREPARE_XID = 84,
    SPINLOCK_BINLOG_SCANFILE_INFO = 85,
    RWLOCK_CATLOG_CAT_BUCKET = 86,
    RWLOCK_CATLOG_CAT_CACHE_HEADER = 87,
    RWLOCK_CATLOG_CAT_LIST = 88,
    RWLOCK_CATLOG_REL_CACHE = 89,
    RWLOCK_CATLOG_REL_CACHE_HEADER = 90,
    RWLOCK_CATLOG_REL_CACHE_ID_HASH = 91,
    RWLOCK_CATLOG_REL_CACHE_NAME_HASH = 92,
    RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH = 93,
    RWLOCK_CATLOG_TINY_REL_CACHE_NAME_HASH = 94,
    RWLOCK_CRF_BLOCK_INFO = 95,
    RWLOCK_GLOBAL_CONTEXT = 96,
    RWLOCK_GLOBAL_PIPE = 97,
    RWLOCK_HA_LOG_SEND_INFO = 98,
    RWLOCK_LOG_COPY_LOCK = 99,
    RWLOCK_LOG_FILE_INFO_ENTRY = 100,
    RWLOCK_LOG_INFO_ENTRY = 101,
    RWLOCK_LOG_PARALLEL_READ_RESULT = 102,
    RWLOCK_LOG_READ_BUFFER = 103,
    RWLOCK_LOG_READ_COUNT = 104,
    RWLOCK_LOG_WRITE_BUFFER = 105,
    RWLOCK_ONLINE_BACKUP = 106,
    RWLOCK_OS_GLOBAL_HEAP_LIST = 107,
    RWLOCK_OS_LOCAL_HEAP_LIST = 108,
    RWLOCK_PL_CACHE_BUCKET = 109,
    RWLOCK_PL_GLOBAL_BREAKPOINT = 110,
    RWLOCK_RD_SQLSTAT_HASH_ENTRY = 111,
    RWLOCK_RD_SYSEVENT_HASH = 112,
    RWLOCK_RESULT_CACHE_CHUNK = 113,
    RWLOCK_RESULT_CACHE_HASHTABLE = 114,
    RWLOCK_RESULT_CACHE_LRU = 115,
    RWLOCK_RESULT_CACHE_PARAM = 116,
    RWLOCK_SESSION_ITERATE = 117,
    RWLOCK_SPC_HASH = 118,
    RWLOCK_SPC_NODE = 119,
    RWLOCK_SYS_NEXT_OID = 120,
    RWLOCK_SYS_READONLY = 121,
    RWLOCK_SYS_STAT_PROFILE = 122,
    RWLOCK_SYS_STATE = 123,
    RWLOCK_TM_ACTIVE_SLOT = 124,
    RWLOCK_TS_INFO_ENTRY = 125,
    MUTEX_MAX_TYPES = 126
} MutexType_t;

typedef MutexType_t SpinLockType_t;
typedef MutexType_t RWLockType_t;

typedef struct tagMutexClass {
    MutexType_t dwMutexType;
    const char *szName;
    Count32_t dwSharedSpinCnt;
    Count32_t dwExclusiveSpinCnt;
    Count32_t dwSleepTimeout;
} MutexClass_t;

// One row per class, in class order.
extern const MutexClass_t OS_g_mcMutexInfo[MUTEX_MAX_TYPES];

typedef struct tagMutex {
    volatile Int32_t dwLockWord;
    MutexType_t dwMutexType;
    Id32_t dwPara1;
    Id32_t dwPara2;
} Mutex_t, *MutexP_t, SpinLock_t, *SpinLockP_t, RWLock_t, *RWLockP_t;

static_assert(sizeof(Mutex_t) == 16, "Mutex_t is a word, a class and two parameters");

#define OS_MUTEX_EXCLUSIVE 0x40000000

// Spin settings (process-wide, with their defaults). The shared budget is
// always g_dwMutexSharedSpinCnt; the exclusive budget is
// g_dwMutexExclusiveHighSpinCnt for the classes whose table row says 200 and
// g_dwMutexExclusiveSpinCnt otherwise; the sleep is g_dwMutexSleepTimeout.
extern Count32_t g_dwMutexSharedSpinCnt;
extern Count32_t g_dwMutexExclusiveSpinCnt;
extern Count32_t g_dwMutexExclusiveHighSpinCnt;
extern Count32_t g_dwMutexSleepTimeout;

void OSInitializeMutex(MutexP_t pMutex, MutexType_t dwMutexType, Id32_t dwPara1, Id32_t dwPara2);
void OSDestroyMutex(MutexP_t pMutex);

void OSAcquireMutexX(MutexP_t pMutex, const char *szPlace);
void OSAcquireMutexS(MutexP_t pMutex, const char *szPlace);
Bool_t OSTryAcquireMutexX(MutexP_t pMutex, const char *szPlace);
Bool_t OSTryAcquireMutexS(MutexP_t pMutex, const char *szPlace);

void OSReleaseMutexX(MutexP_t pMutex);
void OSReleaseMutexS(MutexP_t pMutex);
// Releases either kind: word 0 when it reads 0x40000000 or more, else - 1.
void OSReleaseMutex(MutexP_t pMutex);

// TRUE only for the only shared holder (word 1), which becomes exclusive.
Bool_t OSTryUpgradeMutex(MutexP_t pMutex, const char *szPlace);
// OSTryUpgradeMutex; on failure releases the shared hold, acquires
// exclusively and answers FALSE: the caller must re-examine what it read.
Bool_t OSUpgradeMutex(MutexP_t pMutex, const char *szPlace);
// The exclusive holder becomes the only shared holder.
void OSDegradeMutex(MutexP_t pMutex);
// TRUE when the lock has no exclusive holder at this moment.
Bool_t OSTryCheckMutexS(MutexP_t pMutex);

// The lock word as an exclusive holder of the calling thread stores it.
Int32_t os_mutex_own_word(void);

// Held-lock checks for KV_ASSERT in functions that must run with a lock
// held. The lock word names an exclusive holder, so OSMutexHeldByMe says
// whether the calling thread holds the lock exclusively; shared holders are
// only counted, so OSMutexIsHeld says no more than that someone holds it, in
// either mode.
Bool_t OSMutexHeldByMe(const Mutex_t *pMutex);
Bool_t OSMutexIsHeld(const Mutex_t *pMutex);

// RAII holder for code that takes a mutex for one scope.
class OSMutexHolder {
public:
    OSMutexHolder(MutexP_t pMutex, Bool_t bExclusive, const char *szPlace) : m_pMutex(pMutex)
    {
        if (bExclusive)
            OSAcquireMutexX(pMutex, szPlace);
        else
            OSAcquireMutexS(pMutex, szPlace);
    }
    ~OSMutexHolder() { OSReleaseMutex(m_pMutex); }
    OSMutexHolder(const OSMutexHolder &) = delete;
    OSMutexHolder &operator=(const OSMutexHolder &) = delete;

private:
    MutexP_t m_pMutex;
};
