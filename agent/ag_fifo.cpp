// Named-pipe wrappers.
#include "agent/ag_fifo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/ag_thread.h"

// Wraps mkfifo, open, close and unlink for named pipes, with descriptors as 64-bit integers and -1
// for none. Null paths and -1 are refused with errno set before any system call.
#define MYOS_FIFO_PAUSE_MS 10

Int64_t MyOSCreateFifo(const char *szPath, Uint32_t dwFlags)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (mkfifo(szPath, 0600) != 0) {
        return -1;
    }
    MyOSSleep(MYOS_FIFO_PAUSE_MS);
    int fd;
    // Opening a pipe can block until the other end opens, and a signal may interrupt that wait;
    // EINTR therefore starts the open again.
    do {
        fd = open(szPath, (int)dwFlags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : (Int64_t)fd;
}

Int64_t MyOSOpenFifo(const char *szPath, Uint32_t dwFlags)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(szPath, (int)dwFlags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : (Int64_t)fd;
}

Bool_t MyOSCloseFifo(Int64_t hFifo)
{
    if (hFifo == -1) {
        errno = EBADF;
        return FALSE;
    }
    return close((int)hFifo) == 0 ? TRUE : FALSE;
}

Int32_t MyOSDeleteFifo(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return unlink(szPath) == 0 ? 0 : -1;
}
