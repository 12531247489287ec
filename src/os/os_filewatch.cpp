// File watcher over Linux inotify.

#include "src/os/os_filewatch.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"

// Tracks registered files and their parent directories in one list of entries, each tied to an
// inotify watch. Mounting creates the descriptors and starts a thread that turns kernel events
// into missing marks; registering links a file to its chain of directories, and queries look for
// marked entries. The list, its marks and the parent counts are shared under one mutex, while the
// stop flag and the enable setting are also read atomically outside it. Startup must come before
// mounting, and mounting before registering, because a mount empties the list. Dismounting stops
// the thread before closing what it reads from.
Bool_t g_bEnableFileInotify = FALSE;
Uint8_t g_byFileMissing = 0;
InotifyInfo_t g_InotifyInfo = {-1, {}, FALSE, {nullptr, nullptr}};

namespace {

// The watcher thread (joined at dismount) and the descriptor that wakes it
// from its wait so that a dismount does not wait out the 3 seconds.
Thread_t g_dwWatcherThread = 0;
// Becomes readable when dismount writes to it, which ends the thread's select early.
int g_nWakeFd = -1;

bool inotify_enabled(void)
{
    return __atomic_load_n(&g_bEnableFileInotify, __ATOMIC_ACQUIRE) != FALSE;
}

bool inotify_stopping(void)
{
    return __atomic_load_n(&g_InotifyInfo.bStopInotify, __ATOMIC_ACQUIRE) != FALSE;
}

// The mutex is not taken again by the helpers working on the list, so their callers must already
// hold it.
void inotify_lock(const char *szPlace)
{
    OSAcquireMutexX(&g_InotifyInfo.spinMutex, szPlace);
}

void inotify_unlock(void)
{
    OSReleaseMutexX(&g_InotifyInfo.spinMutex);
}

bool is_file_type(Mode8_t byType)
{
    return byType == INOTIFY_FILE_CONTROL || byType == INOTIFY_FILE_LOG || byType == INOTIFY_FILE_DATA;
}

WDInfoP_t inotify_new_entry(Id16_t wFileId, Mode8_t byType, Int_t dwCount, Mode32_t dwMask,
                            const char *szPath)
{
    // Record and path share one zeroed block, so a single free releases both and szPath must not
    // be freed separately.
    WDInfoP_t pInfo = (WDInfoP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(WDInfo_t) + INOTIFY_PATH_LEN);
    if (pInfo == nullptr)
        return nullptr;
    pInfo->wd = -1;
    pInfo->wFileId = wFileId;
    pInfo->byFileType = byType;
    pInfo->dwFileCount = dwCount;
    pInfo->dwMask = dwMask;
    pInfo->szPath = (Char_t *)(pInfo + 1);
    // At most 255 bytes are copied, leaving room for the terminator in the 256-byte buffer.
    Size_t n = strnlen(szPath, INOTIFY_PATH_LEN - 1);
    memcpy(pInfo->szPath, szPath, n);
    pInfo->szPath[n] = '\0';
    return pInfo;
}

// Adds the entry's watch and puts it at the head of the list; on failure
// the entry is freed and the error recorded.
Dlelem *inotify_link_entry(WDInfoP_t pInfo)
{
    // The kernel returns the same watch number for a file already watched through this descriptor,
    // so several entries can hold equal wd values.
    pInfo->wd = inotify_add_watch((int)g_InotifyInfo.fd, pInfo->szPath, pInfo->dwMask);
    if (pInfo->wd < 0) {
        // The error is recorded before the free because the path lives inside the entry's block.
        ELOGSetLastError_(OSERR_FILE_IO, pInfo->szPath, (Int_t)errno);
        OSFreeHeap(pInfo);
        return nullptr;
    }
    Dlelem *pElem = DLNewElem(pInfo, FALSE);
    if (pElem == nullptr) {
        inotify_rm_watch((int)g_InotifyInfo.fd, (int)pInfo->wd);
        OSFreeHeap(pInfo);
        return nullptr;
    }
    DLAddHead(&g_InotifyInfo.dllWDInfo, pElem);
    return pElem;
}

Dlelem *inotify_find_directory(const char *szPath)
{
    for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
        WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
        if (p != nullptr && p->byFileType == INOTIFY_FILE_DIRECTORY && strcmp(p->szPath, szPath) == 0)
            return e;
    }
    return nullptr;
}

// Tells whether an entry other than pExcept still depends on this watch number, in which case the
// kernel watch must stay.
bool inotify_wd_shared(Int_t wd, const WDInfo_t *pExcept)
{
    for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
        WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
        if (p != nullptr && p != pExcept && p->wd == wd)
            return true;
    }
    return false;
}

