// Plain-file wrappers beneath the buffered file cache.

#include "src/utils/support/filecache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_vmem.h"
#include "src/os/os_waitstat.h"

// Wraps POSIX descriptor calls in heap-allocated handles that carry the path, so that a failing
// call can be reported with the file it concerns. Handles come from the two open functions through
// a common helper, pass through the read, write, seek, size and sync calls, and end in
// UTILCloseFile. The descriptor's single file position is shared by these calls, so a size query
// or resize changes where the next read or write lands. Failed system calls are mostly reported
// through util_set_error, which must run while errno still belongs to the failure.
int (*g_pfnUtilFsync)(int fd) = ::fsync;

namespace {

constexpr Size_t UTIL_FILL_PIECE = 16 * 1024 * 1024;
constexpr Count_t UTIL_SYNC_RETRY_MS = 200;
constexpr Count_t UTIL_SYNC_REPORT_EVERY = 100;

// The descriptor is kept as an integer inside a pointer-sized field, so descriptor 0 looks like a
// null pointer there. The handle itself must not be null.
int util_fd(Handle_t hFile)
{
    return (int)(intptr_t)((UtilFileHandleP_t)hFile)->hFile;
}

const char *util_path(Handle_t hFile)
{
    return ((UtilFileHandleP_t)hFile)->szPath;
}

Handle_t util_new_handle(const char *szPath, int fd, UtilFiltType dwType)
{
    Size_t dwLen = strlen(szPath);
    UtilFileHandleP_t pHandle =
        (UtilFileHandleP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(UtilFileHandle) + dwLen + 1);
    if (pHandle == nullptr)
        return nullptr;
    // The path starts right behind the record, so freeing the handle releases both, and the path
    // must not be used after that.
    pHandle->szPath = (String_t)(pHandle + 1);
    memcpy(pHandle->szPath, szPath, dwLen + 1);
    pHandle->hFile = (Handle_t)(intptr_t)fd;
    pHandle->dwFileType = dwType;
    return pHandle;
}

Handle_t util_open(const char *szPath, int nFlags, UtilFiltType dwType)
{
    if (szPath == nullptr)
        return nullptr;
    int fd;
    do
        fd = open(szPath, nFlags | O_NOATIME | O_LARGEFILE | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        util_set_error(szPath);
        return nullptr;
    }
    Handle_t hFile = util_new_handle(szPath, fd, dwType);
    // Without a handle nobody could close the descriptor later, so it is closed here.
    if (hFile == nullptr)
        close(fd);
    return hFile;
}

} // namespace

void util_set_error(const char *szPath)
{
    // Saved first because recording the error may itself change errno; it is put back at the end.
    int nErr = errno;
    Uint32_t dwCode;
    switch (nErr) {
    case EMFILE:
        dwCode = UTIL_ERR_MFILE;
        break;
    case ENOENT:
        dwCode = UTIL_ERR_NOENT;
        break;
    case EEXIST:
        dwCode = UTIL_ERR_EXIST;
        break;
    case EPERM:
    case EROFS:
        dwCode = UTIL_ERR_READONLY;
        break;
    case ENAMETOOLONG:
        dwCode = UTIL_ERR_NAMETOOLONG;
        break;
    case ENOSPC:
        dwCode = UTIL_ERR_NOSPACE;
        break;
    default:
        dwCode = UTIL_ERR_SYSTEM;
        break;
    }
    ELOGSetLastError_(dwCode, szPath != nullptr ? szPath : "", (Int_t)nErr);
    errno = nErr;
}

Handle_t UTILCreateFile(const char *szPath, Bool_t bCanReuse)
{
    // O_EXCL makes open fail with EEXIST on an existing file, which is recorded as UTIL_ERR_EXIST.
    return util_open(szPath, O_RDWR | O_CREAT | (bCanReuse ? 0 : O_EXCL), FILE_BY_CREATE);
}

Handle_t UTILOpenFile(const char *szPath, Bool_t bReadOnly)
{
    return util_open(szPath, (bReadOnly ? O_RDONLY : O_RDWR) | O_CREAT, FILE_BY_OPEN);
}

Bool_t UTILCloseFile(Handle_t hFile)
{
    if (hFile == nullptr)
        return FALSE;
    Bool_t bOk = TRUE;
    if (close(util_fd(hFile)) != 0) {
        util_set_error(util_path(hFile));
        // Recording the close error replaces the last error, so the text of the first one is
        // copied beforehand and passed on as its argument.
        std::string strFileError = ELOGGetLastErrorMsg();
        ELOGSetLastError_(UTIL_ERR_CLOSE, strFileError.c_str());
        bOk = FALSE;
    }
    OSFreeHeap(hFile);
    return bOk;
}

