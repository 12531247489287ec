// The three stores of the storage service: how an object is opened for each
// store type, and full reads and writes on its descriptor.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "agent/ag_fifo.h"
#include "agent/ag_file.h"
#include "os/own_file.h"
#include "src/control/ss/ss_internal.h"

Bool_t ss_store_open_create(Int32_t nType, const char *szName, Int64_t *phObject)
{
    *phObject = -1;
    switch (nType) {
    case SS_TYPE_PIPE:
        // The reader created the pipe; the open waits until it listens.
        *phObject = MyOSOpenFifo(szName, O_WRONLY);
        return *phObject >= 0;
    case SS_TYPE_FILE:
        // Exclusive: an existing backup file is never overwritten.
        *phObject = MyOSCreateFile(szName, O_WRONLY, O_CREAT | O_EXCL, 0600);
        return *phObject >= 0;
    case SS_TYPE_NBU:
        return TRUE;
    default:
        return FALSE;
    }
}

Bool_t ss_store_open_read(Int32_t nType, const char *szName, Int64_t *phObject)
{
    *phObject = -1;
    switch (nType) {
    case SS_TYPE_PIPE:
        *phObject = MyOSOpenFifo(szName, O_RDONLY);
        return *phObject >= 0;
    case SS_TYPE_FILE: {
        // Only a regular file, opened without blocking and without making
        // folders: a pipe or device named as a file never hangs the read.
        int fd = -1;
        const int nReason = KvOpenOwnFile(szName, &fd, SIZE_MAX);
        if (nReason != 0) {
            errno = KvOwnFileErrno(nReason);
            return FALSE;
        }
        *phObject = fd;
        return TRUE;
    }
    case SS_TYPE_NBU:
        return TRUE;
    default:
        return FALSE;
    }
}

Bool_t ss_store_open_stage(Int32_t nType, const char *szName, Int64_t *phObject)
{
    *phObject = -1;
    switch (nType) {
    case SS_TYPE_FILE:
        // The object an earlier stage began; never created here.
        *phObject = MyOSCreateFile(szName, O_RDWR, 0, 0600);
        return *phObject >= 0;
    case SS_TYPE_PIPE:
    case SS_TYPE_NBU:
        // Nothing to continue: later sends fail for want of an object.
        return TRUE;
    default:
        return FALSE;
    }
}

Uint32_t ss_write_full(Int64_t hObject, const void *pBuf, Uint32_t dwLen)
{
    const Uint8_t *p = (const Uint8_t *)pBuf;
    Uint32_t dwDone = 0;
    while (dwDone < dwLen) {
        Int64_t n = MyOSWriteFile(hObject, p + dwDone, dwLen - dwDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return dwDone;
        }
        if (n == 0) {
            if (errno == 0)
                errno = ENOSPC;
            return dwDone;
        }
        dwDone += (Uint32_t)n;
    }
    return dwDone;
}

Int64_t ss_read_full(Int64_t hObject, void *pBuf, Uint32_t dwLen)
{
    Uint8_t *p = (Uint8_t *)pBuf;
    Uint32_t dwDone = 0;
    while (dwDone < dwLen) {
        Int64_t n = MyOSReadFile(hObject, p + dwDone, dwLen - dwDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break; // end of the object (or the pipe's writer closed)
        dwDone += (Uint32_t)n;
    }
    return dwDone;
}
