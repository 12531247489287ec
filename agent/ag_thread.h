// Detached threads, thread exit and millisecond sleep of the agent library.
#pragma once

#include "os/types.h"

// Stack size of every thread made by MyOSCreateThread (6 MiB).
#define MYOS_THREAD_STACK_SIZE 6291456

typedef void *(*MyOSThreadEntry_t)(void *);

// Starts a detached POSIX thread with a 6 MiB stack running fnEntry(pArg).
// FALSE for a null entry function or when any set-up step fails.  dwUnused
// is ignored.
Bool_t MyOSCreateThread(MyOSThreadEntry_t fnEntry, void *pArg, Uint32_t dwUnused);
// Ends the calling thread.
[[noreturn]] void MyOSExitThread(void *pResult);
// Suspends the calling thread for dwMilliseconds (the full 32-bit range).
void MyOSSleep(Uint32_t dwMilliseconds);
