// Folder wrappers and directory searches.
#include "agent/ag_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/ag_file.h"
#include "agent/ag_string.h"

// Wraps folder calls and builds a recursive folder removal on a directory search. A search carries
// its open DIR pointer as an integer handle: OSFindFirstFile opens it and returns the first entry,
// OSFindNextFile reads on from it, and OSFindClose must end it. MyOSRemoveDirectory runs that
// sequence itself and calls itself for sub-folders, so each nesting level holds one search open.
Bool_t MyOSCreateDirectory(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    return mkdir(szPath, 0700) == 0 ? TRUE : FALSE;
}

Bool_t MyOSCheckFileExsit(const char *szPath)
{
    if (szPath == nullptr) {
        return FALSE;
    }
    return access(szPath, F_OK) == 0 ? TRUE : FALSE;
}

// Full path of an entry: "%s%s" after a folder ending in a separator, else
// "%s/%s".  FALSE (ENAMETOOLONG) when it does not fit.
static bool os_entry_path(char *buf, size_t size, const char *szFolder, const char *szName)
{
    const char *fmt = OSEndSlash(szFolder) ? "%s%s" : "%s/%s";
    int n = snprintf(buf, size, fmt, szFolder, szName);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

static void os_fill_find_data(const char *szFolder, const struct dirent *e, OSFindData *pData)
{
    size_t n = strnlen(e->d_name, OS_FIND_NAME_SIZE - 1);
    memcpy(pData->szFileName, e->d_name, n);
    pData->szFileName[n] = '\0';
    pData->dwIsFile = 1;
    char path[MYOS_NAME_BUF];
    struct stat st;
    // stat follows links, so a link to a folder is reported as a folder here; MyOSRemoveDirectory
    // needs its own lstat to tell the two apart.
    if (os_entry_path(path, sizeof(path), szFolder, e->d_name) && stat(path, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        pData->dwIsFile = 0;
    }
}

Int64_t OSFindFirstFile(const char *szFolder, OSFindData *pData)
{
    if (szFolder == nullptr || pData == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DIR *dir = opendir(szFolder);
    if (dir == nullptr) {
        return -1;
    }
    struct dirent *e = readdir(dir);
    if (e == nullptr) {
        closedir(dir);
        return -1;
    }
    os_fill_find_data(szFolder, e, pData);
    return (Int64_t)(intptr_t)dir;
}

Bool_t OSFindNextFile(const char *szFolder, Int64_t hFind, OSFindData *pData)
{
    if (szFolder == nullptr || pData == nullptr || hFind == -1 || hFind == 0) {
        return FALSE;
    }
    struct dirent *e = readdir((DIR *)(intptr_t)hFind);
    if (e == nullptr) {
        return FALSE;
    }
    // szFolder must name the folder the search was opened on, since the entry's type is found
    // through a path built from it.
    os_fill_find_data(szFolder, e, pData);
    return TRUE;
}

Bool_t OSFindClose(Int64_t hFind)
{
    if (hFind == -1 || hFind == 0) {
        return FALSE;
    }
    return closedir((DIR *)(intptr_t)hFind) == 0 ? TRUE : FALSE;
}

Bool_t MyOSRemoveDirectory(const char *szPath, Uint32_t bRemoveSelf, Uint32_t bRecursive)
{
    if (szPath == nullptr || !MyOSCheckFileExsit(szPath)) {
        return FALSE;
    }
    OSFindData data;
    Int64_t h = OSFindFirstFile(szPath, &data);
    if (h == -1) {
        return FALSE;
    }
    Bool_t ok = TRUE;
    do {
        // continue in a do-while jumps to the condition, so the next entry is still fetched.
        // Without the skip of "..", a recursive removal would climb into the parent folder.
        if (strcmp(data.szFileName, ".") == 0 || strcmp(data.szFileName, "..") == 0) {
            continue;
        }
        char path[MYOS_NAME_BUF];
        if (!os_entry_path(path, sizeof(path), szPath, data.szFileName)) {
            ok = FALSE;
            break;
        }
        // A symbolic link is removed as a link, never followed, whatever it
        // points to.
        struct stat lst;
        bool isLink = lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode);
        if (data.dwIsFile || isLink) {
            if (!MyOSDeleteFile(path)) {
                ok = FALSE;
                break;
            }
        } else if (bRecursive) {
            if (!MyOSRemoveDirectory(path, TRUE, TRUE)) {
                ok = FALSE;
                break;
            }
        }
    } while (OSFindNextFile(szPath, h, &data));
    // A break out of the loop also arrives here, so the handle is closed on failure too, and
    // before the folder itself is removed.
    OSFindClose(h);
    // When sub-folders were left in place because bRecursive is zero, rmdir refuses the non-empty
    // folder and the result is FALSE.
    if (ok && bRemoveSelf) {
        ok = rmdir(szPath) == 0 ? TRUE : FALSE;
    }
    return ok;
}
