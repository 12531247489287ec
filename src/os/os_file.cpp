// Paged files: see os_file.h.
#include "src/os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_exthook.h"
#include "src/os/os_file_run.h"
#include "src/os/os_heap.h"
#include "src/os/os_rawdev.h"
#include "src/os/os_vmem.h"

// Reads and writes files in fixed-size pages whose first 64-bit word is a check word over the rest
// of the page. Opening or creating a file builds a heap handle with descriptor, page size, page
// count and path. Page requests are normally checked against that count, then take one write path
// that stamps check words or one read path that verifies them and repeats once after a mismatch.
// Sizing keeps the count of a regular file in step with its length, and must come before writes to
// new pages. System calls go through process-wide replaceable pointers.
Bool_t DB_CFG_ENABLE_XOR_CHECKING = TRUE;

// File watching flag of the file watcher, when that module is linked in.
extern Bool_t g_bEnableFileInotify __attribute__((weak));

// The system open is variadic and cannot be stored in a pointer type with three fixed parameters,
// so this wrapper stands in as the default.
static int os_file_default_open(const char *szPath, int nFlags, mode_t nMode)
{
    return open(szPath, nFlags, nMode);
}

// The replaceable system calls (test seams). A setter swaps in the new
// function, or the system call for NULL, and returns the one it replaced.
static OSFileOpenFN_t os_m_fnOpen = os_file_default_open;
static OSFilePreadFN_t os_m_fnPread = pread;
static OSFilePwriteFN_t os_m_fnPwrite = pwrite;
static OSFileFsyncFN_t os_m_fnFsync = fsync;
static OSFileFtruncateFN_t os_m_fnFtruncate = ftruncate;
static OSFileFallocateFN_t os_m_fnFallocate = fallocate;

// F is deduced from the slot alone. A system function whose declared type differs slightly, for
// instance by noexcept, then converts to F instead of making the deduction fail. The exchange is
// one atomic step, so two setters racing on a slot each get back the function they really
// replaced.
template <typename F>
static F os_file_swap_fn(F *pSlot, std::type_identity_t<F> fnNew, std::type_identity_t<F> fnSystem)
{
    return __atomic_exchange_n(pSlot, fnNew != NULL ? fnNew : fnSystem, __ATOMIC_ACQ_REL);
}

OSFileOpenFN_t os_file_set_open_fn(OSFileOpenFN_t fnOpen)
{
    return os_file_swap_fn(&os_m_fnOpen, fnOpen, os_file_default_open);
}

OSFilePreadFN_t os_file_set_pread_fn(OSFilePreadFN_t fnPread)
{
    return os_file_swap_fn(&os_m_fnPread, fnPread, pread);
}

OSFilePwriteFN_t os_file_set_pwrite_fn(OSFilePwriteFN_t fnPwrite)
{
    return os_file_swap_fn(&os_m_fnPwrite, fnPwrite, pwrite);
}

OSFileFsyncFN_t os_file_set_fsync_fn(OSFileFsyncFN_t fnFsync)
{
    return os_file_swap_fn(&os_m_fnFsync, fnFsync, fsync);
}

OSFileFtruncateFN_t os_file_set_ftruncate_fn(OSFileFtruncateFN_t fnFtruncate)
{
    return os_file_swap_fn(&os_m_fnFtruncate, fnFtruncate, ftruncate);
}

OSFileFallocateFN_t os_file_set_fallocate_fn(OSFileFallocateFN_t fnFallocate)
{
    return os_file_swap_fn(&os_m_fnFallocate, fnFallocate, fallocate);
}

// Gives the function in the slot at this moment; a caller that keeps the pointer does not notice a
// later swap.
OSFilePwriteFN_t os_file_get_pwrite_fn(void)
{
    return __atomic_load_n(&os_m_fnPwrite, __ATOMIC_ACQUIRE);
}

static inline int os_file_open(const char *szPath, int nFlags, mode_t nMode)
{
    return __atomic_load_n(&os_m_fnOpen, __ATOMIC_ACQUIRE)(szPath, nFlags, nMode);
}

// The slot is loaded anew on each call, so a swap takes effect even between two partial writes of
// one request.
static inline ssize_t os_file_pwrite(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset)
{
    return __atomic_load_n(&os_m_fnPwrite, __ATOMIC_ACQUIRE)(fd, pBuffer, dwBytes, lwOffset);
}

static inline int os_file_fsync(int fd)
{
    return __atomic_load_n(&os_m_fnFsync, __ATOMIC_ACQUIRE)(fd);
}

static inline int os_file_ftruncate(int fd, off_t lwLength)
{
    return __atomic_load_n(&os_m_fnFtruncate, __ATOMIC_ACQUIRE)(fd, lwLength);
}

// Without the keep-size flag the call may also extend the file when the range ends behind it;
// os_file_clear_pages is called on ranges the file already covers.
static inline int os_file_zero_range(int fd, off_t lwOffset, off_t lwLength)
{
    return __atomic_load_n(&os_m_fnFallocate, __ATOMIC_ACQUIRE)(fd, FALLOC_FL_ZERO_RANGE, lwOffset, lwLength);
}