// Makes one successful read at most, so fewer bytes than asked for can come back before the end of
// the file.
Size_t UTILReadFile(Handle_t hFile, void *sBuffer, Size_t dwSize)
{
    ssize_t n;
    do
        n = read(util_fd(hFile), sBuffer, dwSize);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        util_set_error(util_path(hFile));
        return UTIL_INVALID_SIZE;
    }
    return (Size_t)n;
}

Size_t UTILWriteFile(Handle_t hFile, const void *sBuffer, Size_t dwSize)
{
    const unsigned char *p = (const unsigned char *)sBuffer;
    Size_t dwDone = 0;
    while (dwDone < dwSize) {
        // A write may take only part of the data: if 4096 of 10000 bytes are accepted, the next
        // round offers the remaining 5904. After a failure the bytes already written stay in the
        // file.
        ssize_t n = write(util_fd(hFile), p + dwDone, dwSize - dwDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero result sets no errno, so it is reported as a full disk.
            if (n == 0)
                errno = ENOSPC;
            util_set_error(util_path(hFile));
            return UTIL_INVALID_SIZE;
        }
        dwDone += (Size_t)n;
    }
    return dwSize;
}

Off64_t UTILSeekFile(Handle_t hFile, Off64_t lwOffset, Int_t dwMoveMethod)
{
    off_t pos = lseek(util_fd(hFile), (off_t)lwOffset, (int)dwMoveMethod);
    if (pos < 0) {
        util_set_error(util_path(hFile));
        return UTIL_INVALID_SIZE;
    }
    return (Off64_t)pos;
}

Off64_t UTILTellFile(Handle_t hFile)
{
    return UTILSeekFile(hFile, 0, SEEK_CUR);
}

// Leaves the position at the end of the file; callers must seek before further transfers
// elsewhere.
Off64_t UTILGetFileSize(Handle_t hFile)
{
    off_t pos = lseek(util_fd(hFile), 0, SEEK_END);
    return pos < 0 ? UTIL_INVALID_SIZE : (Off64_t)pos;
}

Bool_t UTILSyncFile(Handle_t hFile)
{
    for (Count_t dwAttempt = 0;; dwAttempt++) {
        if (g_pfnUtilFsync(util_fd(hFile)) == 0)
            return TRUE;
        if (errno != ENOLCK) {
            util_set_error(util_path(hFile));
            return FALSE;
        }
        // Reports on attempts 0, 100, 200 and so on, roughly every 20 seconds at 200 ms per wait.
        // There is no retry limit, so the caller blocks while ENOLCK lasts.
        if (dwAttempt % UTIL_SYNC_REPORT_EVERY == 0)
            ELOGSetLastError_(UTIL_ERR_SYNC_NOLCK, util_path(hFile));
        OSSleepEx(SLEEP_UNKNOWN, UTIL_SYNC_RETRY_MS, 0);
    }
}

Int_t UTILStatFile(const char *szPath, struct stat *pStat)
{
    if (stat(szPath, pStat) != 0) {
        util_set_error(szPath);
        return -1;
    }
    return 0;
}

Bool_t UTILDeleteFile(const char *szPath)
{
    if (unlink(szPath) != 0) {
        util_set_error(szPath);
        return 1;
    }
    return 0;
}

Int_t UTILChFileSize(Handle_t hFile, Off64_t lwNewLength, Int_t byFiller)
{
    Off64_t lwOld = UTILGetFileSize(hFile);
    if (lwOld == UTIL_INVALID_SIZE) {
        util_set_error(util_path(hFile));
        return -1;
    }
    if (lwNewLength == lwOld)
        return 0;
    if (lwNewLength < lwOld) {
        if (ftruncate(util_fd(hFile), (off_t)lwNewLength) != 0) {
            util_set_error(util_path(hFile));
            return -1;
        }
        return 0;
    }
    Size_t dwMissing = lwNewLength - lwOld;
    // One filled buffer serves every piece: growing by 40 MiB writes 16, 16 and 8 MiB.
    Size_t dwPiece = dwMissing < UTIL_FILL_PIECE ? dwMissing : UTIL_FILL_PIECE;
    Caddr_t sFill = OSVirtualAllocFast(dwPiece);
    if (sFill == nullptr)
        return -1;
    memset(sFill, byFiller, dwPiece);
    Int_t nResult = 0;
    if (UTILSeekFile(hFile, lwOld, SEEK_SET) == UTIL_INVALID_SIZE)
        nResult = -1;
    // A failed write ends the loop through nResult, leaving the file possibly partly extended, and
    // the buffer is still freed.
    while (nResult == 0 && dwMissing > 0) {
        Size_t n = dwMissing < dwPiece ? dwMissing : dwPiece;
        if (UTILWriteFile(hFile, sFill, n) != n)
            nResult = -1;
        dwMissing -= n;
    }
    OSVirtualFree(sFill);
    return nResult;
}
