// Detached threads and sleep.
#include "agent/ag_thread.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

Bool_t MyOSCreateThread(MyOSThreadEntry_t fnEntry, void *pArg, Uint32_t dwUnused)
{
    (void)dwUnused;
    if (fnEntry == nullptr) {
        return FALSE;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return FALSE;
    }
    Bool_t ok = FALSE;
    pthread_t tid;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_attr_setstacksize(&attr, MYOS_THREAD_STACK_SIZE) == 0 &&
        pthread_create(&tid, &attr, fnEntry, pArg) == 0) {
        ok = TRUE;
    }
    pthread_attr_destroy(&attr);
    return ok;
}

void MyOSExitThread(void *pResult)
{
    pthread_exit(pResult);
}

// Sleeps with nanosleep so that the whole 32-bit range of milliseconds is
// honoured (usleep's microsecond count would overflow past 4294967 ms).
void MyOSSleep(Uint32_t dwMilliseconds)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(dwMilliseconds / 1000);
    ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