// Turns errno into an engine error. Call it directly after the failing call, because any library
// call in between may change errno; for the same reason errno is copied first.
void file_set_error(const char *szPath)
{
    int nErr = errno;
    const char *p = szPath != NULL ? szPath : "";
    switch (nErr) {
    case EMFILE:
        ELOGSetLastError_(OSERR_FILE_TOO_MANY_OPEN);
        break;
    case ENOENT:
        ELOGSetLastError_(OSERR_FILE_NOT_FOUND, p, nErr);
        break;
    case EEXIST:
        ELOGSetLastError_(OSERR_FILE_EXISTS, p, nErr);
        break;
    case ENAMETOOLONG:
        ELOGSetLastError_(OSERR_FILE_NAME_TOO_LONG, p, nErr);
        break;
    case ENOSPC:
        ELOGSetLastError_(OSERR_FILE_NO_SPACE, p, nErr);
        break;
    // EPERM is also what Linux answers when O_NOATIME is asked for on another user's file without
    // the privilege, so such an open is reported as read-only too.
    case EROFS:
    case EPERM:
        ELOGSetLastError_(OSERR_FILE_READ_ONLY, p, nErr);
        break;
    default:
        ELOGSetLastError_(OSERR_FILE_IO, p, nErr);
        break;
    }
}

/* ---- handles ---- */

static FileHandleP_t os_file_new_handle(const char *szPath, Size32_t dwPageSize)
{
    // errno is set by hand here and below so that file_set_error picks a fitting error: a NULL
    // path counts as a file that was not found.
    if (szPath == NULL) {
        errno = ENOENT;
        file_set_error("");
        return NULL;
    }
    // The check word needs whole 64-bit words behind the first one.
    if (dwPageSize < 2 * OS_XOR_WORD_SIZE || dwPageSize % OS_XOR_WORD_SIZE != 0) {
        errno = EINVAL;
        file_set_error(szPath);
        return NULL;
    }
    size_t len = strlen(szPath);
    // Handle and path copy share one block: the path starts right behind the struct, one free
    // releases both, and the caller's string need not outlive the call.
    FileHandleP_t fh =
        static_cast<FileHandleP_t>(OSAllocHeap(OS_g_hGlobalHeap, sizeof(FileHandle_t) + len + 1));
    if (fh == NULL) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, static_cast<const char *>("内存分配操作失败"), ENOMEM);
        return NULL;
    }
    fh->szPath = reinterpret_cast<char *>(fh + 1);
    memcpy(fh->szPath, szPath, len + 1);
    // -1 marks a handle without a descriptor, which OSCloseFile then does not try to close.
    fh->hFile = -1;
    fh->dwPageSize = dwPageSize;
    fh->dwPageNum = 0;
    fh->byIsRaw = FALSE;
    return fh;
}

static void os_file_warn_direct(const char *szPath)
{
    fprintf(stderr, "warning: %s所在文件系统可能不支持 O_DIRECT 参数，去掉 O_DIRECT 参数后进行重试。\n",
            szPath);
}

// Opens with O_DIRECT, and once more without it when the file system
// refuses it with EINVAL.
static int os_file_open_direct(const char *szPath, int nFlags, mode_t nMode)
{
    int fd = os_file_open(szPath, nFlags | O_DIRECT, nMode);
    // Only EINVAL leads to the second try; on other failures errno is left for the caller's
    // file_set_error.
    if (fd < 0 && errno == EINVAL) {
        os_file_warn_direct(szPath);
        fd = os_file_open(szPath, nFlags, nMode);
    }
    return fd;
}

// Size of the open file in whole pages.
static Bool_t os_file_query_pages(FileHandleP_t fh, Count32_t *pdwPages)
{
    Uint64_t lwSize = 0;
    if (fh->byIsRaw) {
        if (!os_rawdev_size(fh->szPath, fh->hFile, &lwSize))
            return FALSE;
    } else {
        struct stat st;
        if (fstat(fh->hFile, &st) != 0)
            return FALSE;
        lwSize = (Uint64_t)st.st_size;
    }
    // The division drops an incomplete last page: 20000 bytes at a page size of 8192 count as 2
    // pages.
    Uint64_t lwPages = lwSize / fh->dwPageSize;
    // Page counts are 32 bits wide, so a larger file is refused rather than cut to a wrong count;
    // EFBIG gives the caller an errno to report.
    if (lwPages > 0xFFFFFFFFull) {
        errno = EFBIG;
        return FALSE;
    }
    *pdwPages = (Count32_t)lwPages;
    return TRUE;
}

