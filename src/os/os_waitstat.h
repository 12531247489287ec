// Wait classes and per-thread wait statistics of the platform layer.
//
// Every thread counts its own waits in its thread descriptor (os_thread.h):
// semaphore and sleep waits by SemaType_t, mutex acquisitions by lock class,
// latch acquisitions by latch class, and event, suspend and yield waits plus
// page and block I/O in its OSStat_t record. Only the owning thread writes
// its counters (relaxed atomic load and store, see OSStatAdd); collectors and
// reports read them with relaxed loads, so their sums are a slightly stale
// snapshot.
#pragma once

#include <cstdio>

#include "os/types.h"

// Semaphore and sleep wait classes.
typedef enum tagSemaType {
    SEMA_DEFAULT = 0,
    SEMA_INIT_THREAD = 1,
    SLEEP_JOIN_THREAD = 2,
    SEMA_LOG_FLUSH = 3,
    SEMA_LM_SUSPEND_ON_LOCK = 4,
    SEMA_ON_LOG_FLUSH = 5,
    SEMA_ON_BUF_FLUSH_REQUEST = 6,
    SEMA_BUF_FREESCANNER = 7,
    SEMA_BUF_DBWRITER = 8,
    SEMA_TXN_CHECKPOINT = 9,
    SLEEP_OS_MQU = 10,
    SLEEP_OS_AIO_1 = 11,
    SLEEP_OS_AIO_2 = 12,
    SLEEP_OS_AIO_3 = 13,
    SLEEP_OS_AIO_4 = 14,
    SLEEP_OS_AIO_5 = 15,
    SLEEP_OS_IO = 16,
    SLEEP_USEG_CREATE = 17,
    SLEEP_USEG_TXN_COMMIT = 18,
    SLEEP_USEG_BLOCK_ALLOC = 19,
    SLEEP_TM_RECOVERY_INIT = 20,
    SLEEP_TM_RECOVERY_WORKING = 21,
    SLEEP_TM_RECOVERY_END = 22,
    SLEEP_LOG_FILE_EXTEND = 23,
    SLEEP_CF_SEARCH = 24,
    SLEEP_BUFFER_ALLOC_FREE_FRAME = 25,
    SLEEP_BUFFER_ALLOC_FLUSH_REQUEST = 26,
    SLEEP_BUFFER_WAIT_FLUSH = 27,
    SLEEP_DBA = 28,
    SLEEP_DDL_MVIEW = 29,
    SLEEP_STAT_DELAY = 30,
    SLEEP_WAIT_SESSION = 31,
    SLEEP_SEG_SEARCH = 32,
    SLEEP_LOG_PARA_READ_RESULT_IS_FULL = 33,
    SLEEP_LOG_PARA_READ_NEXT_WAIT_RESULT = 34,
    SLEEP_LOG_PARA_READ_WAIT_FIRST_RESULT = 35,
    SLEEP_PIPE = 36,
    SLEEP_UNKNOWN = 37,
    SEMA_MAX_TYPES = 38
} SemaType_t;

// Sleep numbers (OSYieldCurrentThread).
typedef enum tagSleepNumber { SLEEP_YIELD_THREAD = 0, SLEEP_MAX_NUMBER = 1 } SleepNumber_t;

// Event numbers (OSWaitEvent).
typedef enum tagEventNumber {
    EVENT_AIO_ARRAY = 0,
    EVENT_AIO_SIMULATE = 1,
    EVENT_LOG_ARCHIEVE = 2,
    EVENT_SYSTEM_EXIT = 3,
    EVENT_BUFMENT_AIO = 4,
    EVENT_BUF_PAGE_CONFILICT = 5,
    EVENT_HA_MASTER_SEND_BUFFER = 6,
    EVENT_HA_SLAVE_BUF_NOT_EMPTY = 7,
    EVENT_HA_SLAVE_BUF_NOT_FULL = 8,
    EVENT_HA_SLAVE_FLUSH_BUF_NOT_EMPTY = 9,
    EVENT_HA_SLAVE_FLUSH_BUF_NOT_FULL = 10,
    EVENT_BINLOG_COMMIT = 11,
    EVENT_PIPELINE_READOVER = 12,
    EVENT_PIPELINE_WRITEOVER = 13,
    EVENT_MAX_NUMBER = 14
} EventNumber_t;

// Suspend numbers (OSSuspendThreadFunc).
typedef enum tagSuspendNumber {
    SUSPEND_ON_LOG_ARCHIEVE = 0,
    SUSPEND_ON_SEG_SCAN = 1,
    SUSPEND_ON_TXN_RECOVERY = 2,
    SUSPEND_ON_TXN_SYNC = 3,
    SUSPEND_MAX_NUMBER = 4
} SuspendNumber_t;

