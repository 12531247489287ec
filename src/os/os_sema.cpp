// Semaphores: a signal counter on a system mutex and a monotonic condition
// variable. See os_event.h.
#include <cerrno>
#include <sys/time.h>

#include "src/os/os_event.h"
#include "src/os/os_park.h"
#include "src/os/os_thread.h"

// Keeps a signal flag and a running count under one mutex, so a waiter can tell a new signal from
// one it has already seen. The usual order is to reset, keep the count that comes back, start the
// work that will signal, then wait with that count. The plain waits sit at the bottom; the Ex
// calls wrap them, or a sleep, in one helper that publishes the thread's waiting state and adds to
// its statistics. Calling threads without a descriptor still wait but leave no trace.
Bool_t OSInitializeSema(SemaP_t pSema)
{
    if (!os_mutex_init(&pSema->mutex))
        return FALSE;
    if (!os_cond_init(&pSema->cond)) {
        // The clean-up may change errno, so the error of the failed condition set-up is put back
        // for the caller.
        int nErr = errno;
        pthread_mutex_destroy(&pSema->mutex);
        errno = nErr;
        return FALSE;
    }
    // Counting starts at 1 because a wait reads a count of 0 as "from the present count on".
    pSema->lwSignalCnt = 1;
    pSema->bSet = FALSE;
    return TRUE;
}

void OSDestroySema(SemaP_t pSema)
{
    os_cond_destroy(&pSema->cond);
    os_mutex_destroy(&pSema->mutex);
}

Count64_t OSResetSema(SemaP_t pSema)
{
    os_mutex_lock(&pSema->mutex);
    // Only the flag is cleared; the count keeps rising. Say this answers 5 and a signal then makes
    // it 6: a wait given 5 returns at once, even if another thread has reset the flag in between.
    pSema->bSet = FALSE;
    Count64_t lwCount = pSema->lwSignalCnt;
    os_mutex_unlock(&pSema->mutex);
    return lwCount;
}

void OSSignalSema(SemaP_t pSema, Bool_t bAll)
{
    os_mutex_lock(&pSema->mutex);
    // Signals sent while the flag is still set merge into one: the count stays and nobody is woken
    // again. With bAll false one waiter is woken, yet the flag stays set, so later waiters pass
    // straight through until the next reset.
    if (!pSema->bSet) {
        pSema->bSet = TRUE;
        pSema->lwSignalCnt++;
        if (bAll)
            os_cond_broadcast(&pSema->cond);
        else
            os_cond_signal(&pSema->cond);
    }
    os_mutex_unlock(&pSema->mutex);
}

void os_wait_sema(SemaP_t pSema, Count64_t lwCount)
{
    os_mutex_lock(&pSema->mutex);
    if (lwCount == 0)
        lwCount = pSema->lwSignalCnt;
    // The loop tests the state again after each wake-up, as a condition variable may wake without
    // a signal.
    while (!pSema->bSet && pSema->lwSignalCnt == lwCount)
        os_cond_wait(&pSema->cond, &pSema->mutex);
    os_mutex_unlock(&pSema->mutex);
}

Bool_t os_timed_wait_sema(SemaP_t pSema, Count_t dwMilliseconds, Count64_t lwCount,
                          const struct timespec *pStart)
{
    struct timespec tsDeadline;
    if (pStart != NULL) {
        // pStart has to be a reading of the clock that the condition waits on. From 10.9 s with
        // 1250 ms the sums are 11 s and 1150000000 ns, which the carry turns into 12 s and
        // 150000000 ns; one carry is enough for a normalised start.
        tsDeadline = *pStart;
        tsDeadline.tv_sec += (time_t)(dwMilliseconds / 1000);
        tsDeadline.tv_nsec += (long)(dwMilliseconds % 1000) * 1000000L;
        if (tsDeadline.tv_nsec >= 1000000000L) {
            tsDeadline.tv_sec += 1;
            tsDeadline.tv_nsec -= 1000000000L;
        }
    } else {
        os_deadline_after(&tsDeadline, dwMilliseconds);
    }
    Bool_t bSignalled = TRUE;
    // The deadline is a fixed point in time set before the lock is taken, so early wake-ups do not
    // lengthen the wait.
    os_mutex_lock(&pSema->mutex);
    if (lwCount == 0)
        lwCount = pSema->lwSignalCnt;
    while (!pSema->bSet && pSema->lwSignalCnt == lwCount) {
        if (!os_cond_wait_timed(&pSema->cond, &pSema->mutex, &tsDeadline)) {
            // The deadline passed; a signal that came with it still counts.
            bSignalled = pSema->bSet || pSema->lwSignalCnt != lwCount;
            break;
        }
    }
    os_mutex_unlock(&pSema->mutex);
    return bSignalled;
}