void inotify_mark_missing(WDInfoP_t pInfo)
{
    pInfo->byIsMissing = TRUE;
    // The type values are separate bits, so a missing control file (1) and a missing data file (4)
    // together give 5.
    __atomic_fetch_or(&g_byFileMissing, pInfo->byFileType, __ATOMIC_RELEASE);
}

// A directory holds a path when the path continues below it.
bool inotify_path_below(const char *szDir, const char *szPath)
{
    Size_t n = strlen(szDir);
    if (strncmp(szDir, szPath, n) != 0)
        return false;
    // A matching prefix alone is not enough: "/db" matches the start of "/dbx/f", but the next
    // character is 'x', not '/'. The root already ends in its slash and therefore holds every
    // absolute path.
    return (n == 1 && szDir[0] == '/') || szPath[n] == '/';
}

// With the entries goes every missing mark: the summary of the marks
// starts again from nothing, or a later mount would take a file of this
// one's as missing before its watcher had seen anything.
void inotify_free_all_entries(void)
{
    __atomic_store_n(&g_byFileMissing, 0, __ATOMIC_RELEASE);
    Dlelem *e;
    while ((e = DLRemHead(&g_InotifyInfo.dllWDInfo)) != nullptr) {
        if (DLE_VAL(e) != nullptr)
            OSFreeHeap(DLE_VAL(e));
        DLFreeElem(e);
    }
}

// Deletions arrive on the directory's watch with the file's name, so directory and name are joined
// to find the entry. A move or unmount arrives on the watch of the moved object itself and carries
// no name to look up.
void inotify_handle_event(const struct inotify_event *pEvent)
{
    if (pEvent->mask & IN_DELETE) {
        // Only files are looked up by name here; a deleted subdirectory is ignored.
        if (pEvent->mask & IN_ISDIR)
            return;
        inotify_lock("inotify_run");
        for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr && !inotify_stopping();
             e = DLGetSucc(e)) {
            WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
            if (p == nullptr || p->wd != pEvent->wd)
                continue;
            if (pEvent->len != 0) {
                WDInfoP_t pFile = inotify_search_WDInfo(p->szPath, pEvent->name);
                if (pFile != nullptr)
                    inotify_mark_missing(pFile);
            }
            break;
        }
        inotify_unlock();
    } else if (pEvent->mask & (IN_MOVE_SELF | IN_UNMOUNT)) {
        inotify_lock("inotify_run");
        // The scan goes on after a match, since several entries may share the watch number.
        for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr && !inotify_stopping();
             e = DLGetSucc(e)) {
            WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
            if (p == nullptr || p->wd != pEvent->wd)
                continue;
            if (is_file_type(p->byFileType)) {
                inotify_mark_missing(p);
            } else if (p->byFileType == INOTIFY_FILE_DIRECTORY) {
                // Moving a directory makes the registered path of every file below it stale, so
                // all of them are marked, at any depth.
                for (Dlelem *f = DLGetHead(&g_InotifyInfo.dllWDInfo); f != nullptr; f = DLGetSucc(f)) {
                    WDInfoP_t q = (WDInfoP_t)DLE_VAL(f);
                    if (q != nullptr && is_file_type(q->byFileType) &&
                        inotify_path_below(p->szPath, q->szPath))
                        inotify_mark_missing(q);
                }
            }
        }
        inotify_unlock();
    }
}

} // namespace

void inotify_shrink_path(const Char_t *szPath, Char_t *szShrinkedPath)
{
    Char_t *out = szShrinkedPath;
    for (const Char_t *p = szPath; *p != '\0'; p++) {
        // Only repeated slashes are dropped: "/db//a///f" becomes "/db/a/f". The output never
        // grows, so a buffer as large as the input is enough.
        if (*p == '/' && p != szPath && p[-1] == '/')
            continue;
        *out++ = *p;
    }
    *out = '\0';
}

Bool_t inotify_get_dirpath(const Char_t *szPath, Char_t *szDirPath)
{
    szDirPath[0] = '\0';
    if (szPath == nullptr)
        return FALSE;
    Size_t n = strlen(szPath);
    // The root "/" ends in a slash and gives FALSE, which is what ends the upward climb in
    // InotifyAddWatch.
    if (n == 0 || n >= INOTIFY_PATH_LEN || szPath[n - 1] == '/')
        return FALSE;
    const Char_t *slash = strrchr(szPath, '/');
    if (slash == nullptr)
        return FALSE;
    // For "/f" the parent is the root, whose slash must be kept; for "/db/f" the copy below yields
    // "/db".
    if (slash == szPath) {
        strcpy(szDirPath, "/");
        return TRUE;
    }
    memcpy(szDirPath, szPath, slash - szPath);
    szDirPath[slash - szPath] = '\0';
    return TRUE;
}

