// Paged files of the storage engine.
//
// Data files have 8192-byte pages; the control file and the online and
// archive redo logs have 512-byte blocks (pages here too).  A handle knows
// its page size and its size in whole pages; the file is read and written
// only in whole pages by page number, with direct I/O (O_DIRECT, retried
// without it when the file system refuses it with EINVAL) and positioned
// reads and writes.  Every page written gets its check word (os_xor.h);
// every page read is checked, with one repeat read before a mismatch is
// reported.  Buffers must be 8192-aligned (OSVirtualAlloc).
//
// Failures return FALSE / NULL after recording one engine code (below) as
// the thread's last error; OSFileSync records nothing.  Handles carry no
// lock: reads and writes are positioned, and the sizing functions are run by
// their callers alone on the handle.
#pragma once

#include <sys/types.h>

#include "os/types.h"
#include "src/os/os_xor.h"

// Engine codes of the paged files (level WARNING, module TRELM).
constexpr Uint32_t OSERR_FILE_EARLY_EXIT = 0x2BF00007;    // ()
constexpr Uint32_t OSERR_FILE_NAME_TOO_LONG = 0x2BF00008; // (path, errno)
constexpr Uint32_t OSERR_FILE_EXISTS = 0x2BF00009;        // (path, errno)
constexpr Uint32_t OSERR_FILE_NO_SPACE = 0x2BF0000A;      // (path, errno) or (path, pages, zero fill)
constexpr Uint32_t OSERR_FILE_NOT_FOUND = 0x2BF0000B;     // (path, errno)
constexpr Uint32_t OSERR_FILE_READ_ONLY = 0x2BF0000C;     // (path, errno)
constexpr Uint32_t OSERR_FILE_IO = 0x2BF0000D;            // (path, errno)
constexpr Uint32_t OSERR_FILE_PAGE_RANGE = 0x2BF0000E;    // (path, start, count, read, scatter, backup)
constexpr Uint32_t OSERR_FILE_PAGE_CHECK = 0x2BF0000F;    // (path)
constexpr Uint32_t OSERR_FILE_TOO_MANY_OPEN = 0x2BF0007B; // ()

#define OS_FILE_PATH_LEN 261
#define OS_FILE_IO_RUN_BYTES (16u * 1024 * 1024)

typedef struct tagFileHandle_t {
    String_t szPath; // kept right behind the record
    int hFile;
    Size32_t dwPageSize;
    Count32_t dwPageNum; // whole pages only
    Bool8_t byIsRaw;
} FileHandle_t, *FileHandleP_t;

typedef struct tagOSScanHandle {
    void *hHandle; // the open directory stream, or NULL
    char szPath[OS_FILE_PATH_LEN];
} OSScanHandle_t, *OSScanHandleP_t;

typedef struct tagOSScanDesc {
    Bool_t bIsFile;                // the entry is not a directory
    char szPath[OS_FILE_PATH_LEN]; // the entry's name, cut at 260
} OSScanDesc_t, *OSScanDescP_t;

// Handles.
Handle_t OSOpenFile(const char *szPath, Size32_t dwPageSize, Bool_t bReadOnly);
Handle_t OSCreateFile(const char *szPath, Size32_t dwPageSize, Count32_t dwPageNum, Bool_t bCanReuse);
// As OSCreateFile with no pages, but without O_SYNC: for a file that its
// writer fills with large writes and then syncs once (OSFileSync) before
// anything relies on it, so that the writes do not each wait for the
// device and the file system's journal.
Handle_t OSCreateFileForLoad(const char *szPath, Size32_t dwPageSize, Bool_t bCanReuse);
// As OSCreateFile, but the pages read back as zero bytes (check word 0,
// which page reads accept) instead of zero pages stamped with check words:
// a regular file is cleared with one file-system call where the file
// system has one (fallocate's zero range, then a sync), else written as
// OSCreateFile writes it.  For files whose bytes nothing compares with a
// copy: a temporary data file, laid out again at every open.
Handle_t OSCreateFileCleared(const char *szPath, Size32_t dwPageSize, Count32_t dwPageNum, Bool_t bCanReuse);
void OSCloseFile(Handle_t hFile);
Count32_t OSGetFileSize(Handle_t hFile);
Bool_t OSIsFileExist(Handle_t hFile);
Bool_t OSGetFileModifyDate(Handle_t hFile, char *szFileModifyDate); // 9 bytes: YYYYMMDD
Bool_t OSFileSync(Handle_t hFile);
// Gives the file lwBytes of disk space at once (fallocate(2), which sets
// its size too when that is smaller), so that long writes into it neither
// wait for the file system to find blocks nor grow the file one write at a
// time.  The handle's recorded size is left as it was (writers past it use
// the restore flag).  TRUE also when the device or file system cannot
// (nothing done); FALSE with the engine code recorded (OSERR_FILE_NO_SPACE
// for a full disk) and errno kept otherwise.
Bool_t OSReserveFile(Handle_t hFile, Uint64_t lwBytes);

