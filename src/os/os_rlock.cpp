// Resource locks: id-named locks for the buffer pool's frames.

#include "src/os/os_rlock.h"

#include <cstring>

#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

// Implements shared and exclusive locks as one atomic word per descriptor, with an event to sleep
// on. Blocking and non-blocking requests both go through os_rsc_acquire_rsc_quickly, which makes a
// single compare-and-swap; OSRscAcquire wraps it in spinning, yielding and sleeping. Releases and
// degrades change the word first and look at the waiter count afterwards, while a waiter counts
// itself before its last attempt, so one of the two notices the other. The owner id is kept beside
// the word and not changed together with it, so a reader may briefly see an exclusive word with
// owner 0. OSRscInitialize must run before any lock is used.
Count_t DB_CFG_RESOURCE_INIT_SIZE = 65536;
Count_t DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = 65536;
Int_t g_dwResourceSpinCnt = 4000;
// The buffer pool defines its own page-count setting; this default stands in
// only in programs that link no buffer pool.
__attribute__((weak)) Count_t DB_CFG_BUF_DATA_BUFFER_PAGES = 8192;

DeaP_t OS_m_deaResources = nullptr;

namespace {

constexpr Count_t RSC_WAIT_SLICE_MS = 5000;
constexpr Count_t RSC_COUNT_RETRIES_FROM = 11;

RscDescP_t rsc_desc(Id_t dwId)
{
    return (RscDescP_t)dea_body(OS_m_deaResources, dwId);
}

Uint32_t rsc_word(RscDescP_t pDesc)
{
    return __atomic_load_n(&pDesc->dwRscWord, __ATOMIC_SEQ_CST);
}

bool rsc_is_exclusive(Uint32_t dwWord)
{
    return dwWord == OS_RSC_X || dwWord == OS_RSC_Z;
}

Id_t rsc_self(void)
{
    return (Id_t)OSGetCurrentThreadId();
}

void rsc_set_owner(RscDescP_t pDesc, Id_t dwOwner)
{
    __atomic_store_n(&pDesc->dwOwnerId, dwOwner, __ATOMIC_RELEASE);
}

Int32_t rsc_waiters(RscDescP_t pDesc)
{
    return __atomic_load_n(&pDesc->dwCurWaiters, __ATOMIC_SEQ_CST);
}

} // namespace

// The compare-and-swap on a volatile local keeps the loop from being optimized away. A delay of 5
// makes 250 rounds.
void ut_delay(Count_t dwDelay)
{
    volatile Int32_t dwLocal = 0;
    for (Count_t i = 0; i < dwDelay * 50; i++)
        OSAtomic32Cas(&dwLocal, 0, 0);
}

void os_rsc_create(void *pElement, Handle_t)
{
    RscDescP_t pDesc = (RscDescP_t)pElement;
    // Zeroing gives a free lock without owner or waiters. It must come before the event is set up,
    // or it would wipe the event.
    memset(pDesc, 0, sizeof(RscDesc_t));
    OSInitializeEvent(&pDesc->hEvent, TRUE);
}

Bool_t OSRscInitialize(void)
{
    // One element more than the buffer pages is the least allowed. With 100000 pages the pool
    // grows to 100001 elements and later extends by 6250; with 8192 pages both defaults stay.
    if (DB_CFG_RESOURCE_INIT_SIZE < DB_CFG_BUF_DATA_BUFFER_PAGES + 1) {
        DB_CFG_RESOURCE_INIT_SIZE = DB_CFG_BUF_DATA_BUFFER_PAGES + 1;
        DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = DB_CFG_RESOURCE_INIT_SIZE / 16;
    }
    // Checked before the casts below, which would cut a larger count short.
    if (DB_CFG_RESOURCE_INIT_SIZE > 0xFFFFFFFFu)
        return FALSE;
    OS_m_deaResources =
        dea_create(sizeof(RscDesc_t), (Count32_t)DB_CFG_RESOURCE_INIT_SIZE,
                   (Count32_t)DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH, os_rsc_create, nullptr, nullptr, nullptr);
    return OS_m_deaResources != nullptr ? TRUE : FALSE;
}

void OSRscDestroy(void)
{
    dea_destroy(OS_m_deaResources);
    OS_m_deaResources = nullptr;
}

Id_t OSRscAlloc(void)
{
    return dea_alloc(OS_m_deaResources, nullptr);
}

void OSRscFree(Id_t dwId)
{
    dea_free(OS_m_deaResources, dwId, OSGetCurrentThreadId(), nullptr);
}

