// Events, semaphores, suspend and resume, sleeping and yielding.
//
// Both objects sit on a system mutex and a condition variable that measures
// time on the monotonic clock.
//
// Event_t: a set-or-clear flag, manual or automatic reset. A wait returns at
// once when the flag is set (clearing it unless manual-reset), else waits once
// on the condition; the flag is not looked at again after that wait returns.
//
// Sema_t: a signal counter (lwSignalCnt starts at 1 and rises by one per
// signal that found the flag clear). Usage pattern:
//     Count64_t c = OSResetSema(&s);   // take the count
//     ... do what may cause a signal ...
//     OSWaitSemaEx(&s, cls, who, c);   // returns at once if a signal came
// so a signal between the reset and the wait is never lost.
//
// Failures of the system primitives are fatal: os_panic prints
// "%s() call failed: error code %d...\n" and ends the process with exit
// code -1. A time-out is no failure: timed waits answer FALSE.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "os/types.h"
#include "src/os/os_waitstat.h"

typedef pthread_mutex_t os_mutex_t;
typedef pthread_cond_t os_cond_t;

typedef struct tagEvent {
    os_cond_t cond;
    os_mutex_t mutex;
    Bool_t bSet;
    Bool_t bManualReset;
} Event_t, *EventP_t;

typedef struct tagSema {
    os_mutex_t mutex;
    os_cond_t cond;
    Bool_t bSet;
    Count64_t lwSignalCnt;
} Sema_t, *SemaP_t;

#define OS_WAIT_INFINITE ((Count_t)-1)

// Process exit on a failed system primitive.
[[noreturn]] void os_panic(const char *szPrimitive);

// System primitive wrappers; any failure other than a time-out panics.
Bool_t os_mutex_init(os_mutex_t *pMutex);
void os_mutex_lock(os_mutex_t *pMutex);
void os_mutex_unlock(os_mutex_t *pMutex);
Bool_t os_mutex_trylock(os_mutex_t *pMutex);
void os_mutex_destroy(os_mutex_t *pMutex);
Bool_t os_cond_init(os_cond_t *pCond);
void os_cond_signal(os_cond_t *pCond);
void os_cond_broadcast(os_cond_t *pCond);
void os_cond_wait(os_cond_t *pCond, os_mutex_t *pMutex);
// FALSE only on time-out; an interrupted wait counts as woken.
Bool_t os_cond_wait_timed(os_cond_t *pCond, os_mutex_t *pMutex, const struct timespec *pDeadline);
void os_cond_destroy(os_cond_t *pCond);
Bool_t os_cond_module_init(void);

// Monotonic deadline now + dwMilliseconds.
void os_deadline_after(struct timespec *pDeadline, Count_t dwMilliseconds);
// Milliseconds from one time of day to a later one (seconds x 1000 plus the
// microsecond difference / 1000).
double os_timeval_ms(const struct timeval *pBegin, const struct timeval *pEnd);
// Monotonic clock in microseconds.
Count64_t os_monotonic_us(void);

// Events.
Bool_t OSInitializeEvent(EventP_t pEvent, Bool_t bManualReset);
void OSDestroyEvent(EventP_t pEvent);
void OSSetEvent(EventP_t pEvent);
void OSSignalEvent(EventP_t pEvent);
void OSResetEvent(EventP_t pEvent);
// dwMilliseconds all ones waits for ever.  TRUE only when the flag was found
// set (a wake-up without the flag set waits on); FALSE when the deadline
// passed first.  An auto-reset event's flag is cleared by the wait that
// takes it.
Bool_t os_wait_event(EventP_t pEvent, Count_t dwMilliseconds);
Bool_t OSWaitEvent(EventP_t pEvent, Id_t evNumber, Count_t dwMilliseconds);

// Semaphores.
Bool_t OSInitializeSema(SemaP_t pSema);
void OSDestroySema(SemaP_t pSema);
Count64_t OSResetSema(SemaP_t pSema);
void OSSignalSema(SemaP_t pSema, Bool_t bAll);
// lwCount 0 means the current count.
void os_wait_sema(SemaP_t pSema, Count64_t lwCount);
Bool_t os_timed_wait_sema(SemaP_t pSema, Count_t dwMilliseconds, Count64_t lwCount,
                          const struct timespec *pStart);
Bool_t OSWaitSemaEx(SemaP_t pSema, Id_t dwSemaType, Thread_t dwWaitingFor, Count64_t lwSignalCnt);
Bool_t OSTimedWaitSemaEx(SemaP_t pSema, Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor,
                         Count64_t lwSignalCnt);

// Threads and tasks.
Bool_t OSSuspendThreadFunc(Count_t dwMilliseconds, Id_t dwNumber, const char *szFile, Int_t dwLine);
#define OSSuspendThread(ms, number) OSSuspendThreadFunc((ms), (number), __FILE__, __LINE__)
void OSResumeThread(Thread_t dwThreadId, Bool_t bWaitingForMe = FALSE);
void OSSuspendTask(Id_t dwSemaType, Count_t dwMilliseconds);
void OSResumeTask(Thread_t dwThreadId);

// Sleeping and yielding.
void os_sleep(Count_t dwMilliseconds);
void OSSleepEx(Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor);
// Sleeps as OSSleepEx, at most dwMilliseconds, unless *pdwWord already
// reads dwAwaited; parked on the word's slot (os_park.h), so a store of
// dwAwaited followed by os_park_wake(pdwWord) ends the sleep at once. The
// storing side makes its store sequentially consistent (or fences) before
// the wake.
void OSSleepUntilWordEx(Id_t dwSemaType, Count_t dwMilliseconds, Thread_t dwWaitingFor,
                        const volatile Int32_t *pdwWord, Int32_t dwAwaited);
void os_yield(void);
void OSYieldCurrentThread(Id_t dwSleepNumber);

// Scratch of the timed waits: begin, end and elapsed microseconds.
extern thread_local Count64_t gt_fenlo_waste_timing_stat_sleep[3];
extern thread_local Count64_t gt_fenlo_waste_timing_stat_ev[3];
extern thread_local Count64_t gt_fenlo_waste_timing_stat_suspend[3];
