// Thin wrappers for plain (not page-aligned) files beneath the buffered file
// cache.  Each failure records an engine error chosen by errno, with the
// path and the error number as arguments (errno itself is kept as it was).
#pragma once

#include <sys/stat.h>

#include "os/types.h"

typedef enum tagUtilFiltType {
    UNOPEN = 0,
    FILE_BY_OPEN = 1,
    FILE_BY_CREATE = 2,
    STREAM_BY_FOPEN = 3,
    STREAM_BY_FDOPEN = 4,
    FILE_BY_MKSTEMP = 5,
    FILE_BY_DUP = 6
} UtilFiltType;

// A plain file: the path is stored after the record in the same allocation
// from the process-wide heap.
typedef struct tagUtilFileHandle {
    String_t szPath;
    Handle_t hFile; // the file descriptor
    UtilFiltType dwFileType;
} UtilFileHandle, *UtilFileHandleP_t;

// Engine codes recorded by the wrappers (level WARNING unless said, module
// TRELM 63); all but the last two take (path, error number).
constexpr Uint32_t UTIL_ERR_NAMETOOLONG = 0x2BF00008; // ENAMETOOLONG
constexpr Uint32_t UTIL_ERR_EXIST = 0x2BF00009;       // EEXIST
constexpr Uint32_t UTIL_ERR_NOSPACE = 0x2BF0000A;     // ENOSPC
constexpr Uint32_t UTIL_ERR_NOENT = 0x2BF0000B;       // ENOENT
constexpr Uint32_t UTIL_ERR_READONLY = 0x2BF0000C;    // EPERM, EROFS
constexpr Uint32_t UTIL_ERR_SYSTEM = 0x2BF0000D;      // any other errno
constexpr Uint32_t UTIL_ERR_MFILE = 0x2BF0007B;       // EMFILE
constexpr Uint32_t UTIL_ERR_CLOSE = 0x23F00011;       // NOTICE: close failed (the file error's text)
constexpr Uint32_t UTIL_ERR_SYNC_NOLCK = 0x2BF000AA;  // fsync keeps failing with ENOLCK (path)

#define UTIL_INVALID_SIZE (~(Size_t)0)

// Records the engine error for errno with (path, errno); errno is kept.
void util_set_error(const char *szPath);

// Opens for reading and writing (creating it, mode 0600, no access-time
// updates, large-file support); without bCanReuse the file must not exist.
// An existing file is not truncated.
Handle_t UTILCreateFile(const char *szPath, Bool_t bCanReuse);
// Opens for reading only or for reading and writing; a missing file is
// created with mode 0600.
Handle_t UTILOpenFile(const char *szPath, Bool_t bReadOnly);
// Closes the descriptor and frees the handle in any case.
Bool_t UTILCloseFile(Handle_t hFile);
// Bytes read (0 at the end of the file), or UTIL_INVALID_SIZE.
Size_t UTILReadFile(Handle_t hFile, void *sBuffer, Size_t dwSize);
// dwSize, or UTIL_INVALID_SIZE when fewer bytes were written.
Size_t UTILWriteFile(Handle_t hFile, const void *sBuffer, Size_t dwSize);
// The new position (methods as lseek), or UTIL_INVALID_SIZE.
Off64_t UTILSeekFile(Handle_t hFile, Off64_t lwOffset, Int_t dwMoveMethod);
Off64_t UTILTellFile(Handle_t hFile);
// The file's length, found by moving the position to the end; no error is
// recorded.
Off64_t UTILGetFileSize(Handle_t hFile);
// fsync, retried every 200 ms while it fails with ENOLCK.
Bool_t UTILSyncFile(Handle_t hFile);
Int_t UTILStatFile(const char *szPath, struct stat *pStat);
// 0 when the file was removed, 1 when not.
Bool_t UTILDeleteFile(const char *szPath);
// Truncates, or extends with bytes of value byFiller written in pieces of at
// most 16 MiB; 0 or -1.
Int_t UTILChFileSize(Handle_t hFile, Off64_t lwNewLength, Int_t byFiller);

// The flush call used by UTILSyncFile (the C library's fsync); tests replace
// it to make the file system refuse locks.
extern int (*g_pfnUtilFsync)(int fd);
