// Database lock file (see ctrl_lockfile.h for the format and the rules).
#include "src/control/ctrl_lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/ag_home.h"
#include "agent/ag_string.h"

namespace {

// Creations tried at most: the first and one after each of at most 101
// stale or vanished files.
constexpr int TCOP_MAX_CLEARED = 101;
constexpr size_t TCOP_READ_MAX = 511;

// The path of the lock this thread holds; empty when it holds none.
thread_local char gt_szLockFilePath[TCOP_LOCKPATH_MAXLEN + 2];

// The leading decimal number of a lock file's text (the owner's process id);
// 0 when the text does not begin with a digit or the number does not fit.
long tcop_leading_pid(const char *szText)
{
    long lPid = 0;
    const char *p = szText;
    if (*p < '0' || *p > '9')
        return 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        lPid = lPid * 10 + (*p - '0');
        if (lPid > 0x7FFFFFFFL)
            return 0;
    }
    return lPid;
}

// Reads up to 511 bytes of an open lock file; -1 on failure.
ssize_t tcop_read_text(int fd, char *szBuf)
{
    ssize_t nDone = 0;
    while ((size_t)nDone < TCOP_READ_MAX) {
        ssize_t n = read(fd, szBuf + nDone, TCOP_READ_MAX - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        nDone += n;
    }
    szBuf[nDone] = '\0';
    return nDone;
}

// Removes the stale file that fdStale has open.  The removal holds an
// exclusive flock on the admin folder, and removes the path only while it
// still names the very file that was judged stale: the open descriptor keeps
// that inode from being reused, so an equal device and inode proves no other
// run has replaced it.  TRUE when the path no longer names the stale file.
Bool_t tcop_remove_stale(const char *szPath, int fdStale)
{
    std::string strDir(szPath);
    size_t nSlash = strDir.find_last_of('/');
    strDir = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strDir.substr(0, nSlash));

    int fdDir = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return FALSE;
    Bool_t bOk = FALSE;
    int rc;
    do {
        rc = flock(fdDir, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        struct stat stOpen, stPath;
        if (fstat(fdStale, &stOpen) == 0) {
            if (lstat(szPath, &stPath) != 0) {
                bOk = errno == ENOENT; // another run removed it already
            } else if (stPath.st_dev != stOpen.st_dev || stPath.st_ino != stOpen.st_ino) {
                bOk = TRUE; // replaced by a new lock meanwhile: leave that one alone
            } else {
                bOk = unlink(szPath) == 0 || errno == ENOENT;
            }
        }
        int nSaved = errno;
        flock(fdDir, LOCK_UN);
        errno = nSaved;
    }
    int nSaved = errno;
    close(fdDir);
    errno = nSaved;
    return bOk;
}

// Writes this process's id into the new lock file and closes it; on any
// failure the file is removed and errno tells why (ENOSPC for a short write
// without a system error).
Bool_t tcop_write_pid(const char *szPath, int fd, pid_t pid)
{
    char szPid[32];
    int nLen = snprintf(szPid, sizeof(szPid), "%d", (int)pid);
    errno = 0;
    ssize_t n;
    do {
        n = write(fd, szPid, (size_t)nLen);
    } while (n < 0 && errno == EINTR);
    if (n != nLen) {
        int nErr = errno;
        close(fd);
        unlink(szPath);
        errno = nErr != 0 ? nErr : ENOSPC;
        return FALSE;
    }
    if (close(fd) != 0) {
        int nErr = errno;
        unlink(szPath);
        errno = nErr;
        return FALSE;
    }
    return TRUE;
}

} // namespace

Bool_t TCOPFormatLockPath(const char *szHome, const char *szDatabaseName, char *szOut, Uint32_t dwOutSize)
{
    if (szHome == nullptr || szDatabaseName == nullptr || szOut == nullptr || dwOutSize == 0)
        return FALSE;
    int n = snprintf(szOut, dwOutSize, OSEndSlash(szHome) ? "%sadmin/%s.db" : "%s/admin/%s.db", szHome,
                     szDatabaseName);
    if (n < 0 || n > TCOP_LOCKPATH_MAXLEN || (Uint32_t)n >= dwOutSize) {
        szOut[0] = '\0';
        errno = ENAMETOOLONG;
        return FALSE;
    }
    return TRUE;
}