Bool_t inotify_same_file_path(const Char_t *szDirPath, const Char_t *szFileName, const Char_t *szFullPath)
{
    if (szDirPath == nullptr || szFileName == nullptr || szFullPath == nullptr)
        return FALSE;
    Size_t n = strlen(szDirPath);
    if (strncmp(szFullPath, szDirPath, n) != 0)
        return FALSE;
    const Char_t *rest = szFullPath + n;
    // For the root the prefix already includes the separator; otherwise a slash must follow it and
    // is skipped before the names are compared.
    if (!(n == 1 && szDirPath[0] == '/')) {
        if (*rest != '/')
            return FALSE;
        rest++;
    }
    return strcmp(rest, szFileName) == 0 ? TRUE : FALSE;
}

WDInfoP_t inotify_search_WDInfo(const Char_t *szDirPath, const Char_t *szFileName)
{
    for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
        WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
        if (p != nullptr && is_file_type(p->byFileType) &&
            inotify_same_file_path(szDirPath, szFileName, p->szPath))
            return p;
    }
    return nullptr;
}

// Removes an entry, then climbs: each parent loses one reference and is removed too when none is
// left. With "/db/a/f" and "/db/g" registered, removing the first drops "/db/a" from 1 to 0 and
// removes it, while "/db" goes from 2 to 1 and stays. The caller holds the lock.
void inotify_remove_watch(Dlelem *pdle)
{
    while (pdle != nullptr) {
        WDInfoP_t pInfo = (WDInfoP_t)DLE_VAL(pdle);
        Dlelem *pParent = nullptr;
        if (pInfo != nullptr) {
            // The parent link is read now because the entry is freed before the climb continues.
            pParent = pInfo->pParent;
            // Two entries of one file share the kernel's watch: it goes with
            // the last of them.
            if (pInfo->wd >= 0 && !inotify_wd_shared(pInfo->wd, pInfo))
                inotify_rm_watch((int)g_InotifyInfo.fd, (int)pInfo->wd);
            OSFreeHeap(pInfo);
        }
        DLRemove(pdle);
        DLFreeElem(pdle);
        if (pParent == nullptr)
            return;
        WDInfoP_t pDir = (WDInfoP_t)DLE_VAL(pParent);
        if (pDir == nullptr || --pDir->dwFileCount > 0)
            return;
        pdle = pParent;
    }
}

Bool_t InotifyStartup(void)
{
    OSInitializeMutex(&g_InotifyInfo.spinMutex, SPIN_INOTIFY, (Id32_t)-1, (Id32_t)-1);
    DLInitList(&g_InotifyInfo.dllWDInfo);
    g_InotifyInfo.fd = -1;
    return TRUE;
}

Bool_t InotifyShutdown(void)
{
    OSDestroyMutex(&g_InotifyInfo.spinMutex);
    return TRUE;
}

Bool_t InotifyMount(void)
{
    // A second mount with the thread running changes nothing, so registered entries survive it.
    if (!inotify_enabled() || g_dwWatcherThread != 0)
        return TRUE;
    inotify_lock("InotifyMount");
    inotify_free_all_entries();
    __atomic_store_n(&g_InotifyInfo.bStopInotify, FALSE, __ATOMIC_RELEASE);
    g_InotifyInfo.fd = inotify_init1(IN_CLOEXEC);
    g_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_unlock();
    // The thread copies both descriptors when it starts, so both must exist before it is created.
    if (g_InotifyInfo.fd >= 0 && g_nWakeFd >= 0)
        g_dwWatcherThread = OSCreateThread(inotify_run, nullptr, 0, "InotifyRun");
    // This covers a failed descriptor as well as a failed thread; whichever descriptor was opened
    // is closed again.
    if (g_dwWatcherThread == 0) {
        inotify_lock("InotifyMount");
        if (g_InotifyInfo.fd >= 0)
            close((int)g_InotifyInfo.fd);
        if (g_nWakeFd >= 0)
            close(g_nWakeFd);
        g_InotifyInfo.fd = -1;
        g_nWakeFd = -1;
        inotify_unlock();
        return FALSE;
    }
    return TRUE;
}

