// Thread suspend and resume, task suspend and resume, sleeping and
// yielding. See os_event.h.
#include <cerrno>
#include <sched.h>
#include <sys/select.h>

#include "os/atomic.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"

Bool_t OSSuspendThreadFunc(Count_t dwMilliseconds, Id_t dwNumber, const char *, Int_t)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf == NULL)
        return FALSE;
    Count64_t *t = gt_fenlo_waste_timing_stat_suspend;
    t[0] = os_monotonic_us();
    Bool_t bWoken = os_wait_event(&pSelf->localEvent, dwMilliseconds);
    t[1] = os_monotonic_us();
    t[2] = t[1] - t[0];
    if (pSelf->osStat != NULL && dwNumber < SUSPEND_MAX_NUMBER) {
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwSuspendWaits[dwNumber], 1);
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwSuspendCosts[dwNumber], t[2]);
    }
    return bWoken;
}

void OSResumeThread(Thread_t dwThreadId, Bool_t)
{
    ThreadInfoP_t pInfo = os_thread_info(dwThreadId);
    if (pInfo == NULL)
        return;
    OSWaitOffThread(dwThreadId);
    OSSignalEvent(&pInfo->localEvent);
}

void OSSuspendTask(Id_t dwSemaType, Count_t dwMilliseconds)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf == NULL) {
        os_sleep(dwMilliseconds == OS_WAIT_INFINITE ? 10 : dwMilliseconds);
        return;
    }
    Count64_t lwCount = OSResetSema(&pSelf->sSema);
    OSAtomic32Set(&pSelf->dwActiveFlag, 0);
    OSTimedWaitSemaEx(&pSelf->sSema, dwSemaType, dwMilliseconds, 0, lwCount);
    OSAtomic32Cas(&pSelf->dwActiveFlag, 0, 1);
}

void OSResumeTask(Thread_t dwThreadId)
{
    ThreadInfoP_t pInfo = os_thread_info(dwThreadId);
    if (pInfo == NULL)
        return;
    // Only a task that is suspended and not yet resumed is signalled; a
    // resume of a running task is not remembered.
    if (OSAtomic32Cas(&pInfo->dwActiveFlag, 0, 1) == 0)
        OSSignalSema(&pInfo->sSema, FALSE);
}

void os_sleep(Count_t dwMilliseconds)
{
    struct timeval tv;
    tv.tv_sec = (time_t)(dwMilliseconds / 1000);
    tv.tv_usec = (suseconds_t)((dwMilliseconds % 1000) * 1000);
    // select() on Linux leaves the remaining time in tv when a signal
    // interrupts it, so the sleep continues with what is left.
    for (;;) {
        int rc = select(0, NULL, NULL, NULL, &tv);
        if (rc == 0)
            return;
        if (rc < 0 && errno == EINTR)
            continue;
        os_panic("select");
    }
}

void os_yield(void)
{
    sched_yield();
}

void OSYieldCurrentThread(Id_t dwSleepNumber)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    Count64_t *t = gt_fenlo_waste_timing_stat_sleep;
    t[0] = os_monotonic_us();
    os_yield();
    t[1] = os_monotonic_us();
    t[2] = t[1] - t[0];
    if (pSelf != NULL && pSelf->osStat != NULL && dwSleepNumber < SLEEP_MAX_NUMBER) {
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwSleepWaits[dwSleepNumber], 1);
        OSStatAdd<Count64_t>(&pSelf->osStat->synchStat.alwSleepCosts[dwSleepNumber], t[2]);
    }
}