Handle_t OSOpenFile(const char *szPath, Size32_t dwPageSize, Bool_t bReadOnly)
{
    FileHandleP_t fh = os_file_new_handle(szPath, dwPageSize);
    if (fh == NULL)
        return NULL;
    fh->byIsRaw = file_is_rawdev(szPath) ? TRUE : FALSE;
    int nFlags = (bReadOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE | O_NOATIME;
    // For 512-byte pages each write reaches the disk before it returns. With other page sizes a
    // file opened here needs OSFileSync for that.
    if (dwPageSize == 512)
        nFlags |= O_SYNC;
    fh->hFile = os_file_open_direct(szPath, nFlags, 0);
    if (fh->hFile < 0) {
        file_set_error(szPath);
        OSFreeHeap(fh);
        return NULL;
    }
    Count32_t dwPages = 0;
    if (!os_file_query_pages(fh, &dwPages)) {
        file_set_error(szPath);
        // The descriptor is open from here on, so failures must go through OSCloseFile; freeing
        // only the handle would leak it.
        OSCloseFile(fh);
        return NULL;
    }
    fh->dwPageNum = dwPages;
    return fh;
}

static Bool_t os_file_clear_pages(FileHandleP_t fh, Count32_t dwFrom, Count32_t dwTo);

// Shared body of the three create calls: makes the handle, then the directory, opens the path and
// brings it to dwPageNum pages. The order matters at the end, since the sizing needs an open
// descriptor and, for a raw device, its known capacity. On failure NULL is returned, nothing stays
// open and a regular file is removed again.
static Handle_t os_file_create(const char *szPath, Size32_t dwPageSize, Count32_t dwPageNum, Bool_t bCanReuse,
                               int nSyncFlag, Bool_t bClear = FALSE)
{
    FileHandleP_t fh = os_file_new_handle(szPath, dwPageSize);
    if (fh == NULL)
        return NULL;
    if (!file_create_dir(szPath, FALSE)) {
        OSFreeHeap(fh);
        return NULL;
    }
    fh->byIsRaw = file_is_rawdev(szPath) ? TRUE : FALSE;
    int nFlags = O_RDWR | nSyncFlag | O_LARGEFILE | O_NOATIME;
    // A raw device must already exist, so it is never created and bCanReuse has no effect on it.
    if (!fh->byIsRaw) {
        nFlags |= O_CREAT;
        if (!bCanReuse)
            nFlags |= O_EXCL;
    }
    fh->hFile = os_file_open_direct(szPath, nFlags, 0600);
    if (fh->hFile < 0) {
        file_set_error(szPath);
        OSFreeHeap(fh);
        return NULL;
    }
    // file_set_size2 compares the wanted size with this count, as a device cannot grow. A regular
    // file starts with count 0 from os_file_new_handle.
    if (fh->byIsRaw) {
        Count32_t dwPages = 0;
        if (!os_file_query_pages(fh, &dwPages)) {
            file_set_error(szPath);
            OSCloseFile(fh);
            return NULL;
        }
        fh->dwPageNum = dwPages;
    }
    // With bClear the file is sized without a fill and then cleared, by a zero-range call where
    // possible; otherwise the sizing itself writes the zero pages. Both ways the page count is set
    // before the first page is written, which the range check in file_sync_io demands.
    if (bClear ? !(file_set_size2(fh, 0, dwPageNum, FALSE) && os_file_clear_pages(fh, 0, dwPageNum))
               : !file_set_size2(fh, 0, dwPageNum, TRUE)) {
        // Copied now because OSCloseFile frees the handle, and the unlink below must still know
        // not to remove a device node.
        Bool8_t byIsRaw = fh->byIsRaw;
        // Keep the error of the sizing, not one of the clean-up.
        Uint32_t dwCode = ELOGGetLastError();
        OSCloseFile(fh);
        if (!byIsRaw)
            unlink(szPath);
        if (ELOGGetLastError() != dwCode)
            ELOGSetLastErrorNoMsg(dwCode);
        return NULL;
    }
    return fh;
}

Handle_t OSCreateFile(const char *szPath, Size32_t dwPageSize, Count32_t dwPageNum, Bool_t bCanReuse)
{
    return os_file_create(szPath, dwPageSize, dwPageNum, bCanReuse, O_SYNC);
}

// Opened without O_SYNC and with no pages: the loader grows it with the sizing calls, and its
// writes are durable only after OSFileSync.
Handle_t OSCreateFileForLoad(const char *szPath, Size32_t dwPageSize, Bool_t bCanReuse)
{
    return os_file_create(szPath, dwPageSize, 0, bCanReuse, 0);
}

Handle_t OSCreateFileCleared(const char *szPath, Size32_t dwPageSize, Count32_t dwPageNum, Bool_t bCanReuse)
{
    return os_file_create(szPath, dwPageSize, dwPageNum, bCanReuse, O_SYNC, TRUE);
}

// Frees the handle in every case, even when close fails. The function returns nothing, so a
// failure shows only in the last error; callers that hold an earlier error have to save it first.
void OSCloseFile(Handle_t hFile)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (fh == NULL)
        return;
    if (fh->hFile >= 0 && close(fh->hFile) != 0) {
        file_set_error(fh->szPath);
        (void)ELOGGetLastErrorMsg();
    }
    fh->hFile = -1;
    // The flag is a weak symbol: its address is NULL when no module defines it, so the address
    // must be tested before the value is loaded. With watching on, a path that has vanished while
    // the file was open is recorded as an error.
    if (&g_bEnableFileInotify != NULL && __atomic_load_n(&g_bEnableFileInotify, __ATOMIC_RELAXED) &&
        access(fh->szPath, F_OK) != 0) {
        ELOGSetLastError_(OSERR_FILE_NOT_FOUND, static_cast<const char *>(fh->szPath), ENOENT);
        (void)ELOGGetLastErrorMsg();
    }
    OSFreeHeap(fh);
}