Bool_t InotifyDisMount(void)
{
    // A watcher started while watching was on is stopped even when the
    // setting has been switched off since.
    if (!inotify_enabled() && g_dwWatcherThread == 0)
        return TRUE;
    inotify_lock("InotifyDisMount");
    // Setting the flag and emptying the list under one lock means an event being handled finishes
    // first, and a later one finds no entries.
    __atomic_store_n(&g_InotifyInfo.bStopInotify, TRUE, __ATOMIC_RELEASE);
    inotify_free_all_entries();
    inotify_unlock();
    if (g_dwWatcherThread != 0) {
        Uint64_t one = 1;
        ssize_t n = write(g_nWakeFd, &one, sizeof(one));
        (void)n;
        // The join happens without the lock: the thread takes it for each event and could
        // otherwise never finish.
        OSWaitThreadToFinish(g_dwWatcherThread);
        g_dwWatcherThread = 0;
    }
    inotify_lock("InotifyDisMount");
    // Closing waits until the thread has ended, because it uses its own copies of these descriptor
    // numbers.
    if (g_InotifyInfo.fd >= 0)
        close((int)g_InotifyInfo.fd); // ends every watch
    if (g_nWakeFd >= 0)
        close(g_nWakeFd);
    g_InotifyInfo.fd = -1;
    g_nWakeFd = -1;
    inotify_unlock();
    return TRUE;
}

Bool_t InotifyAddWatch(Id16_t wFileId, const Char_t *szPath, Mode8_t byFileType)
{
    if (!inotify_enabled() || !is_file_type(byFileType))
        return TRUE;
    // The limit applies to the path as given, before slashes are collapsed, so the shortened copy
    // always fits szLevel.
    if (szPath == nullptr || strlen(szPath) >= INOTIFY_PATH_LEN) {
        ELOGSetLastError_(OSERR_FILE_IO, szPath != nullptr ? szPath : "", (Int_t)ENAMETOOLONG);
        return FALSE;
    }
    Char_t szLevel[INOTIFY_PATH_LEN];
    inotify_shrink_path(szPath, szLevel);

    inotify_lock("InotifyAddWatch");
    WDInfoP_t pFile = inotify_new_entry(wFileId, byFileType, 0, INOTIFY_MASK_MOVE, szLevel);
    Dlelem *pFileElem = pFile != nullptr ? inotify_link_entry(pFile) : nullptr;
    if (pFileElem == nullptr) {
        inotify_unlock();
        return FALSE;
    }
    // A refused registration leaves nothing behind: the caller gives the
    // file up, and a forgotten entry would later answer for another file
    // given the same id.  The file's entry goes, and with it every directory
    // entry this call made (they count only on it).
    auto fail = [pFileElem]() {
        inotify_remove_watch(pFileElem);
        inotify_unlock();
        return FALSE;
    };
    Dlelem *pPrev = pFileElem;
    // For "/db/a/f", level 1 is "/db/a" with mask 0xA00, level 2 is "/db" and level 3 is "/", both
    // with 0x800. The next step finds no parent and ends the loop.
    for (int nLevel = 1;; nLevel++) {
        Char_t szDir[INOTIFY_PATH_LEN];
        if (!inotify_get_dirpath(szLevel, szDir) || szDir[0] == '\0')
            break;
        Mode32_t dwMask = nLevel == 1 ? INOTIFY_MASK_OWN_DIR : INOTIFY_MASK_MOVE;
        WDInfoP_t pPrevInfo = (WDInfoP_t)DLE_VAL(pPrev);
        Dlelem *pFound = inotify_find_directory(szDir);
        if (pFound != nullptr) {
            WDInfoP_t pDir = (WDInfoP_t)DLE_VAL(pFound);
            // A directory first watched as an ancestor has only the move mask. Once it directly
            // holds a registered file it needs deletions too, so adding the watch again replaces
            // 0x800 with 0xA00.
            if (nLevel == 1 && !(pDir->dwMask & IN_DELETE)) {
                int wd = inotify_add_watch((int)g_InotifyInfo.fd, szDir, INOTIFY_MASK_OWN_DIR);
                if (wd < 0) {
                    ELOGSetLastError_(OSERR_FILE_IO, szDir, (Int_t)errno);
                    return fail();
                }
                pDir->wd = wd;
                pDir->dwMask = INOTIFY_MASK_OWN_DIR;
            }
            pPrevInfo->pParent = pFound;
            // An existing directory is already linked to its own ancestors, so only its count
            // rises and the climb stops here. Counting further up would leave those directories
            // behind on removal.
            pDir->dwFileCount++;
            break;
        }
        // The count starts at 1 for the entry just below, whose pParent is set once this one is
        // linked.
        WDInfoP_t pDir = inotify_new_entry(wFileId, INOTIFY_FILE_DIRECTORY, 1, dwMask, szDir);
        Dlelem *pElem = pDir != nullptr ? inotify_link_entry(pDir) : nullptr;
        if (pElem == nullptr)
            return fail();
        pPrevInfo->pParent = pElem;
        pPrev = pElem;
        strcpy(szLevel, szDir);
    }
    inotify_unlock();
    return TRUE;
}

