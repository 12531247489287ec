// Files and directories of the paged-file layer: delete, create and remove
// directories, scan a directory.  See os_file.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_rawdev.h"

// The calling thread's private heap, or the process heap for a thread that
// is not attached.
static Handle_t os_dir_heap(void)
{
    if (gt_Vars != NULL && gt_Vars->hPrivateHeap != NULL)
        return gt_Vars->hPrivateHeap;
    return OS_g_hGlobalHeap;
}

// A missing file counts as a failure here (unlink gives ENOENT), whereas OSRemoveDirectory takes a
// missing directory as success. A NULL path returns FALSE with no error recorded.
Bool_t OSDeleteFile(const char *szPath)
{
    if (szPath == NULL)
        return FALSE;
    // Raw devices are left in place and reported as deleted, so callers need not tell them from
    // regular files.
    if (file_is_rawdev(szPath))
        return TRUE;
    if (unlink(szPath) != 0) {
        file_set_error(szPath);
        (void)ELOGGetLastErrorMsg();
        return FALSE;
    }
    return TRUE;
}

static inline Bool_t os_is_separator(char c)
{
    return (c == '/' || c == '\\') ? TRUE : FALSE;
}

// Works from the top down by calling itself on the parent, always with TRUE; bCreate decides only
// whether the last component is made too. With FALSE, "/a/b/f.dat" makes "/a" and "/a/b" but not
// "f.dat".
Bool_t file_create_dir(const char *szPath, Bool_t bCreate)
{
    if (szPath == NULL)
        return FALSE;
    const char *pSep = NULL;
    for (const char *p = szPath; *p != '\0'; p++)
        if (os_is_separator(*p))
            pSep = p;
    // Ends the recursion: "/a/b" leads to "/a" and then to the empty string, which has no
    // separator and succeeds without a mkdir.
    if (pSep == NULL)
        return TRUE;

    size_t dwParent = (size_t)(pSep - szPath);
    // A run of separators counts as one: in "/a//b" the last one is at index 3, and dwParent drops
    // to 2, giving "/a".
    while (dwParent > 0 && os_is_separator(szPath[dwParent - 1]))
        dwParent--;
    char *szParent = static_cast<char *>(OSAllocHeap(os_dir_heap(), dwParent + 1));
    if (szParent == NULL) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, static_cast<const char *>("内存分配操作失败"), ENOMEM);
        return FALSE;
    }
    memcpy(szParent, szPath, dwParent);
    szParent[dwParent] = '\0';
    Bool_t bOk = file_create_dir(szParent, TRUE);
    OSFreeHeap(szParent);
    if (!bOk)
        return FALSE;

    // EEXIST is success, since upper levels usually exist already and another process may make one
    // at the same moment.
    if (bCreate && szPath[0] != '\0' && mkdir(szPath, 0700) != 0 && errno != EEXIST) {
        file_set_error(szPath);
        return FALSE;
    }
    return TRUE;
}

Bool_t OSCreateDirectory(const char *szPath, Bool_t bCreate)
{
    return file_create_dir(szPath, bCreate);
}

