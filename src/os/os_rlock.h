// Resource locks: locks named by a small integer id instead of an address.
//
// Each buffer frame of the buffer pool uses the resource lock whose id is the
// frame's index.  A lock is held shared (1 to 65535 holders) or in one of two
// exclusive modes, X and Z (Z: the page is being read).  The lock word:
//
//   0                  free
//   1 .. 0xFFFF        number of shared holders
//   OS_RSC_Z           held in mode Z by dwOwnerId
//   OS_RSC_X           held in mode X by dwOwnerId
//
// Shared is compatible with shared; X and Z with nothing; any word of
// 0x10000 or more refuses every request.  A requester spins with short busy
// delays, yields once, then sleeps on the lock's manual-reset event in
// 5-second steps (a release sets the event, so every sleeper retries).
//
// The word and the waiter count change only by atomic operations with full
// barriers; dwOwnerId and the statistics are atomic stores made by the
// thread that holds or just got the lock.  The descriptors live in an
// element pool (os_elemalloc.h) made by OSRscInitialize.
#pragma once

#include "os/types.h"
#include "src/os/os_elemalloc.h"
#include "src/os/os_event.h"

#include <cstdio>

typedef enum tagRscMode : Uint32_t {
    OS_RSC_S = 1,
    OS_RSC_X = 0x1000000,
    OS_RSC_Z = 0x100000,
    OS_RSC_FAIL = 0xFFFFFFFE,
    OS_RSC_OBSOLETED = 0xFFFFFFFF
} OSRscMode_t;

// Words from this value on refuse every request.
#define OS_RSC_SHARED_LIMIT 0x10000u

typedef struct tagRscDesc {
    Count64_t dwSpinCount; // retries counted when a request needed more than 10
    Count64_t dwWaitCount; // sleeps on the event
    volatile Uint32_t dwRscWord;
    volatile Int32_t dwCurWaiters; // requesters sleeping or about to
    Id_t dwOwnerId;                // exclusive holder's thread id, 0 when none
    Event_t hEvent;                // manual-reset
} RscDesc_t, *RscDescP_t;

// Called before each sleep of an acquire that has to wait.
typedef void (*ResourceWaitFN_t)(Handle_t hCallback);

// Settings.
extern Count_t DB_CFG_RESOURCE_INIT_SIZE;           // default 65536
extern Count_t DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH; // default 65536
extern Int_t g_dwResourceSpinCnt;                   // default 4000
// The buffer pool's page count (its own setting, default 8192): the pool is
// made at least one element larger.
extern Count_t DB_CFG_BUF_DATA_BUFFER_PAGES;

// The pool of lock descriptors.
extern DeaP_t OS_m_deaResources;

Bool_t OSRscInitialize(void);
void OSRscDestroy(void);
Id_t OSRscAlloc(void);
void OSRscFree(Id_t dwId);

OSRscMode_t OSRscAcquire(Id_t dwId, OSRscMode_t dwMode, Bool_t bRestrict, ResourceWaitFN_t fnWaitCallback,
                         Handle_t hCallback);
Bool_t OSRscTryAcquire(Id_t dwId, OSRscMode_t dwMode);
Bool_t OSRscTryUpgrade(Id_t dwId);
void OSRscRelease(Id_t dwId);
void OSRscDegrade(Id_t dwId);

Id_t OSRscGetOwner(Id_t dwId);
Uint32_t OSRscGetRscWord(Id_t dwId);
OSRscMode_t OSRscGetMode(Id_t dwId);
Bool_t OSRscCheckIfMine(Id_t dwId);
Bool_t OSRscHasWaiter(Id_t dwId);
Bool_t OSRscTransmitOwner(Id_t dwId, Id_t dwOwner, Id_t dwTaker);
void OSRscDumpOne(Id_t dwId, FILE *fpStream);

// Internal.
void os_rsc_create(void *pElement, Handle_t hCallback);
OSRscMode_t os_rsc_acquire_rsc_quickly(RscDescP_t pDesc, OSRscMode_t dwMode, Bool_t bRestrict);
// Busy delay of dwDelay * 50 compare-and-swap rounds on a local word.
void ut_delay(Count_t dwDelay);
