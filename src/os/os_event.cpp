// System primitive wrappers, clocks and events. See os_event.h.
#include "src/os/os_event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "os/threadvar.h"
#include "src/os/os_thread.h"

// Wraps the pthread mutex and condition calls and builds set-or-clear events on them, with
// monotonic time for deadlines and measurements. Initialisers report failure as FALSE with the
// cause in errno; the later mutex and condition operations go through os_check, which ends the
// process on an unexpected error. An event's flag is read and changed under its own mutex, so a
// setter and a waiter cannot miss each other. OSWaitEvent times the inner wait and adds the result
// to the calling thread's statistics.
void os_panic(const char *szPrimitive)
{
    printf("%s() call failed: error code %d...\n", szPrimitive, errno);
    fflush(stdout);
    exit(-1);
}

// pthread functions return their error instead of setting errno.
static void os_check(int rc, const char *szPrimitive)
{
    if (rc != 0) {
        // os_panic prints errno, so the returned code has to be stored there first.
        errno = rc;
        os_panic(szPrimitive);
    }
}

Bool_t os_mutex_init(os_mutex_t *pMutex)
{
    int rc = pthread_mutex_init(pMutex, NULL);
    if (rc != 0) {
        errno = rc;
        return FALSE;
    }
    return TRUE;
}

void os_mutex_lock(os_mutex_t *pMutex)
{
    os_check(pthread_mutex_lock(pMutex), "pthread_mutex_lock");
}

void os_mutex_unlock(os_mutex_t *pMutex)
{
    os_check(pthread_mutex_unlock(pMutex), "pthread_mutex_unlock");
}

Bool_t os_mutex_trylock(os_mutex_t *pMutex)
{
    int rc = pthread_mutex_trylock(pMutex);
    // A mutex held elsewhere is an ordinary answer here, so it is sorted out before os_check would
    // treat it as fatal.
    if (rc == EBUSY)
        return FALSE;
    os_check(rc, "pthread_mutex_trylock");
    return TRUE;
}

void os_mutex_destroy(os_mutex_t *pMutex)
{
    os_check(pthread_mutex_destroy(pMutex), "pthread_mutex_destroy");
}

// The condition must measure on CLOCK_MONOTONIC because os_deadline_after builds its deadlines
// from that clock; with the default realtime clock the timed waits would compare unrelated times.
Bool_t os_cond_init(os_cond_t *pCond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0)
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(pCond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return FALSE;
    }
    return TRUE;
}

void os_cond_signal(os_cond_t *pCond)
{
    os_check(pthread_cond_signal(pCond), "pthread_cond_signal");
}

void os_cond_broadcast(os_cond_t *pCond)
{
    os_check(pthread_cond_broadcast(pCond), "pthread_cond_broadcast");
}

void os_cond_wait(os_cond_t *pCond, os_mutex_t *pMutex)
{
    os_check(pthread_cond_wait(pCond, pMutex), "pthread_cond_wait");
}

// TRUE means only that the wait ended before the deadline, so the caller has to test its own
// condition again. The mutex is held again on return, after a time-out too.
Bool_t os_cond_wait_timed(os_cond_t *pCond, os_mutex_t *pMutex, const struct timespec *pDeadline)
{
    int rc = pthread_cond_timedwait(pCond, pMutex, pDeadline);
    if (rc == ETIMEDOUT)
        return FALSE;
    if (rc == EINTR)
        return TRUE;
    os_check(rc, "pthread_cond_timedwait");
    return TRUE;
}

void os_cond_destroy(os_cond_t *pCond)
{
    os_check(pthread_cond_destroy(pCond), "pthread_cond_destroy");
}

Bool_t os_cond_module_init(void)
{
    return TRUE;
}