// Returns the count kept in the handle and does not ask the system, so growth made through another
// handle is not seen.
Count32_t OSGetFileSize(Handle_t hFile)
{
    return hFile != NULL ? static_cast<FileHandleP_t>(hFile)->dwPageNum : 0;
}

// Looks up the path, not the descriptor: a file deleted or renamed while open counts as missing,
// although its handle can still read and write.
Bool_t OSIsFileExist(Handle_t hFile)
{
    if (hFile == NULL)
        return FALSE;
    return access(static_cast<FileHandleP_t>(hFile)->szPath, F_OK) == 0 ? TRUE : FALSE;
}

// Writes the modification day in local time as year, month and day. The buffer must hold 9 bytes
// and the handle must not be NULL.
Bool_t OSGetFileModifyDate(Handle_t hFile, char *szFileModifyDate)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    struct stat st;
    struct tm tmLocal;
    if (fstat(fh->hFile, &st) != 0) {
        ELOGSetLastError_(OSERR_FILE_IO, static_cast<const char *>(fh->szPath), errno);
        return FALSE;
    }
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tmLocal) == NULL) {
        ELOGSetLastError_(OSERR_FILE_IO, static_cast<const char *>(fh->szPath), errno);
        return FALSE;
    }
    // Eight digits and the terminator; every field is in range, so the
    // digits are written one by one without a format.
    unsigned nYear = (unsigned)(tmLocal.tm_year + 1900) % 10000u;
    unsigned nMonth = (unsigned)(tmLocal.tm_mon + 1) % 100u;
    unsigned nDay = (unsigned)tmLocal.tm_mday % 100u;
    // For 7 March 2024, tm_year is 124 and tm_mon is 2, giving 2024, 3 and 7 and the text
    // "20240307".
    const unsigned anDigits[8] = {nYear / 1000, nYear / 100 % 10, nYear / 10 % 10, nYear % 10,
                                  nMonth / 10,  nMonth % 10,      nDay / 10,       nDay % 10};
    for (int i = 0; i < 8; i++)
        szFileModifyDate[i] = (char)('0' + anDigits[i]);
    szFileModifyDate[8] = '\0';
    return TRUE;
}

Bool_t OSFileSync(Handle_t hFile)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (fh == NULL)
        return FALSE;
    Count_t dwWaits = 0;
    for (;;) {
        if (os_file_fsync(fh->hFile) == 0)
            return TRUE;
        // Only ENOLCK is waited out, without a limit on the number of tries. For other failures
        // the reason is left in errno and no engine error is recorded here.
        if (errno != ENOLCK)
            return FALSE;
        // Prints on the first wait and then on each hundredth one after it (0, 100, 200), so a
        // long wait does not flood standard error.
        if (dwWaits % 100 == 0) {
            fputs("OSFileSYnc: No locks available; retrying\n", stderr);
            fflush(stderr);
        }
        dwWaits++;
        os_sleep(200);
    }
}

// Asks the file system to allocate blocks for the first lwBytes bytes. Mode 0 can lengthen the
// file as well, but the handle's page count does not change. Raw devices and a size of zero
// succeed without a call.
Bool_t OSReserveFile(Handle_t hFile, Uint64_t lwBytes)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (fh == NULL)
        return FALSE;
    if (fh->byIsRaw || lwBytes == 0)
        return TRUE;
    int rc;
    do {
        rc = __atomic_load_n(&os_m_fnFallocate, __ATOMIC_ACQUIRE)(fh->hFile, 0, 0, (off_t)lwBytes);
    } while (rc != 0 && errno == EINTR);
    // A file system that lacks the call is no failure, because the space is then simply allocated
    // as pages are written.
    if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS)
        return TRUE;
    // file_set_error may disturb errno, so it is put back for callers that look at it themselves.
    const int nErr = errno;
    file_set_error(fh->szPath);
    errno = nErr;
    return FALSE;
}

/* ---- page I/O ---- */