Bool_t tcop_create_lockfile(const char *szPath)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        errno = EINVAL;
        return FALSE;
    }
    const pid_t pidSelf = getpid();
    int nCleared = 0;
    for (;;) {
        int fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return tcop_write_pid(szPath, fd, pidSelf);
        if (errno != EEXIST && errno != EACCES)
            return FALSE;
        if (nCleared >= TCOP_MAX_CLEARED)
            return FALSE;

        int fdOld = open(szPath, O_RDONLY | O_CLOEXEC);
        if (fdOld < 0) {
            if (errno == ENOENT) { // vanished meanwhile: try again
                nCleared++;
                continue;
            }
            return FALSE;
        }
        char szText[TCOP_READ_MAX + 1];
        if (tcop_read_text(fdOld, szText) < 0) {
            int nSaved = errno;
            close(fdOld);
            errno = nSaved;
            return FALSE;
        }
        long lOwner = tcop_leading_pid(szText);
        // Not a lock of this kind (or one whose owner has not written its id
        // yet), this very process, or a live owner: the lock is held.  EPERM
        // from the probe is a live process of another user, never stale.
        int nHeldErr = EEXIST;
        bool bHeld = lOwner < 1 || lOwner == (long)pidSelf;
        if (!bHeld && kill((pid_t)lOwner, 0) != 0) {
            if (errno != ESRCH) {
                bHeld = true;
                if (errno != EPERM)
                    nHeldErr = errno; // the probe itself failed
            }
        } else {
            bHeld = true;
        }
        if (bHeld) {
            close(fdOld);
            errno = nHeldErr;
            return FALSE;
        }
        Bool_t bRemoved = tcop_remove_stale(szPath, fdOld);
        int nSaved = errno;
        close(fdOld);
        if (!bRemoved) {
            errno = nSaved;
            return FALSE;
        }
        nCleared++;
    }
}

void tcop_unlink_lockfile(const char *szPath)
{
    if (szPath != nullptr && szPath[0] != '\0')
        unlink(szPath);
}

Bool_t TCOPLockDB(const char *szDatabaseName)
{
    gt_szLockFilePath[0] = '\0';
    if (szDatabaseName == nullptr)
        return FALSE;
    const char *szHome = GetFenloHome();
    char szPath[TCOP_LOCKPATH_MAXLEN + 2];
    if (!TCOPFormatLockPath(szHome, szDatabaseName, szPath, sizeof(szPath)))
        return FALSE;
    if (!tcop_create_lockfile(szPath))
        return FALSE;
    memcpy(gt_szLockFilePath, szPath, sizeof(szPath));
    return TRUE;
}

void TCOPUnlockDB(void)
{
    if (gt_szLockFilePath[0] == '\0')
        return;
    // Remove the file only while it still names this process: once released
    // (or taken over after this process was judged gone), the path may name
    // another run's lock.
    int fd = open(gt_szLockFilePath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char szText[TCOP_READ_MAX + 1];
        ssize_t n = tcop_read_text(fd, szText);
        close(fd);
        if (n >= 0 && tcop_leading_pid(szText) == (long)getpid())
            unlink(gt_szLockFilePath);
    }
    gt_szLockFilePath[0] = '\0';
}

void ReleaseDBLock(void)
{
    TCOPUnlockDB();
}

Bool_t GetDBRunState(const char *szDatabaseName, Bool_t bRelease)
{
    if (szDatabaseName == nullptr)
        return FALSE;
    Bool_t bRunning = !TCOPLockDB(szDatabaseName);
    if (bRunning || !bRelease)
        return bRunning;
    TCOPUnlockDB();
    return FALSE;
}

const char *TCOPGetLockPath(void)
{
    return gt_szLockFilePath;
}