// Makes one attempt and answers the mode really granted, or OS_RSC_FAIL. A change by another
// thread between the read and the swap also fails, even if the modes are compatible, so a failure
// does not prove a conflict.
OSRscMode_t os_rsc_acquire_rsc_quickly(RscDescP_t pDesc, OSRscMode_t dwMode, Bool_t bRestrict)
{
    Uint32_t dwWord = rsc_word(pDesc);
    if (dwWord >= OS_RSC_SHARED_LIMIT)
        return OS_RSC_FAIL;
    if ((dwMode == OS_RSC_X || dwMode == OS_RSC_Z) && dwWord != 0) {
        if (bRestrict)
            return OS_RSC_FAIL;
        // An unrestricted exclusive request on a lock held shared settles for shared: with word 3,
        // a request for X makes it 4 and answers OS_RSC_S. Callers must therefore look at the
        // answer.
        dwMode = OS_RSC_S;
    }
    // Adding the mode serves all cases: shared raises the holder count by 1, and an exclusive mode
    // gets here only with word 0, so the word becomes the mode itself.
    if (OSAtomicU32Cas(&pDesc->dwRscWord, dwWord, dwWord + (Uint32_t)dwMode) != dwWord)
        return OS_RSC_FAIL;
    return dwMode;
}

OSRscMode_t OSRscAcquire(Id_t dwId, OSRscMode_t dwMode, Bool_t bRestrict, ResourceWaitFN_t fnWaitCallback,
                         Handle_t hCallback)
{
    RscDescP_t pDesc = rsc_desc(dwId);
    Int_t dwBudget = g_dwResourceSpinCnt;
    Count64_t lwRetries = 0;
    Count64_t lwWaits = 0;
    OSRscMode_t dwGot;

    for (;;) {
        if ((dwGot = os_rsc_acquire_rsc_quickly(pDesc, dwMode, bRestrict)) != OS_RSC_FAIL)
            break;
        while (dwBudget > 0) {
            dwBudget--;
            ut_delay(5);
            lwRetries++;
            if ((dwGot = os_rsc_acquire_rsc_quickly(pDesc, dwMode, bRestrict)) != OS_RSC_FAIL)
                goto granted;
        }
        OSYieldCurrentThread(SLEEP_YIELD_THREAD);
        lwRetries++;
        if ((dwGot = os_rsc_acquire_rsc_quickly(pDesc, dwMode, bRestrict)) != OS_RSC_FAIL)
            break;

        // Count ourselves as a waiter before resetting the event: a release
        // that comes after the next attempt sees the count and sets the
        // event after our reset, so the wake-up is not lost.
        OSAtomic32Add(&pDesc->dwCurWaiters, 1);
        OSResetEvent(&pDesc->hEvent);
        lwRetries++;
        if ((dwGot = os_rsc_acquire_rsc_quickly(pDesc, dwMode, bRestrict)) != OS_RSC_FAIL) {
            // The add answers the old count, hence the extra -1. Our reset may have wiped a
            // wake-up meant for the others, and they could share the lock with us, so the event is
            // set again. After an exclusive grant our own release wakes them.
            Int32_t dwLeft = OSAtomic32Add(&pDesc->dwCurWaiters, -1) - 1;
            if (dwLeft > 0 && dwGot == OS_RSC_S)
                OSSetEvent(&pDesc->hEvent);
            break;
        }
        lwWaits++;
        if (fnWaitCallback != nullptr)
            fnWaitCallback(hCallback);
        // The result is not needed: after a wake-up or a timeout the loop simply tries again.
        OSWaitEvent(&pDesc->hEvent, EVENT_BUF_PAGE_CONFILICT, RSC_WAIT_SLICE_MS);
        OSAtomic32Add(&pDesc->dwCurWaiters, -1);
        // Spinning shrinks with each sleep: from 4000 to 4000, 2000, then 1333 tries. The wait
        // count is at least 1 here.
        dwBudget = g_dwResourceSpinCnt / (Int_t)lwWaits;
    }
granted:
    if (lwRetries >= RSC_COUNT_RETRIES_FROM)
        __atomic_fetch_add(&pDesc->dwSpinCount, lwRetries, __ATOMIC_RELAXED);
    if (lwWaits != 0)
        __atomic_fetch_add(&pDesc->dwWaitCount, lwWaits, __ATOMIC_RELAXED);
    // Only exclusive holders are recorded, and dwGot is tested because the grant may be weaker
    // than the request.
    if (dwGot == OS_RSC_X || dwGot == OS_RSC_Z)
        rsc_set_owner(pDesc, rsc_self());
    return dwGot;
}

Bool_t OSRscTryAcquire(Id_t dwId, OSRscMode_t dwMode)
{
    RscDescP_t pDesc = rsc_desc(dwId);
    // Restricted, so an exclusive request on a shared lock fails instead of ending up shared.
    OSRscMode_t dwGot = os_rsc_acquire_rsc_quickly(pDesc, dwMode, TRUE);
    if (dwGot == OS_RSC_FAIL)
        return FALSE;
    if (dwGot == OS_RSC_X || dwGot == OS_RSC_Z)
        rsc_set_owner(pDesc, rsc_self());
    return TRUE;
}