// The whole of [lwOffset, lwOffset + dwBytes) in as many calls as the system
// needs; FALSE on an error or at the end of the file (errno then 0).
static Bool_t os_file_pread_all(int fd, Caddr_t sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    Size_t done = 0;
    while (done < dwBytes) {
        ssize_t n = __atomic_load_n(&os_m_fnPread, __ATOMIC_ACQUIRE)(fd, sBuffer + done, dwBytes - done,
                                                                     (off_t)(lwOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return FALSE;
        // A short read is no error: if 4096 of 16384 bytes arrive, the next call asks for the
        // remaining 12288 at offset 4096.
        done += (Size_t)n;
    }
    return TRUE;
}

static Bool_t os_file_pwrite_all(int fd, const unsigned char *sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    Size_t done = 0;
    while (done < dwBytes) {
        ssize_t n = os_file_pwrite(fd, sBuffer + done, dwBytes - done, (off_t)(lwOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes ends the loop instead of spinning. errno is then still 0 if the
        // caller cleared it, which os_file_write_pages uses to tell this case apart.
        if (n <= 0)
            return FALSE;
        done += (Size_t)n;
    }
    return TRUE;
}

// Finds page i in one of three layouts: in the bounce buffer while a scattered read is under way,
// in its own buffer when scattered without a bounce, or at offset i * ps of one contiguous buffer.
static inline Caddr_t os_file_page(Caddr_t *asBuffer, Bool_t bScatter, Caddr_t sBounce, Count32_t i,
                                   Size32_t ps)
{
    return bScatter ? (sBounce != NULL ? sBounce + (Size_t)i * ps : asBuffer[i])
                    : asBuffer[0] + (Size_t)i * ps;
}

static Bool_t os_file_write_pages(FileHandleP_t fh, Caddr_t *asBuffer, Id32_t dwStartPage,
                                  Count32_t dwPageNum, Bool_t bGather)
{
    Size32_t ps = fh->dwPageSize;
    Size_t dwBytes = (Size_t)dwPageNum * ps;
    // The check word is stored in the caller's own buffer, so the first word of each page is
    // overwritten and the pages must be writable. It covers the rest of the page: bytes 8 to 8191
    // of an 8192-byte page.
    for (Count32_t i = 0; i < dwPageNum; i++) {
        Caddr_t page = bGather ? asBuffer[i] : asBuffer[0] + (Size_t)i * ps;
        Uint64_t lwXor = os_generate_xor(page + OS_XOR_WORD_SIZE, ps - OS_XOR_WORD_SIZE);
        memcpy(page, &lwXor, sizeof(lwXor));
    }
    Caddr_t sOut = asBuffer[0];
    Caddr_t sBounce = NULL;
    // Pages from separate buffers are joined into one block so that a single write request covers
    // them. The copying has to follow the stamping above, or the copies would carry old check
    // words.
    if (bGather) {
        sBounce = OSVirtualAllocFast(dwBytes);
        if (sBounce == NULL)
            return FALSE;
        for (Count32_t i = 0; i < dwPageNum; i++)
            memcpy(sBounce + (Size_t)i * ps, asBuffer[i], ps);
        sOut = sBounce;
    }
    Bool_t bOk = os_file_pwrite_all(fh->hFile, sOut, dwBytes, (Uint64_t)dwStartPage * ps);
    if (!bOk) {
        // errno 0 means that a write returned no bytes without an error; it is reported as a full
        // disk. This relies on file_sync_io having cleared errno.
        if (errno == 0)
            errno = ENOSPC;
        file_set_error(fh->szPath);
    }
    OSVirtualFree(sBounce);
    return bOk;
}

// Reads the request and checks every page; 1 = good, 0 = read failed (error
// recorded), -1 = a page failed its check word (its number in *pdwBadPage).
static int os_file_read_pass(FileHandleP_t fh, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                             Bool_t bScatter, Caddr_t sBounce, Id32_t *pdwBadPage)
{
    Size32_t ps = fh->dwPageSize;
    Size_t dwBytes = (Size_t)dwPageNum * ps;
    Caddr_t sIn = bScatter ? sBounce : asBuffer[0];
    // Cleared so that reaching the end of the file is recorded with errno 0 and not with a stale
    // value from an earlier call.
    errno = 0;
    // A long request is checked piece by piece while its later pieces are
    // still being read (not while a test reads through a pread of its own).
    if (!bScatter && __atomic_load_n(&os_m_fnPread, __ATOMIC_ACQUIRE) == pread) {
        // Checks one piece of the request and stops at its first bad page. The page number comes
        // from the distance to the start of the whole buffer: a bad page 24576 bytes in, at 8192
        // per page and start page 100, is page 103.
        auto fnCheck = [&](Caddr_t sPiece, Size_t dwLen) -> Bool_t {
            for (Size_t off = 0; off < dwLen; off += ps) {
                Uint64_t lwStored;
                memcpy(&lwStored, sPiece + off, sizeof(lwStored));
                if (!os_verify_xor(sPiece + off + OS_XOR_WORD_SIZE, ps - OS_XOR_WORD_SIZE, lwStored)) {
                    *pdwBadPage = dwStartPage + (Id32_t)((Size_t)(sPiece + off - sIn) / ps);
                    return FALSE;
                }
            }
            return TRUE;
        };
        int nRun = os_file_read_checked(fh->hFile, sIn, dwBytes, (Uint64_t)dwStartPage * ps, ps, fnCheck);
        if (nRun == 0) {
            file_set_error(fh->szPath);
            return 0;
        }
        // Results 1 and -1 mean the same here as in this function and are passed on. -2 falls
        // through to the plain read below, which fetches and checks the whole request itself.
        if (nRun != -2)
            return nRun;
    }
    if (!os_file_pread_all(fh->hFile, sIn, dwBytes, (Uint64_t)dwStartPage * ps)) {
        file_set_error(fh->szPath);
        return 0;
    }
    int rc = 1;
    for (Count32_t i = 0; i < dwPageNum; i++) {
        Caddr_t page = os_file_page(asBuffer, bScatter, sBounce, i, ps);
        Uint64_t lwStored;
        memcpy(&lwStored, page, sizeof(lwStored));
        if (!os_verify_xor(page + OS_XOR_WORD_SIZE, ps - OS_XOR_WORD_SIZE, lwStored)) {
            rc = -1;
            *pdwBadPage = dwStartPage + i;
            break;
        }
    }
    // The pages are handed out even when a check failed, so after a failure the caller's buffers
    // have been overwritten and must not be taken as good data.
    if (bScatter) {
        for (Count32_t i = 0; i < dwPageNum; i++)
            memcpy(asBuffer[i], sBounce + (Size_t)i * ps, ps);
    }
    return rc;
}

static Bool_t os_file_read_pages(FileHandleP_t fh, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                 Bool_t bScatter, Bool_t bReport);

// Common entry for page reads and writes. byIsScatter means that asBuffer holds one pointer per
// page; otherwise only asBuffer[0] is used, as one contiguous block. The handle must not be NULL.
Bool_t file_sync_io(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                    Bool8_t byIsRead, Bool8_t byIsScatter, Bool8_t byBackup)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    // Subtracting avoids the 32-bit overflow that start plus count could have. With 100 pages,
    // start 98 and count 2 pass (100 - 98 = 2), count 3 fails. Start 100 is refused even for a
    // count of 0. byBackup skips the test, so such a write may lie beyond the page count.
    if (!byBackup && !(dwStartPage < fh->dwPageNum && fh->dwPageNum - dwStartPage >= dwPageNum)) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, static_cast<const char *>(fh->szPath), dwStartPage,
                          dwPageNum, (int)byIsRead, (int)byIsScatter, (int)byBackup);
        return FALSE;
    }
    if (dwPageNum == 0)
        return TRUE;
    errno = 0;
    // A single page is contiguous anyway, so it goes without a bounce buffer and its copy.
    Bool_t bScatter = (byIsScatter && dwPageNum >= 2) ? TRUE : FALSE;
    if (!byIsRead)
        return os_file_write_pages(fh, asBuffer, dwStartPage, dwPageNum, bScatter);

    return os_file_read_pages(fh, asBuffer, dwStartPage, dwPageNum, bScatter, TRUE);
}

// Reads checked pages: a page that fails its check word gets one repeat
// read. With bReport a mismatch is written to standard error and a page
// still failing after the repeat read is reported as corrupt; without it
// only the failure (OSERR_FILE_PAGE_CHECK) is recorded.
static Bool_t os_file_read_pages(FileHandleP_t fh, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                 Bool_t bScatter, Bool_t bReport)
{
    Caddr_t sBounce = NULL;
    if (bScatter) {
        sBounce = OSVirtualAllocFast((Size_t)dwPageNum * fh->dwPageSize);
        if (sBounce == NULL)
            return FALSE;
    }
    Id32_t dwBadPage = dwStartPage;
    int rc = os_file_read_pass(fh, asBuffer, dwStartPage, dwPageNum, bScatter, sBounce, &dwBadPage);
    // Only a failed check word is worth a second read. A failed read (0) has already recorded its
    // error and ends here.
    if (rc < 0) {
        if (bReport)
            fprintf(stderr, "Error: sync io error. File: %s, StartPage: %d\n", fh->szPath, (int)dwStartPage);
        rc = os_file_read_pass(fh, asBuffer, dwStartPage, dwPageNum, bScatter, sBounce, &dwBadPage);
        // dwBadPage now comes from the second pass, which may have stopped at another page than
        // the first. If that pass failed to read at all (0), its own error stands and no
        // corruption is reported.
        if (rc < 0 && bReport)
            OSReportCorruption(OSERR_FILE_PAGE_CHECK, fh->szPath, OS_CORRUPT_PAGE, dwBadPage, "check word");
        else if (rc < 0)
            ELOGSetLastError_(OSERR_FILE_PAGE_CHECK, static_cast<const char *>(fh->szPath));
        if (bReport && rc > 0)
            fprintf(stderr, "StartPage: %d repeat read successfully.\n", (int)dwStartPage);
        else if (bReport)
            fprintf(stderr, "StartPage: %d repeat read unsuccessfully.\n", (int)dwStartPage);
    }
    OSVirtualFree(sBounce);
    return rc > 0 ? TRUE : FALSE;
}

// For callers that deal with bad pages themselves. It bypasses file_sync_io to pass bReport as
// FALSE, so it has to repeat the range check.
Bool_t OSReadFileUnreported(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (!(dwStartPage < fh->dwPageNum && fh->dwPageNum - dwStartPage >= dwPageNum)) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, static_cast<const char *>(fh->szPath), dwStartPage,
                          dwPageNum, 1, 0, 0);
        return FALSE;
    }
    if (dwPageNum == 0)
        return TRUE;
    Caddr_t as[1] = {sBuffer};
    return os_file_read_pages(fh, as, dwStartPage, dwPageNum, FALSE, FALSE);
}