Bool_t InotifyRemoveWatch(Id16_t wFileId, Mode8_t byFileType, Bool_t bSpecifiedFileId)
{
    if (!inotify_enabled())
        return TRUE;
    inotify_lock("InotifyRemoveWatch");
    for (;;) {
        Dlelem *pTarget = nullptr;
        for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
            WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
            // Without a specified id every entry of the type matches, and the outer loop repeats
            // until none is left.
            if (p != nullptr && p->byFileType == byFileType && (!bSpecifiedFileId || p->wFileId == wFileId)) {
                pTarget = e;
                break;
            }
        }
        if (pTarget == nullptr)
            break;
        // Removing may take parents off the list too: look again from the head.
        inotify_remove_watch(pTarget);
        if (bSpecifiedFileId)
            break;
    }
    inotify_unlock();
    return TRUE;
}

Bool_t InotifyFileIsMissing(Id16_t wFileId, Mode8_t byFileType, Bool_t bSpecifiedFileId)
{
    if (!inotify_enabled())
        return FALSE;
    inotify_lock("InotifyFileIsMissing");
    WDInfoP_t pFound = nullptr;
    for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
        WDInfoP_t p = (WDInfoP_t)DLE_VAL(e);
        // The mark stays on the entry, so repeated calls report the same file until it is
        // unregistered or the list is emptied.
        if (p != nullptr && p->byFileType == byFileType && (!bSpecifiedFileId || p->wFileId == wFileId) &&
            p->byIsMissing) {
            pFound = p;
            break;
        }
    }
    // The error is recorded before unlocking because the path belongs to the entry, which another
    // thread could free afterwards.
    if (pFound != nullptr) {
        if (byFileType == INOTIFY_FILE_LOG)
            ELOGSetLastError_(OSERR_INOTIFY_LOG_MISSING, pFound->szPath, (Int_t)pFound->wFileId);
        else if (byFileType == INOTIFY_FILE_DATA)
            ELOGSetLastError_(OSERR_INOTIFY_DATA_MISSING, pFound->szPath, (Int_t)pFound->wFileId);
        else if (byFileType == INOTIFY_FILE_CONTROL)
            ELOGSetLastError_(OSERR_INOTIFY_CONTROL_MISSING, pFound->szPath);
    }
    inotify_unlock();
    return pFound != nullptr ? TRUE : FALSE;
}

void *inotify_run(void *)
{
    // The alignment lets event headers be read in place from the byte buffer.
    alignas(struct inotify_event) char aBuf[INOTIFY_READ_SIZE];
    int fd = (int)g_InotifyInfo.fd;
    int nWake = g_nWakeFd;
    while (inotify_enabled() && !inotify_stopping()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        FD_SET(nWake, &set);
        // 3000 ms gives 3 seconds; the timeout makes the loop check the enable setting even when
        // nothing wakes it.
        struct timeval tv = {(time_t)(INOTIFY_WAIT_MS / 1000), 0};
        int n = select((fd > nWake ? fd : nWake) + 1, &set, nullptr, nullptr, &tv);
        // A wake-up without an event goes back to the loop condition, which sees the stop flag. It
        // also avoids a read that would block.
        if (n <= 0 || !FD_ISSET(fd, &set))
            continue;
        ssize_t got = read(fd, aBuf, sizeof(aBuf));
        if (got <= 0)
            continue;
        for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= got;) {
            const struct inotify_event *pEvent = (const struct inotify_event *)(aBuf + off);
            if (off + (ssize_t)sizeof(struct inotify_event) + (ssize_t)pEvent->len > got)
                break;
            if (inotify_stopping())
                return nullptr;
            inotify_handle_event(pEvent);
            // Records vary in length: a 16-byte header followed by a 16-byte name field puts the
            // next one at offset 32.
            off += sizeof(struct inotify_event) + pEvent->len;
        }
    }
    return nullptr;
}