// Page I/O.
Bool_t OSReadFile(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum);
Bool_t OSReadFileScatter(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum);
// OSReadFile for a read made ahead of the page's user (a prefetch, the
// repeat of a failed asynchronous read): a page failing its check word is
// read once more and, failing again, recorded (OSERR_FILE_PAGE_CHECK) but
// not reported, since the user's own read of the page reports it.
Bool_t OSReadFileUnreported(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum);
Bool_t OSWriteFile(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                   Bool8_t byBackup);
Bool_t OSWriteFileGather(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum);
Bool_t file_sync_io(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                    Bool8_t byIsRead, Bool8_t byIsScatter, Bool8_t byBackup);

// Pages [dwStartPage, dwStartPage + dwPageNum) of the file read back as
// zero bytes afterwards, on stable storage when the call returns; cleared as
// OSCreateFileCleared clears (a raw device, or a file system without the
// call, gets zero pages written with their check words).  The range must
// lie inside the file.
Bool_t OSClearFilePages(Handle_t hFile, Id32_t dwStartPage, Count32_t dwPageNum);

// Sizing (added pages zero-filled with check words).
Bool_t OSSetFileSize(Handle_t hFile, Count32_t dwPageNum);
Bool_t OSSetFileSize2(Handle_t hFile, Count32_t dwOrigPageNum, Count32_t dwPageNum);
Bool_t file_set_size(Handle_t hFile, Count32_t dwPageNum, Bool_t bSetZero);
Bool_t file_set_size2(Handle_t hFile, Count32_t dwOrigPageNum, Count32_t dwPageNum, Bool_t bSetZero);

// Files and directories.
Bool_t OSDeleteFile(const char *szPath);
Bool_t OSCopyFile(const char *szSrcPath, const char *szDestPath, Size32_t dwPageSize, Bool_t bCanReuse);
Bool_t OSCreateDirectory(const char *szPath, Bool_t bCreate);
Bool_t file_create_dir(const char *szPath, Bool_t bCreate);
Bool_t OSRemoveDirectory(const char *szDirectoryPath, Bool_t bRecursion);
Handle_t find_file_begin(const char *szDirectoryPath);
Bool_t find_file_next(Handle_t hFind, OSScanDescP_t posDesc);
Bool_t find_file_close(Handle_t hFind);

// Records the engine code of the current system error number for a path.
void file_set_error(const char *szPath);

// The open(2) that the paged files use; tests replace it to play a file
// system that refuses O_DIRECT.  Returns the previous one.
typedef int (*OSFileOpenFN_t)(const char *szPath, int nFlags, mode_t nMode);
OSFileOpenFN_t os_file_set_open_fn(OSFileOpenFN_t fnOpen);
// The pread(2) of the page reads; tests replace it to play a disk that
// returns a bad page once.  Returns the previous one.
typedef ssize_t (*OSFilePreadFN_t)(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset);
OSFilePreadFN_t os_file_set_pread_fn(OSFilePreadFN_t fnPread);
// The calls that change a paged file's bytes or make them durable: pwrite(2)
// of the page writes and zero fills, fsync(2) of OSFileSync, ftruncate(2) of
// the sizing.  Tests replace them to play a power loss (writes not yet synced
// are dropped), a torn page or a failing disk.  Each setter returns the
// previous function; NULL puts the system call back.
typedef ssize_t (*OSFilePwriteFN_t)(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset);
OSFilePwriteFN_t os_file_set_pwrite_fn(OSFilePwriteFN_t fnPwrite);
// The pwrite(2) the page writes use now (the system's unless a test replaced
// it); other writers of paged files (os_file_writer.h) follow it.
OSFilePwriteFN_t os_file_get_pwrite_fn(void);
typedef int (*OSFileFsyncFN_t)(int fd);
OSFileFsyncFN_t os_file_set_fsync_fn(OSFileFsyncFN_t fnFsync);
typedef int (*OSFileFtruncateFN_t)(int fd, off_t lwLength);
OSFileFtruncateFN_t os_file_set_ftruncate_fn(OSFileFtruncateFN_t fnFtruncate);
// The fallocate(2) of OSReserveFile (mode 0) and of the clears of
// OSCreateFileCleared and OSClearFilePages (FALLOC_FL_ZERO_RANGE); a hook
// that fails a zero range with EOPNOTSUPP makes them write zero pages
// through the pwrite hook instead.
typedef int (*OSFileFallocateFN_t)(int fd, int nMode, off_t lwOffset, off_t lwLength);
OSFileFallocateFN_t os_file_set_fallocate_fn(OSFileFallocateFN_t fnFallocate);