Bool_t OSReadFile(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum)
{
    Caddr_t as[1] = {sBuffer};
    return file_sync_io(hFile, as, dwStartPage, dwPageNum, TRUE, FALSE, FALSE);
}

Bool_t OSReadFileScatter(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum)
{
    return file_sync_io(hFile, asBuffer, dwStartPage, dwPageNum, TRUE, TRUE, FALSE);
}

Bool_t OSWriteFile(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum, Bool8_t byBackup)
{
    Caddr_t as[1] = {sBuffer};
    return file_sync_io(hFile, as, dwStartPage, dwPageNum, FALSE, FALSE, byBackup);
}

// Stamps the check word into each page buffer of the caller, just as a plain write does.
Bool_t OSWriteFileGather(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum)
{
    return file_sync_io(hFile, asBuffer, dwStartPage, dwPageNum, FALSE, TRUE, FALSE);
}

/* ---- sizing ---- */

static Bool_t os_file_truncate(FileHandleP_t fh, Count32_t dwPages)
{
    // Widened to 64 bits before multiplying: 1000000 pages of 8192 bytes are 8192000000 bytes,
    // more than 32 bits hold. The page count in the handle is left for the caller to update.
    if (os_file_ftruncate(fh->hFile, (off_t)((Uint64_t)dwPages * fh->dwPageSize)) != 0) {
        file_set_error(fh->szPath);
        return FALSE;
    }
    return TRUE;
}

