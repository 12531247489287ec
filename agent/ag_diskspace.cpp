// Free space per mounted file system and the mount folders of paths.
#include "agent/ag_diskspace.h"

#include <mntent.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/ag_freespace.h"

namespace {

// A string list being built: exactly the bytes it holds plus the closing zero
// byte, grown by realloc.
struct StrList_t {
    // Owned by the list until release; stays null until the first append or finish.
    char *pBuf = nullptr;
    Size_t dwUsed = 0; // bytes of the strings, without the closing zero

    ~StrList_t() { free(pBuf); }

    bool append(const char *sz)
    {
        // n counts the string's own zero byte, and the allocation adds one more for the closing
        // zero. Appending "/" allocates 3 bytes and sets dwUsed to 2; appending "512" then
        // allocates 7 and sets it to 6.
        Size_t n = strlen(sz) + 1;
        char *p = static_cast<char *>(realloc(pBuf, dwUsed + n + 1));
        // A failed realloc leaves the old block alive in pBuf, so the destructor still frees it.
        if (p == nullptr) {
            return false;
        }
        pBuf = p;
        // Overwrites the previous closing zero, which is why dwUsed leaves that byte out.
        memcpy(pBuf + dwUsed, sz, n);
        dwUsed += n;
        pBuf[dwUsed] = '\0';
        return true;
    }

    // A list that holds no string is still a valid, empty list.
    bool finish()
    {
        // One zero byte is the whole of an empty list, so callers can walk it without a null test.
        if (pBuf == nullptr) {
            pBuf = static_cast<char *>(calloc(1, 1));
        }
        return pBuf != nullptr;
    }

    char *release()
    {
        // Ownership passes to the caller. Clearing pBuf keeps the destructor from freeing the
        // buffer just handed out.
        char *p = pBuf;
        pBuf = nullptr;
        return p;
    }
};

// Holds an open mount table.
struct MountTable_t {
    FILE *pFile;
    explicit MountTable_t(const char *szTable) : pFile(setmntent(szTable, "r")) {}
    ~MountTable_t()
    {
        if (pFile != nullptr) {
            endmntent(pFile);
        }
    }
};

bool list_contains(const char *szList, const char *sz)
{
    // A null list counts as empty, which the duplicate test in ag_root_dirs_of_paths_from relies
    // on before its first append.
    for (const char *p = szList; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
        if (strcmp(p, sz) == 0) {
            return true;
        }
    }
    return false;
}

Bool_t fail_list(char **ppList)
{
    *ppList = nullptr;
    return FALSE;
}

// Appends one pair "<folder>" "<MiB>" counting free blocks; an unmeasurable
// file system is listed with 0.
bool append_partition(StrList_t &list, const char *szDir)
{
    Uint64_t lwMib = 0;
    struct statfs st;
    if (statfs(szDir, &st) == 0) {
        lwMib = ag_bytes_to_mib_rounded((Uint64_t)st.f_bfree, (Uint64_t)st.f_bsize);
    }
    char szMib[32];
    snprintf(szMib, sizeof(szMib), "%" PRIu64, lwMib);
    // Both halves must go in together, because readers of the list step through it in pairs. A
    // failure between them is harmless only since the callers then discard the list.
    return list.append(szDir) && list.append(szMib);
}

} // namespace