void os_deadline_after(struct timespec *pDeadline, Count_t dwMilliseconds)
{
    clock_gettime(CLOCK_MONOTONIC, pDeadline);
    pDeadline->tv_sec += (time_t)(dwMilliseconds / 1000);
    pDeadline->tv_nsec += (long)(dwMilliseconds % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second. From 5 s 900000000 ns, 1250 ms gives
    // 6 s 1150000000 ns, which becomes 7 s 150000000 ns.
    if (pDeadline->tv_nsec >= 1000000000L) {
        pDeadline->tv_sec += 1;
        pDeadline->tv_nsec -= 1000000000L;
    }
}

Count64_t os_monotonic_us(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (Count64_t)ts.tv_sec * 1000000u + (Count64_t)ts.tv_nsec / 1000u;
}

double os_timeval_ms(const struct timeval *pBegin, const struct timeval *pEnd)
{
    // Signed arithmetic lets the microsecond part go negative: 10 s 900000 us to 12 s 100000 us is
    // 2000000 - 800000 = 1200000 us, returned as 1200.0.
    Int64_t lwUs =
        (Int64_t)(pEnd->tv_sec - pBegin->tv_sec) * 1000000 + (Int64_t)(pEnd->tv_usec - pBegin->tv_usec);
    return (double)lwUs / 1000.0;
}

thread_local Count64_t gt_fenlo_waste_timing_stat_sleep[3];
thread_local Count64_t gt_fenlo_waste_timing_stat_ev[3];
thread_local Count64_t gt_fenlo_waste_timing_stat_suspend[3];

// ---------------------------------------------------------------------------
// Events.

Bool_t OSInitializeEvent(EventP_t pEvent, Bool_t bManualReset)
{
    if (!os_cond_init(&pEvent->cond)) {
        printf("创建Event失败，系统错误代码是:%d \n", errno);
        return FALSE;
    }
    if (!os_mutex_init(&pEvent->mutex)) {
        // Saved at once, since the clean-up and printf that follow may change errno.
        int nErr = errno;
        pthread_cond_destroy(&pEvent->cond);
        printf("创建Event失败，系统错误代码是:%d \n", nErr);
        return FALSE;
    }
    pEvent->bSet = FALSE;
    pEvent->bManualReset = bManualReset ? TRUE : FALSE;
    return TRUE;
}

void OSDestroyEvent(EventP_t pEvent)
{
    os_cond_destroy(&pEvent->cond);
    os_mutex_destroy(&pEvent->mutex);
}

static void os_event_set(EventP_t pEvent, Bool_t bAll)
{
    os_mutex_lock(&pEvent->mutex);
    // Settings are not counted: setting an event that is already set wakes nobody and leaves a
    // single flag to take.
    if (!pEvent->bSet) {
        pEvent->bSet = TRUE;
        int rc = bAll ? pthread_cond_broadcast(&pEvent->cond) : pthread_cond_signal(&pEvent->cond);
        if (rc != 0) {
            printf("Signal操作失败，系统错误代码是:%d \n", rc);
            fflush(stdout);
            exit(-1);
        }
    }
    os_mutex_unlock(&pEvent->mutex);
}

// Wakes every waiter, but with an auto-reset event the first to get the mutex clears the flag and
// the others go back to waiting.
void OSSetEvent(EventP_t pEvent)
{
    os_event_set(pEvent, TRUE);
}

void OSSignalEvent(EventP_t pEvent)
{
    os_event_set(pEvent, FALSE);
}

void OSResetEvent(EventP_t pEvent)
{
    os_mutex_lock(&pEvent->mutex);
    pEvent->bSet = FALSE;
    os_mutex_unlock(&pEvent->mutex);
}

Bool_t os_wait_event(EventP_t pEvent, Count_t dwMilliseconds)
{
    Bool_t bResult = TRUE;
    os_mutex_lock(&pEvent->mutex);
    // The flag decides, not the wake-up: a condition variable may wake a
    // waiter nobody signalled, so the wait goes on until the flag is set or
    // the deadline has passed.
    if (dwMilliseconds == OS_WAIT_INFINITE) {
        while (!pEvent->bSet)
            os_cond_wait(&pEvent->cond, &pEvent->mutex);
    } else if (!pEvent->bSet) {
        struct timespec tsDeadline;
        // Computed once, before the loop, so that wake-ups without the flag do not prolong the
        // total wait.
        os_deadline_after(&tsDeadline, dwMilliseconds);
        while (!pEvent->bSet) {
            if (!os_cond_wait_timed(&pEvent->cond, &pEvent->mutex, &tsDeadline)) {
                // The flag may have been set between the time-out and regaining the mutex; reading
                // it again lets that setting count as success.
                bResult = pEvent->bSet;
                break;
            }
        }
    }
    // Cleared under the same mutex hold that saw it set, so one setting of an auto-reset event
    // releases just one waiter.
    if (bResult && !pEvent->bManualReset)
        pEvent->bSet = FALSE;
    os_mutex_unlock(&pEvent->mutex);
    return bResult;
}

Bool_t OSWaitEvent(EventP_t pEvent, Id_t evNumber, Count_t dwMilliseconds)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    Count64_t *t = gt_fenlo_waste_timing_stat_ev;
    t[0] = os_monotonic_us();
    Bool_t bResult = os_wait_event(pEvent, dwMilliseconds);
    t[1] = os_monotonic_us();
    t[2] = t[1] - t[0];
    // A thread without its info or statistics block still waits normally, only uncounted. Waits
    // that timed out are counted as well.
    if (pSelf != NULL && pSelf->osStat != NULL && evNumber < EVENT_MAX_NUMBER) {
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwEventWaits[evNumber], 1);
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwEventCosts[evNumber], t[2]);
    }
    return bResult;
}
