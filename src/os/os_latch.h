// Latches: the queued variant of the spin mutex.
//
//   lock word 0                      free
//   1 .. 0x1FFFFFFF                  number of shared holders
//   bit 0x20000000                   an exclusive acquirer waits for the
//                                    shared holders to leave; no new shared
//                                    holder enters meanwhile
//   0x40000000 + thread id           held exclusively
//
// After spinning, a waiter queues its thread descriptor on the latch's
// circular wait list and sleeps on its own sLatchSema; the releaser wakes the
// head waiter and the shared waiters directly behind it. The wait lists are
// guarded by a fixed, process-wide array of spin locks (OS_LATCH_WAIT_STRIPES
// of them); a latch uses stripe dwSyncIndex, taken at initialisation from a
// counter, so the guard of a latch never changes and never lies outside the
// array.
//
// A thread without a thread descriptor (one the platform did not start)
// cannot queue: it falls back to short sleeps between tries.
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"

struct tagThreadInfo;

typedef enum tagLatchType { LATCH_DEFAULT = 0, LATCH_MAX_TYPES = 1 } LatchType_t;

typedef struct tagLatchClass {
    const char *szName;
    Count32_t dwSharedSpinCnt;
    Count32_t dwExclusiveSpinCnt;
} LatchClass_t;

extern const LatchClass_t OS_g_lcLatchInfo[LATCH_MAX_TYPES];

typedef struct tagLatch {
    volatile Int32_t dwLockWord;
    Id32_t dwSyncIndex;
    struct tagThreadInfo *pWaitList;
} Latch_t, *LatchP_t;

#define OS_LATCH_WAITING_WRITER 0x20000000
#define OS_LATCH_WAIT_STRIPES 1024

// Latch modes: 1 shared, any other value exclusive.
#define OS_LATCH_SHARED 1
#define OS_LATCH_EXCLUSIVE 2

void OSInitializeLatch(LatchP_t pLatch);
void OSDestroyLatch(LatchP_t pLatch);
void OSAcquireLatch(LatchP_t pLatch, Id_t dwClass, Mode_t dwMode);
Bool_t OSTryAcquireLatch(LatchP_t pLatch, Mode_t dwMode);
Bool_t OSTryUpgradeLatch(LatchP_t pLatch);
Bool_t OSUpgradeLatch(LatchP_t pLatch, Id_t dwClass);
void OSDegradeLatch(LatchP_t pLatch);
void OSReleaseLatch(LatchP_t pLatch);

// Held-latch checks for KV_ASSERT, as for mutexes: OSLatchHeldByMe when the
// calling thread holds the latch exclusively, OSLatchIsHeld when anyone
// holds it in either mode (a waiting exclusive acquirer alone is no holder).
Bool_t OSLatchHeldByMe(const Latch_t *pLatch);
Bool_t OSLatchIsHeld(const Latch_t *pLatch);