Bool_t OSGetRootPath(char **ppList)
{
    if (ppList == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    struct statfs st;
    if (statfs("/", &st) != 0) {
        return fail_list(ppList);
    }
    char szMib[32];
    snprintf(szMib, sizeof(szMib), "%" PRIu64,
             ag_bytes_to_mib_rounded((Uint64_t)st.f_bfree, (Uint64_t)st.f_bsize));
    StrList_t list;
    if (!list.append("/") || !list.append(szMib)) {
        return fail_list(ppList);
    }
    *ppList = list.release();
    return TRUE;
}

Bool_t ag_disk_partitions_from(const char *szTable, char **ppList)
{
    if (ppList == nullptr || szTable == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    // Closes the table on every return below, including the early ones.
    MountTable_t table(szTable);
    if (table.pFile == nullptr) {
        return fail_list(ppList);
    }
    StrList_t list;
    struct mntent *pEnt;
    while ((pEnt = getmntent(table.pFile)) != nullptr) {
        // getmntent reuses its storage on the next call, so the folder name has to be copied into
        // the list before the loop goes on.
        if (!append_partition(list, pEnt->mnt_dir)) {
            return fail_list(ppList);
        }
    }
    if (!list.finish()) {
        return fail_list(ppList);
    }
    *ppList = list.release();
    return TRUE;
}

Bool_t OSGetDiskPartition(char **ppList)
{
    return ag_disk_partitions_from(AG_MOUNT_TABLE, ppList);
}

Int64_t GetDiskFreeSize()
{
    char *szList = nullptr;
    if (!OSGetDiskPartition(&szList)) {
        return -1;
    }
    Int64_t lwSum = 0;
    // Pairs: skip the folder, add its figure.
    for (const char *p = szList; *p != '\0';) {
        // Steps over the folder and its zero byte. For "/", "512" the pointer moves 2 bytes to
        // "512", then 4 more to the closing zero, which ends the loop.
        p += strlen(p) + 1;
        if (*p == '\0') {
            break;
        }
        lwSum += (Int64_t)strtoull(p, nullptr, 10);
        p += strlen(p) + 1;
    }
    free(szList);
    return lwSum;
}

Bool_t ag_root_dir_set_from(const char *szTable, char **ppList)
{
    if (ppList == nullptr || szTable == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    MountTable_t table(szTable);
    if (table.pFile == nullptr) {
        return fail_list(ppList);
    }
    StrList_t list;
    struct mntent *pEnt;
    while ((pEnt = getmntent(table.pFile)) != nullptr) {
        if (!list.append(pEnt->mnt_dir)) {
            return fail_list(ppList);
        }
    }
    if (!list.finish()) {
        return fail_list(ppList);
    }
    *ppList = list.release();
    return TRUE;
}

Bool_t GetRootDirSet(char **ppList)
{
    return ag_root_dir_set_from(AG_MOUNT_TABLE, ppList);
}

Bool_t GetRootDirFromPath(const char *szPath, const char *szDirList, char *szOut)
{
    if (szPath == nullptr || szDirList == nullptr || szOut == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    // The walk runs in the caller's buffer, which holds the whole path.
    memmove(szOut, szPath, strlen(szPath) + 1);
    if (szOut[0] == '\0') {
        return TRUE;
    }
    for (;;) {
        // Each round cuts one component. With "/" and "/data" in the list, "/data/db/x.dbf"
        // becomes "/data/db", which is not listed, then "/data", which is. The longest listed
        // parent therefore wins over "/".
        char *pSlash = strrchr(szOut, '/');
        // A relative path ends here: "a/b" is cut to "a", which has no separator left.
        if (pSlash == nullptr) {
            return FALSE;
        }
        // Keep a lone leading "/": "/data" becomes "/".
        pSlash[pSlash == szOut ? 1 : 0] = '\0';
        if (list_contains(szDirList, szOut)) {
            return TRUE;
        }
        // Cutting "/" yields "/" again, so without this exit the loop would never end when the
        // root is not listed.
        if (strcmp(szOut, "/") == 0) {
            return FALSE;
        }
    }
}

Bool_t ag_root_dirs_of_paths_from(const char *szTable, const char *szPaths, char **ppList)
{
    if (ppList == nullptr || szTable == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    if (szPaths == nullptr || szPaths[0] == '\0') {
        *ppList = nullptr;
        return TRUE;
    }
    char *szMounts = nullptr;
    // The mount folders are read once and reused for every path.
    if (!ag_root_dir_set_from(szTable, &szMounts)) {
        return fail_list(ppList);
    }
    StrList_t list;
    Bool_t ok = TRUE;
    for (const char *p = szPaths; ok && *p != '\0'; p += strlen(p) + 1) {
        // The result is a leading part of the path, so a buffer of the path's size is enough.
        char *szDir = static_cast<char *>(malloc(strlen(p) + 1));
        if (szDir == nullptr) {
            ok = FALSE;
        } else if (!GetRootDirFromPath(p, szMounts, szDir)) {
            ok = FALSE;
        } else if (!list_contains(list.pBuf, szDir) && !list.append(szDir)) {
            ok = FALSE;
        }
        // Runs on every outcome of the round; freeing the null left by a failed malloc does
        // nothing.
        free(szDir);
    }
    free(szMounts);
    if (!ok || !list.finish()) {
        return fail_list(ppList);
    }
    *ppList = list.release();
    return TRUE;
}

Bool_t GetRootDirFromPathSet(const char *szPaths, char **ppList)
{
    return ag_root_dirs_of_paths_from(AG_MOUNT_TABLE, szPaths, ppList);
}

Int64_t GetFreeSizeOfRootDirSet(const char *szDirList)
{
    if (szDirList == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Int64_t lwSum = 0;
    for (const char *p = szDirList; *p != '\0'; p += strlen(p) + 1) {
        struct statfs st;
        // The sum gathered so far is dropped, so a caller never receives a partial figure.
        if (statfs(p, &st) != 0) {
            return -1;
        }
        // Rounding happens before adding: two folders with 1.5 MiB each give 2 + 2 = 4, not 3.
        lwSum += (Int64_t)ag_bytes_to_mib_rounded((Uint64_t)st.f_bavail, (Uint64_t)st.f_bsize);
    }
    return lwSum;
}
