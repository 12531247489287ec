// A process id that no process has, for the tests of code that asks
// whether the process a lock file or a pid file names still runs.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The id of a child that has ended and been reaped (the system hands an id
// out again only after a long while).
inline pid_t DeadPid()
{
    pid_t p = fork();
    if (p == 0)
        _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}