// User-defined event numbers (OSRecordUserEvent).
typedef enum tagUserDefinedNumber {
    USERDEFINED_LATCHROOT = 0,
    USERDEFINED_LATCHHEAD = 1,
    USERDEFINED_MAX_NUMBER = 2
} UserDefinedNumber_t;

// Report modes of OSDumpStat.
typedef enum tagOsDumpMode {
    OS_DUMP_SUMMARY = 0,
    OS_DUMP_CURRENT_THREAD = 1,
    OS_DUMP_EVERY_DETAILS = 2
} OsDumpMode_t;

typedef struct tagSemaClass {
    const char *szName;
} SemaClass_t;

extern const SemaClass_t OS_g_scSemaInfo[SEMA_MAX_TYPES];

// Per-class wait figures kept in the thread descriptor.
typedef struct tagSemaStats {
    Count64_t lwWaitCnt;
    double fWaitTime; // milliseconds
} SemaStats_t;

typedef struct tagMutexStats {
    Count64_t lwAcquireCnt;
    Count64_t lwSpinCnt;
    Count64_t lwWaitCnt;
    double fWaitTime; // milliseconds
} MutexStats_t, LatchStats_t;

typedef struct tagSynchStat {
    Count64_t alwSleepWaits[SLEEP_MAX_NUMBER];
    Count64_t alwSleepCosts[SLEEP_MAX_NUMBER]; // microseconds
    Count64_t alwEventWaits[EVENT_MAX_NUMBER];
    Count64_t alwEventCosts[EVENT_MAX_NUMBER]; // microseconds
    Count64_t alwSuspendWaits[SUSPEND_MAX_NUMBER];
    Count64_t alwSuspendCosts[SUSPEND_MAX_NUMBER]; // microseconds
    Count64_t alwUserDefined[USERDEFINED_MAX_NUMBER];
} SynchStat_t;

typedef struct tagIOStat {
    Count64_t lwPageReadTimes;
    Count64_t lwPageReadSizes;
    Count64_t lwPageReadCosts;
    Count64_t lwPageWriteTimes;
    Count64_t lwPageWriteSizes;
    Count64_t lwPageWriteCosts;
    Count64_t lwBlockReadTimes;
    Count64_t lwBlockReadSizes;
    Count64_t lwBlockReadCosts;
    Count64_t lwBlockWriteTimes;
    Count64_t lwBlockWriteSizes;
    Count64_t lwBlockWriteCosts;
} IOStat_t;

typedef struct tagOSStat {
    SynchStat_t synchStat;
    IOStat_t ioStat;
} OSStat_t, *OSStatP_t;

// The summed statistics of every thread that has detached (os_detach).
extern OSStat_t OS_g_historicalStat;

// Engine setting: when TRUE each attaching thread also starts the per-lock
// wait table below. Off by default.
extern Bool_t DB_CFG_OS_STAT_ENABLED;

// A zeroed statistics record from the calling thread's private heap (the C
// heap while the thread has none); os_stat_destroy frees one (NULL ignored).
OSStatP_t os_stat_init(void);
void os_stat_destroy(OSStatP_t pStat);

// Adds every counter of one record into another, each once.
void os_combine_stat(OSStatP_t pInto, const OSStat_t *pFrom);

// Entry n of the calling thread's alwUserDefined + 1.
void OSRecordUserEvent(Id_t n);

// Sum of one class over all thread descriptors; a class out of range adds
// nothing.
void os_collect_sema_stat_new(SemaStats_t *pRecord, Id_t dwClass);
void os_collect_mutex_stat_new(MutexStats_t *pRecord, Id_t dwClass);
void os_collect_latch_stat_new(LatchStats_t *pRecord, Id_t dwClass);

// Reports.
void os_print_stat_info(FILE *fp, const char *szName, const OSStat_t *pStat);
void OSDumpStat(FILE *fp, Mode_t dwMode);
void os_dump_stat_new(void);

// Per-lock wait table (only used when DB_CFG_OS_STAT_ENABLED is TRUE).
typedef struct tagOsStatInfo {
    Id64_t Spinlock_Addr;
    char *sLockName;
    Count32_t SpinLockWaitNum;
    struct tagOsStatInfo *ptrnext;
} Os_Stat_Info;

#define OS_STAT_HASH_BUCKETS 607

Bool_t os_stats_initialize(void);
void os_stats_destroy(void);
Bool_t os_stats_spinlock_new_spinlock(const void *pAddr, const char *szName);
Bool_t os_stats_spinlock_wait(const void *pAddr);
Bool_t os_stats_spinlock_reset(const void *pAddr);
Bool_t os_stats_spinlock_reset_all(void);
Bool_t os_stats_spinlock_free_spinlock(const void *pLock);
void os_stat_dump_spinlock_stats(FILE *fp);