// Writes zero pages [dwFrom, dwTo) in runs of at most 16 MiB.
static Bool_t os_file_zero_fill(FileHandleP_t fh, Count32_t dwFrom, Count32_t dwTo)
{
    // Needs dwFrom < dwTo, which both callers ensure. At 8192 bytes per page a run is 2048 pages,
    // so 5000 pages are written as 2048, 2048 and 904. A page larger than a run still gets a run
    // of one.
    Count32_t dwRun = OS_FILE_IO_RUN_BYTES / fh->dwPageSize;
    if (dwRun == 0)
        dwRun = 1;
    if (dwTo - dwFrom < dwRun)
        dwRun = dwTo - dwFrom;
    Caddr_t sZero = OSVirtualAlloc((Size_t)dwRun * fh->dwPageSize);
    if (sZero == NULL)
        return FALSE;
    Bool_t bOk = TRUE;
    for (Count32_t p = dwFrom; p < dwTo && bOk;) {
        Count32_t n = dwTo - p < dwRun ? dwTo - p : dwRun;
        // Written as ordinary pages, so they get check words and must lie below the handle's page
        // count. Later runs reuse the buffer; its stamped first words are computed anew each time.
        bOk = OSWriteFile(fh, sZero, p, n, FALSE);
        p += n;
        // The host is asked between runs, so a stop takes effect after at most one run. Pages
        // written so far stay; undoing them is up to the caller.
        if (bOk && EXTEarlyExit()) {
            ELOGSetLastError_(OSERR_FILE_EARLY_EXIT);
            bOk = FALSE;
        }
    }
    OSVirtualFree(sZero);
    return bOk;
}

// Pages [dwFrom, dwTo) read as zero bytes, durably: one zero-range call and
// a sync on a regular file whose file system has the call, else zero pages
// written (with their check words) as a zero fill writes them.
static Bool_t os_file_clear_pages(FileHandleP_t fh, Count32_t dwFrom, Count32_t dwTo)
{
    if (dwFrom >= dwTo)
        return TRUE;
    if (!fh->byIsRaw) {
        const off_t lwOffset = (off_t)((Uint64_t)dwFrom * fh->dwPageSize);
        const off_t lwLength = (off_t)((Uint64_t)(dwTo - dwFrom) * fh->dwPageSize);
        if (os_file_zero_range(fh->hFile, lwOffset, lwLength) == 0) {
            // The zero-range call by itself does not promise that the change is on disk, so
            // success is returned only after the sync.
            if (os_file_fsync(fh->hFile) == 0)
                return TRUE;
            file_set_error(fh->szPath);
            return FALSE;
        }
        // These three codes are taken as "call not available here" and lead to the written fill.
        // Others, such as a full disk, are real failures that writing would meet as well.
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            file_set_error(fh->szPath);
            return FALSE;
        }
    }
    return os_file_zero_fill(fh, dwFrom, dwTo);
}

Bool_t OSClearFilePages(Handle_t hFile, Id32_t dwStartPage, Count32_t dwPageNum)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    // The sum is formed in 64 bits, so start 0xFFFFFFFF with count 1 cannot wrap to 0 and pass.
    // Once it has passed, the 32-bit end page computed below cannot overflow either.
    if (fh == NULL || (Uint64_t)dwStartPage + dwPageNum > fh->dwPageNum) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, fh != NULL ? static_cast<const char *>(fh->szPath) : "",
                          dwStartPage, dwPageNum, 0, 0, 0);
        return FALSE;
    }
    return os_file_clear_pages(fh, dwStartPage, dwStartPage + dwPageNum);
}

