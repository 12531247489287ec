// The three stores of the storage service, one table of open functions each
// (file, pipe, null), and full reads and writes on an object's descriptor.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "agent/ag_fifo.h"
#include "agent/ag_file.h"
#include "os/own_file.h"
#include "src/control/ss/ss_internal.h"

namespace {

// ---- file store: a backup file on a local file system ----

Bool_t ss_file_open_create(const char *szName, Int64_t *phObject)
{
    // Exclusive: an existing backup file is never overwritten.
    *phObject = MyOSCreateFile(szName, O_WRONLY, O_CREAT | O_EXCL, 0600);
    return *phObject >= 0;
}

Bool_t ss_file_open_read(const char *szName, Int64_t *phObject)
{
    // Only a regular file, opened without blocking and without making
    // folders: a pipe or device named as a file never hangs the read.
    *phObject = -1;
    int fd = -1;
    const int nReason = KvOpenOwnFile(szName, &fd, SIZE_MAX);
    if (nReason != 0) {
        errno = KvOwnFileErrno(nReason);
        return FALSE;
    }
    *phObject = fd;
    return TRUE;
}

Bool_t ss_file_open_stage(const char *szName, Int64_t *phObject)
{
    // The object an earlier stage began; never created here.
    *phObject = MyOSCreateFile(szName, O_RDWR, 0, 0600);
    return *phObject >= 0;
}

// ---- pipe store: a named pipe that the other side created ----

Bool_t ss_pipe_open_create(const char *szName, Int64_t *phObject)
{
    // The reader created the pipe; the open waits until it listens.
    *phObject = MyOSOpenFifo(szName, O_WRONLY);
    return *phObject >= 0;
}

Bool_t ss_pipe_open_read(const char *szName, Int64_t *phObject)
{
    *phObject = MyOSOpenFifo(szName, O_RDONLY);
    return *phObject >= 0;
}

// ---- the null store, and a pipe's stage open: nothing is opened, and
// later transfers fail for want of an object ----

Bool_t ss_open_nothing(const char *, Int64_t *phObject)
{
    *phObject = -1;
    return TRUE;
}

const SSStore_t SS_m_aStores[] = {
    {SS_TYPE_FILE, "file", ss_file_open_create, ss_file_open_read, ss_file_open_stage},
    {SS_TYPE_PIPE, "pipe", ss_pipe_open_create, ss_pipe_open_read, ss_open_nothing},
    {SS_TYPE_NBU, "nbu", ss_open_nothing, ss_open_nothing, ss_open_nothing},
};

} // namespace

const SSStore_t *ss_store_of(Int32_t nType)
{
    for (const SSStore_t &store : SS_m_aStores) {
        if (store.nType == nType)
            return &store;
    }
    return nullptr;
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

Int64_t ss_object_read(void *pBuf, Uint32_t dwLen)
{
    if (SS_m_state.bReader)
        return OSReaderRead(&SS_m_reader, pBuf, dwLen);
    return ss_read_full(SS_m_state.hCurObject, pBuf, dwLen);
}
