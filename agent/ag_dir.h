// Folder wrappers and directory searches of the agent library.
#pragma once

#include "os/types.h"

#define OS_FIND_NAME_SIZE 1024

// One directory entry from a search.
typedef struct tagOSFindData {
    char szFileName[OS_FIND_NAME_SIZE]; // entry name, at most 1023 bytes
    Uint32_t dwIsFile;                  // 0 for a folder, 1 otherwise (also when stat fails)
} OSFindData, OSFindData_t, *OSFindDataP_t;

// mkdir with mode 0700, one level.
Bool_t MyOSCreateDirectory(const char *szPath);
// TRUE when the path exists (access F_OK).
Bool_t MyOSCheckFileExsit(const char *szPath);
// Empties a folder: files are removed; sub-folders are removed whole when
// bRecursive, else left; the folder itself is removed when bRemoveSelf.
// Symbolic links are removed as links and never followed.  FALSE when the
// path is null or missing, the search cannot start, or a removal fails.
Bool_t MyOSRemoveDirectory(const char *szPath, Uint32_t bRemoveSelf, Uint32_t bRecursive);

// Opens a search of szFolder and fills pData with its first entry; the
// search handle, or -1.  "." and ".." are returned like any entry.
Int64_t OSFindFirstFile(const char *szFolder, OSFindData *pData);
// The next entry; FALSE at the end or for a bad argument (handle -1 or 0).
Bool_t OSFindNextFile(const char *szFolder, Int64_t hFind, OSFindData *pData);
Bool_t OSFindClose(Int64_t hFind);