// Brings the file to dwPageNum pages and, with bSetZero, fills from dwOrigPageNum up to the new
// end. Going from 10 to 15 pages with an original count of 10 writes pages 10 to 14. If the count
// already matches, nothing is done, not even a fill.
Bool_t file_set_size2(Handle_t hFile, Count32_t dwOrigPageNum, Count32_t dwPageNum, Bool_t bSetZero)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (dwPageNum == fh->dwPageNum)
        return TRUE;
    if (fh->byIsRaw) {
        // A device has a fixed capacity: asking for more fails, asking for less succeeds without
        // changing the count in the handle.
        if (dwPageNum > fh->dwPageNum) {
            ELOGSetLastError_(OSERR_FILE_NO_SPACE, static_cast<const char *>(fh->szPath), dwPageNum,
                              (int)bSetZero);
            return FALSE;
        }
    } else {
        if (!os_file_truncate(fh, dwPageNum))
            return FALSE;
        // Must be set before the fill, whose writes are checked against this count.
        fh->dwPageNum = dwPageNum;
    }
    if (dwOrigPageNum >= dwPageNum || !bSetZero)
        return TRUE;
    if (os_file_zero_fill(fh, dwOrigPageNum, dwPageNum))
        return TRUE;
    // A failed fill takes a regular file back to dwOrigPageNum pages, the size named by the
    // caller, which need not be the count the handle had on entry.
    if (!fh->byIsRaw) {
        // A failing truncate reports itself in place of the fill's error.
        os_file_truncate(fh, dwOrigPageNum);
        fh->dwPageNum = dwOrigPageNum;
    }
    return FALSE;
}

// Takes the handle's present count as the original one, so a fill touches only the added pages.
Bool_t file_set_size(Handle_t hFile, Count32_t dwPageNum, Bool_t bSetZero)
{
    return file_set_size2(hFile, static_cast<FileHandleP_t>(hFile)->dwPageNum, dwPageNum, bSetZero);
}

Bool_t OSSetFileSize(Handle_t hFile, Count32_t dwPageNum)
{
    return file_set_size(hFile, dwPageNum, TRUE);
}

// The caller names the first page to fill. Existing pages from dwOrigPageNum on are overwritten
// with zeros too when it lies below the present size.
Bool_t OSSetFileSize2(Handle_t hFile, Count32_t dwOrigPageNum, Count32_t dwPageNum)
{
    return file_set_size2(hFile, dwOrigPageNum, dwPageNum, TRUE);
}

/* ---- copy ---- */

Bool_t OSCopyFile(const char *szSrcPath, const char *szDestPath, Size32_t dwPageSize, Bool_t bCanReuse)
{
    Handle_t hSrc = OSOpenFile(szSrcPath, dwPageSize, TRUE);
    if (hSrc == NULL)
        return FALSE;
    Count32_t n = OSGetFileSize(hSrc);
    Handle_t hDst = OSCreateFile(szDestPath, dwPageSize, 0, bCanReuse);
    if (hDst == NULL) {
        OSCloseFile(hSrc);
        return FALSE;
    }
    // Sized without a zero fill, since the loop writes each of the n pages; the size must be set
    // first because the writes are range-checked.
    Bool_t bOk = file_set_size(hDst, n, FALSE);
    Caddr_t sBuf = NULL;
    if (bOk && n > 0) {
        Count32_t dwRun = OS_FILE_IO_RUN_BYTES / dwPageSize;
        if (dwRun == 0)
            dwRun = 1;
        if (n < dwRun)
            dwRun = n;
        sBuf = OSVirtualAlloc((Size_t)dwRun * dwPageSize);
        bOk = sBuf != NULL;
        for (Count32_t p = 0; bOk && p < n;) {
            Count32_t k = n - p < dwRun ? n - p : dwRun;
            // Reading verifies the source's check words and writing stamps them afresh, so a
            // source page that stays bad ends the copy instead of being passed on with a valid
            // check word.
            bOk = OSReadFile(hSrc, sBuf, p, k) && OSWriteFile(hDst, sBuf, p, k, FALSE);
            p += k;
            if (bOk && EXTEarlyExit()) {
                ELOGSetLastError_(OSERR_FILE_EARLY_EXIT);
                bOk = FALSE;
            }
        }
    }
    OSVirtualFree(sBuf);
    if (!bOk) {
        // The closes and the delete below can record errors of their own; the code that explains
        // the failed copy is saved first and put back if they changed it.
        Uint32_t dwCode = ELOGGetLastError();
        OSCloseFile(hDst);
        OSDeleteFile(szDestPath);
        OSCloseFile(hSrc);
        if (ELOGGetLastError() != dwCode)
            ELOGSetLastErrorNoMsg(dwCode);
        return FALSE;
    }
    OSCloseFile(hDst);
    OSCloseFile(hSrc);
    return TRUE;
}