// Empties szDir, then removes it, stopping at the first failure; what was removed by then stays
// removed. Each level keeps its directory stream open while its children are handled.
static Bool_t remove_directory(const char *szDir, Bool_t bRecursion)
{
    DIR *d = opendir(szDir);
    if (d == NULL) {
        file_set_error(szDir);
        return FALSE;
    }
    Bool_t bOk = TRUE;
    for (;;) {
        // readdir returns NULL both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == NULL) {
            if (errno != 0) {
                file_set_error(szDir);
                bOk = FALSE;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char szEntry[OS_FILE_PATH_LEN];
        int w = snprintf(szEntry, sizeof(szEntry), "%s/%s", szDir, e->d_name);
        if (w < 0 || (size_t)w >= sizeof(szEntry)) {
            // A path that does not fit is refused rather than cut, so that
            // nothing but the entry itself can ever be removed.
            ELOGSetLastError_(OSERR_FILE_NAME_TOO_LONG, szDir, ENAMETOOLONG);
            bOk = FALSE;
            break;
        }
        struct stat st;
        if (lstat(szEntry, &st) != 0) {
            file_set_error(szEntry);
            bOk = FALSE;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // Without bRecursion a subdirectory is stepped over, and the rmdir at the end then
            // fails because szDir is not empty, although its plain files are gone.
            if (bRecursion && !remove_directory(szEntry, bRecursion)) {
                bOk = FALSE;
                break;
            }
            continue;
        }
        // Not a directory (a symbolic link is removed, never followed).
        if (file_is_rawdev(szEntry))
            continue;
        if (unlink(szEntry) != 0) {
            file_set_error(szEntry);
            bOk = FALSE;
            break;
        }
    }
    // Errors are recorded before this call because closedir may change errno, from which
    // file_set_error takes its code.
    closedir(d);
    if (!bOk)
        return FALSE;
    if (rmdir(szDir) != 0) {
        file_set_error(szDir);
        return FALSE;
    }
    return TRUE;
}

Bool_t OSRemoveDirectory(const char *szDirectoryPath, Bool_t bRecursion)
{
    if (szDirectoryPath == NULL || szDirectoryPath[0] == '\0')
        return FALSE;
    struct stat st;
    if (stat(szDirectoryPath, &st) != 0) {
        // A directory that is already gone is the wanted result, so nothing is recorded.
        if (errno == ENOENT)
            return TRUE;
        file_set_error(szDirectoryPath);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode))
        return FALSE;
    return remove_directory(szDirectoryPath, bRecursion);
}

// Only stores the path; the directory is opened by the first find_file_next, so a missing one
// shows up there and not here.
Handle_t find_file_begin(const char *szDirectoryPath)
{
    if (szDirectoryPath == NULL)
        return NULL;
    size_t len = strlen(szDirectoryPath);
    // At most 260 characters fit, leaving one byte of szPath for the terminator.
    if (len >= OS_FILE_PATH_LEN) {
        ELOGSetLastError_(OSERR_FILE_NAME_TOO_LONG, szDirectoryPath, ENAMETOOLONG);
        return NULL;
    }
    OSScanHandleP_t h = static_cast<OSScanHandleP_t>(OSAllocHeap(os_dir_heap(), sizeof(OSScanHandle_t)));
    if (h == NULL) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, static_cast<const char *>("内存分配操作失败"), ENOMEM);
        return NULL;
    }
    h->hHandle = NULL;
    memcpy(h->szPath, szDirectoryPath, len + 1);
    return h;
}

// FALSE means either the end or a failure, and only a failure records an error. The entries "."
// and ".." are returned like others, so a caller that descends must skip them.
Bool_t find_file_next(Handle_t hFind, OSScanDescP_t posDesc)
{
    OSScanHandleP_t h = static_cast<OSScanHandleP_t>(hFind);
    if (h == NULL || posDesc == NULL)
        return FALSE;
    if (h->hHandle == NULL) {
        errno = 0;
        h->hHandle = opendir(h->szPath);
        if (h->hHandle == NULL) {
            if (errno != 0)
                file_set_error(h->szPath);
            return FALSE;
        }
    }
    errno = 0;
    struct dirent *e = readdir(static_cast<DIR *>(h->hHandle));
    if (e == NULL) {
        if (errno != 0)
            file_set_error(h->szPath);
        return FALSE;
    }
    snprintf(posDesc->szPath, sizeof(posDesc->szPath), "%s", e->d_name);
    Bool_t bIsDir = e->d_type == DT_DIR ? TRUE : FALSE;
    // Some file systems do not fill in d_type. The entry is then looked up relative to the open
    // stream, as d_name is a bare name, and without following links, so a link to a directory
    // counts as a file either way.
    if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        bIsDir = (fstatat(dirfd(static_cast<DIR *>(h->hHandle)), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode))
                     ? TRUE
                     : FALSE;
    }
    posDesc->bIsFile = bIsDir ? FALSE : TRUE;
    return TRUE;
}

// Needed after every successful find_file_begin, even when the scan failed or never started,
// because it also frees the handle.
Bool_t find_file_close(Handle_t hFind)
{
    OSScanHandleP_t h = static_cast<OSScanHandleP_t>(hFind);
    if (h == NULL)
        return TRUE;
    if (h->hHandle != NULL)
        closedir(static_cast<DIR *>(h->hHandle));
    OSFreeHeap(h);
    return TRUE;
}
