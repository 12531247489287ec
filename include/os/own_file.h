// Reading a file that kuvat keeps for itself (agent.conf, lastlsn.dat,
// admin/system.conf, admin/errormessage.txt).
//
// Whatever an operator or an attacker put at such a path, the read neither
// hangs nor runs without end:
//   - the path is opened without blocking (a named pipe without a writer
//     would block a plain open for ever);
//   - the open descriptor must be a regular file (a pipe, a device, a socket
//     or a folder is refused; checked on the descriptor, so a swap of the
//     path after the check changes nothing);
//   - at most nMaxBytes are read: a longer file (or one that grows past the
//     bound while it is read) is refused, not read in part.
//
// Header-only, so that every layer can use it without a link dependency.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Reasons beyond errno values.
#define KV_OWN_FILE_NOT_REGULAR 0x10001 // a pipe, device, socket or folder
#define KV_OWN_FILE_TOO_LARGE 0x10002   // more than the bound

// A short English text for a reason code (errno or one of the above).
inline const char *KvOwnFileReason(int nReason)
{
    if (nReason == KV_OWN_FILE_NOT_REGULAR)
        return "not a regular file";
    if (nReason == KV_OWN_FILE_TOO_LARGE)
        return "file too large";
    return strerror(nReason);
}

// The errno value that best stands for a reason code.
inline int KvOwnFileErrno(int nReason)
{
    if (nReason == KV_OWN_FILE_NOT_REGULAR)
        return EINVAL;
    if (nReason == KV_OWN_FILE_TOO_LARGE)
        return EFBIG;
    return nReason;
}

// Opens szPath for reading as described above; 0 with the descriptor
// (blocking again, close-on-exec) in *pFd, otherwise the reason.
inline int KvOpenOwnFile(const char *szPath, int *pFd, size_t nMaxBytes)
{
    *pFd = -1;
    if (szPath == nullptr)
        return EINVAL;
    int fd;
    do {
        fd = open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int nErr = errno;
        close(fd);
        return nErr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : KV_OWN_FILE_NOT_REGULAR;
    }
    if ((unsigned long long)st.st_size > (unsigned long long)nMaxBytes) {
        close(fd);
        return KV_OWN_FILE_TOO_LARGE;
    }
    int nFlags = fcntl(fd, F_GETFL);
    if (nFlags != -1)
        fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK);
    *pFd = fd;
    return 0;
}

// Reads the whole file into *pOut (at most nMaxBytes bytes); 0 or the
// reason.  *pOut is left empty on failure.
inline int KvReadOwnFile(const char *szPath, size_t nMaxBytes, std::string *pOut)
{
    pOut->clear();
    int fd;
    int nReason = KvOpenOwnFile(szPath, &fd, nMaxBytes);
    if (nReason != 0)
        return nReason;
    std::string strData;
    char aChunk[65536];
    for (;;) {
        ssize_t n = read(fd, aChunk, sizeof aChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            nReason = errno;
            break;
        }
        if (n == 0)
            break;
        if (strData.size() + (size_t)n > nMaxBytes) {
            nReason = KV_OWN_FILE_TOO_LARGE;
            break;
        }
        strData.append(aChunk, (size_t)n);
    }
    close(fd);
    if (nReason == 0)
        pOut->swap(strData);
    return nReason;
}
