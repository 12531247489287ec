// File wrappers of the agent library.
//
// Descriptors are plain integers with -1 for none; every operation refuses -1
// (and a null path or buffer) before calling the system.  Nothing here raises
// an agent error: failures return -1 or FALSE with errno as the system left
// it, and the caller reports (as a rule ERR_OS_FILE_FAILURE with errno).
//
// Files are created with mode 0600 and missing parent folders with 0700 (the
// process's umask applies on top).  A short write without a system error is
// reported as ENOSPC.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include "os/types.h"

// Longest path the parent-folder creation handles (259 bytes and a
// terminator); longer paths are refused with ENAMETOOLONG.
#define MYOS_PATH_BUF 260
// Buffer of temporary-file names and directory-search paths.
#define MYOS_NAME_BUF 1024
// Attempts to find a free temporary-file name before giving up.
#define MYOS_TEMPFILE_TRIES 1000

// Creates the missing parent folders of szPath, then opens it with
// dwAccess | dwCreateFlags | O_LARGEFILE and mode 0600 (dwPerm is ignored).
// The descriptor, or -1.
Int64_t MyOSCreateFile(const char *szPath, Uint32_t dwAccess, Uint32_t dwCreateFlags, Uint32_t dwPerm);
// Creates a new uniquely named file "<folder>/<prefix><8 hex digits>.tmp"
// opened read-write, copies its name into szName (at most dwNameSize - 1
// bytes) and returns its descriptor; -1 for a null argument, a name that does
// not fit, or when no file could be created within MYOS_TEMPFILE_TRIES.
Int64_t MyOSCreateTempFile(const char *szFolder, const char *szPrefix, char *szName, Uint32_t dwNameSize);
Bool_t MyOSCloseFile(Int64_t hFile);
// remove(): a file or an empty folder.
Bool_t MyOSDeleteFile(const char *szPath);
// One read() / write() call; -1 for descriptor -1 or a null buffer.
Int64_t MyOSReadFile(Int64_t hFile, void *pBuf, Uint32_t dwLen);
Int64_t MyOSWriteFile(Int64_t hFile, const void *pBuf, Uint32_t dwLen);
// Size from fstat, or -1.
Int64_t MyOSGetFileSize(Int64_t hFile);
// Sets the length; when growing with bZeroFill the new range is written with
// zero bytes first.
Bool_t MyOSSetFileSize(Int64_t hFile, Int64_t lwLength, Uint32_t bZeroFill);
// New position, -1 on failure; 0 (and no move) for descriptor -1.
Int64_t MyOSSetFilePointer(Int64_t hFile, Int64_t lwOffset, Int32_t dwOrigin);
Int64_t MyOSGetFilePointer(Int64_t hFile);

// Parent-folder creation: makes the folders above szPath (and szPath itself
// when bCreateSelf).  Existing folders count as success.
Bool_t os_create_parent_dirs(const char *szPath, Bool_t bCreateSelf);