// The caller must be the one shared holder, since word 1 does not tell whose hold it is. The swap
// goes straight from 1 to X, so nobody can get in between; on failure the shared hold remains.
Bool_t OSRscTryUpgrade(Id_t dwId)
{
    RscDescP_t pDesc = rsc_desc(dwId);
    if (rsc_word(pDesc) != 1)
        return FALSE;
    if (OSAtomicU32Cas(&pDesc->dwRscWord, 1, OS_RSC_X) != 1)
        return FALSE;
    rsc_set_owner(pDesc, rsc_self());
    return TRUE;
}

void OSRscRelease(Id_t dwId)
{
    RscDescP_t pDesc = rsc_desc(dwId);
    Uint32_t dwWord = rsc_word(pDesc);
    if (rsc_is_exclusive(dwWord)) {
        // Cleared while the lock is still held: once the word is 0 a new holder may store its own
        // id, which a later clear would wipe.
        rsc_set_owner(pDesc, 0);
        OSAtomicU32Cas(&pDesc->dwRscWord, dwWord, 0);
        if (rsc_waiters(pDesc) > 0)
            OSSetEvent(&pDesc->hEvent);
        return;
    }
    for (;;) {
        if (dwWord == 0 || dwWord >= OS_RSC_SHARED_LIMIT)
            return; // not held shared: nothing to release
        Uint32_t dwFound = OSAtomicU32Cas(&pDesc->dwRscWord, dwWord, dwWord - 1);
        if (dwFound == dwWord)
            break;
        // Other shared holders came or went meanwhile; go on from the value just found.
        dwWord = dwFound;
    }
    // dwWord is the count before our decrement. Going from 3 to 2 wakes nobody; going from 1 to 0
    // frees the lock and wakes the sleepers.
    if (dwWord == 1 && rsc_waiters(pDesc) > 0)
        OSSetEvent(&pDesc->hEvent);
}

void OSRscDegrade(Id_t dwId)
{
    RscDescP_t pDesc = rsc_desc(dwId);
    rsc_set_owner(pDesc, 0);
    // A plain store is enough, because an exclusive word refuses every request. The caller must
    // hold X or Z, and keeps the lock as its one shared holder.
    __atomic_store_n(&pDesc->dwRscWord, (Uint32_t)1, __ATOMIC_SEQ_CST);
    // Sleepers that want shared mode can now join.
    if (rsc_waiters(pDesc) > 0)
        OSSetEvent(&pDesc->hEvent);
}

Id_t OSRscGetOwner(Id_t dwId)
{
    return __atomic_load_n(&rsc_desc(dwId)->dwOwnerId, __ATOMIC_ACQUIRE);
}

Uint32_t OSRscGetRscWord(Id_t dwId)
{
    return rsc_word(rsc_desc(dwId));
}

OSRscMode_t OSRscGetMode(Id_t dwId)
{
    Uint32_t dwWord = OSRscGetRscWord(dwId);
    if (dwWord >= 1 && dwWord < OS_RSC_SHARED_LIMIT)
        return OS_RSC_S;
    // A free lock answers 0, which is none of the named modes.
    return (OSRscMode_t)dwWord;
}

// Answers FALSE to a shared holder, since shared holds leave no owner id.
Bool_t OSRscCheckIfMine(Id_t dwId)
{
    return OSRscGetOwner(dwId) == rsc_self() ? TRUE : FALSE;
}

Bool_t OSRscHasWaiter(Id_t dwId)
{
    return rsc_waiters(rsc_desc(dwId)) > 0 ? TRUE : FALSE;
}

Bool_t OSRscTransmitOwner(Id_t dwId, Id_t, Id_t dwTaker)
{
    // The word stays as it is. OSRscRelease does not compare owners, so the taker can release the
    // lock.
    rsc_set_owner(rsc_desc(dwId), dwTaker);
    return TRUE;
}

void OSRscDumpOne(Id_t dwId, FILE *fpStream)
{
    // This lookup can answer null for a bad id, which is then reported instead of read.
    RscDescP_t pDesc = (RscDescP_t)dea_get(OS_m_deaResources, dwId, 0);
    if (pDesc == nullptr) {
        fprintf(fpStream, "rsc %lld is invalid\n", (long long)dwId);
        return;
    }
    fprintf(fpStream, "rsc info: id %lld, ", (long long)dwId);
    fprintf(fpStream, "cw: %d, onr: %lld, lwd: %d, spincnt: %lld, waitcnt: %lld", (int)rsc_waiters(pDesc),
            (long long)OSRscGetOwner(dwId), (int)rsc_word(pDesc),
            (long long)__atomic_load_n(&pDesc->dwSpinCount, __ATOMIC_RELAXED),
            (long long)__atomic_load_n(&pDesc->dwWaitCount, __ATOMIC_RELAXED));
    fprintf(fpStream, "\n");
}