// Marks the calling thread as waiting, runs the wait and counts it in the
// class's entry of asSemaStat.
template <typename F>
static Bool_t os_sema_counted_wait(Id_t dwSemaType, Thread_t dwWaitingFor, F fnWait)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    // The type indexes asSemaStat below, so one out of range is counted under SLEEP_UNKNOWN.
    if (dwSemaType >= SEMA_MAX_TYPES)
        dwSemaType = SLEEP_UNKNOWN;
    struct timeval tBegin, tEnd;
    if (pSelf != NULL) {
        // Both fields are filled before the status is stored with release order, so a reader that
        // sees TS_WAITING_SEMA also sees what is waited for.
        pSelf->u.dwWaitingFor = dwWaitingFor;
        pSelf->u2.dwSemaType = (Id32_t)dwSemaType;
        os_thread_set_status(pSelf, TS_WAITING_SEMA);
    }
    gettimeofday(&tBegin, NULL);
    if (pSelf != NULL)
        pSelf->tStart = tBegin;
    Bool_t bResult = fnWait();
    gettimeofday(&tEnd, NULL);
    if (pSelf != NULL) {
        OSStatAdd<Count64_t>(&pSelf->asSemaStat[dwSemaType].lwWaitCnt, 1);
        OSStatAddDouble(&pSelf->asSemaStat[dwSemaType].fWaitTime, os_timeval_ms(&tBegin, &tEnd));
        os_thread_set_status(pSelf, TS_RUNNING);
    }
    return bResult;
}

Bool_t OSWaitSemaEx(SemaP_t pSema, Id_t dwSemaType, Thread_t dwWaitingFor, Count64_t lwSignalCnt)
{
    return os_sema_counted_wait(dwSemaType, dwWaitingFor, [&] {
        os_wait_sema(pSema, lwSignalCnt);
        return (Bool_t)TRUE;
    });
}

Bool_t OSTimedWaitSemaEx(SemaP_t pSema, Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor,
                         Count64_t lwSignalCnt)
{
    return os_sema_counted_wait(dwSemaType, dwWaitingFor, [&] {
        // The infinite value must not reach the deadline arithmetic, so it takes the untimed wait.
        if (dwMilliseconds == OS_WAIT_INFINITE) {
            os_wait_sema(pSema, lwSignalCnt);
            return (Bool_t)TRUE;
        }
        return os_timed_wait_sema(pSema, dwMilliseconds, lwSignalCnt, NULL);
    });
}

void OSSleepEx(Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor)
{
    os_sema_counted_wait(dwSemaType, dwWaitingFor, [&] {
        os_sleep(dwMilliseconds);
        return (Bool_t)TRUE;
    });
}

void OSSleepUntilWordEx(Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor,
                        const volatile Int32_t *pdwWord, Int32_t dwAwaited)
{
    os_sema_counted_wait(dwSemaType, dwWaitingFor, [&] {
        OSParkSlot *pSlot = os_park_slot(pdwWord);
        // Entering the slot comes before the word is read. A waker changes the word first and
        // wakes afterwards, so a change made in between is not slept through. There is one sleep
        // at most, and the caller must test the word again.
        const Uint32_t dwSeq = os_park_enter(pSlot);
        if (__atomic_load_n(pdwWord, __ATOMIC_SEQ_CST) != dwAwaited)
            os_park_sleep(pSlot, dwSeq, dwMilliseconds);
        os_park_leave(pSlot);
        return (Bool_t)TRUE;
    });
}
