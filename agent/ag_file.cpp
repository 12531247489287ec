// File wrappers.
#include "agent/ag_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/ag_dir.h"
#include "agent/ag_string.h"

// Wraps the system's file calls behind 64-bit descriptors and reports failures through return
// values and errno. Creating a file first makes its missing parent folders, and temporary files go
// through the same path with a random name. Growing a file with zero fill combines the size, seek
// and write wrappers before the final length is set. No state is kept between calls apart from
// what the system holds for the descriptor.
#define MYOS_ZERO_CHUNK 1048576

Bool_t os_create_parent_dirs(const char *szPath, Bool_t bCreateSelf)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    const char *slash = strrchr(szPath, '/');
    if (slash != nullptr) {
        // Step back over the run of slashes to the parent's last character.
        ptrdiff_t i = slash - szPath;
        // For "/a//b" the last slash is at index 3 and the loop stops at 2, so parentEnd is 1 and
        // the parent is "/a".
        while (i > 0 && szPath[i - 1] == '/') {
            i--;
        }
        ptrdiff_t parentEnd = i - 1;
        if (parentEnd >= 1) {
            char parent[MYOS_PATH_BUF];
            if ((size_t)parentEnd + 1 >= sizeof(parent)) {
                errno = ENAMETOOLONG;
                return FALSE;
            }
            memcpy(parent, szPath, (size_t)parentEnd + 1);
            parent[parentEnd + 1] = '\0';
            // The recursion works from the deepest folder upwards and creates on the way back, so
            // each folder is made after the one that holds it. It ends at the first ancestor that
            // exists.
            if (!MyOSCheckFileExsit(parent) && !os_create_parent_dirs(parent, TRUE)) {
                return FALSE;
            }
        }
    }
    if (bCreateSelf) {
        if (strlen(szPath) >= MYOS_PATH_BUF) {
            errno = ENAMETOOLONG;
            return FALSE;
        }
        // Another process may create the folder after the check in the caller, so EEXIST counts as
        // success.
        if (!MyOSCreateDirectory(szPath) && errno != EEXIST) {
            return FALSE;
        }
    }
    return TRUE;
}

Int64_t MyOSCreateFile(const char *szPath, Uint32_t dwAccess, Uint32_t dwCreateFlags, Uint32_t dwPerm)
{
    (void)dwPerm;
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!os_create_parent_dirs(szPath, FALSE)) {
        return -1;
    }
    int fd = open(szPath, (int)(dwAccess | dwCreateFlags | O_LARGEFILE), 0600);
    return fd < 0 ? -1 : (Int64_t)fd;
}

Int64_t MyOSCreateTempFile(const char *szFolder, const char *szPrefix, char *szName, Uint32_t dwNameSize)
{
    if (szFolder == nullptr || szPrefix == nullptr || szName == nullptr || dwNameSize == 0) {
        errno = EINVAL;
        return -1;
    }
    const char *pattern = OSEndSlash(szFolder) ? "%s%s%.8x.tmp" : "%s/%s%.8x.tmp";
    char buf[MYOS_NAME_BUF];
    for (int attempt = 0; attempt < MYOS_TEMPFILE_TRIES; attempt++) {
        int n = snprintf(buf, sizeof(buf), pattern, szFolder, szPrefix, (unsigned)rand());
        // n leaves out the terminator, so it must stay below both sizes: with dwNameSize 16, a
        // name of 15 characters still fits.
        if (n < 0 || (size_t)n >= sizeof(buf) || (Uint32_t)n >= dwNameSize) {
            // A name that would be cut could name another file: refuse it.
            errno = ENAMETOOLONG;
            return -1;
        }
        if (MyOSCheckFileExsit(buf)) {
            continue;
        }
        // O_EXCL makes the open fail if the name was taken since the check above, so an existing
        // file is never opened; the loop then tries another name. Other failures use up an attempt
        // too.
        Int64_t fd = MyOSCreateFile(buf, O_RDWR, O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            continue;
        }
        memcpy(szName, buf, (size_t)n + 1);
        return fd;
    }
    return -1;
}

Bool_t MyOSCloseFile(Int64_t hFile)
{
    if (hFile == -1) {
        errno = EBADF;
        return FALSE;
    }
    return close((int)hFile) == 0 ? TRUE : FALSE;
}

Bool_t MyOSDeleteFile(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    return remove(szPath) == 0 ? TRUE : FALSE;
}

Int64_t MyOSReadFile(Int64_t hFile, void *pBuf, Uint32_t dwLen)
{
    if (hFile == -1 || pBuf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return (Int64_t)read((int)hFile, pBuf, dwLen);
}

Int64_t MyOSWriteFile(Int64_t hFile, const void *pBuf, Uint32_t dwLen)
{
    if (hFile == -1 || pBuf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // write sets errno only on failure, so an old value is cleared to recognise a short write
    // below. If 100 of 4096 bytes are written, 100 is returned with errno ENOSPC, and callers must
    // compare the count with dwLen.
    errno = 0;
    ssize_t n = write((int)hFile, pBuf, dwLen);
    if (n >= 0 && (size_t)n < dwLen && errno == 0) {
        errno = ENOSPC;
    }
    return (Int64_t)n;
}

Int64_t MyOSGetFileSize(Int64_t hFile)
{
    if (hFile == -1) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    if (fstat((int)hFile, &st) != 0) {
        return -1;
    }
    return (Int64_t)st.st_size;
}

static Bool_t os_write_zeros(Int64_t hFile, Int64_t lwFrom, Int64_t lwTo)
{
    std::unique_ptr<char[]> zeros(new (std::nothrow) char[MYOS_ZERO_CHUNK]());
    if (!zeros) {
        errno = ENOMEM;
        return FALSE;
    }
    if (MyOSSetFilePointer(hFile, lwFrom, SEEK_SET) < 0) {
        return FALSE;
    }
    Int64_t remain = lwTo - lwFrom;
    // A range of 2621440 bytes is written as two chunks of 1048576 and one of 524288. A short
    // write ends the loop as a failure, and the zeros already written stay in the file.
    while (remain > 0) {
        Uint32_t chunk = remain > MYOS_ZERO_CHUNK ? MYOS_ZERO_CHUNK : (Uint32_t)remain;
        if (MyOSWriteFile(hFile, zeros.get(), chunk) != (Int64_t)chunk) {
            return FALSE;
        }
        remain -= chunk;
    }
    return TRUE;
}

Bool_t MyOSSetFileSize(Int64_t hFile, Int64_t lwLength, Uint32_t bZeroFill)
{
    if (hFile == -1) {
        errno = EBADF;
        return FALSE;
    }
    Int64_t size = MyOSGetFileSize(hFile);
    if (size < 0) {
        return FALSE;
    }
    if (size == lwLength) {
        return TRUE;
    }
    // Growing from 100 to 4096 bytes writes zeros to offsets 100 to 4095, which makes the system
    // accept the data now instead of leaving a hole. The file position moves to the new end.
    // Without bZeroFill, ftruncate64 alone extends the file.
    if (lwLength > size && bZeroFill && !os_write_zeros(hFile, size, lwLength)) {
        return FALSE;
    }
    return ftruncate64((int)hFile, lwLength) == 0 ? TRUE : FALSE;
}

Int64_t MyOSSetFilePointer(Int64_t hFile, Int64_t lwOffset, Int32_t dwOrigin)
{
    if (hFile == -1) {
        return 0;
    }
    return (Int64_t)lseek64((int)hFile, lwOffset, dwOrigin);
}

Int64_t MyOSGetFilePointer(Int64_t hFile)
{
    if (hFile == -1) {
        return 0;
    }
    // Seeking by 0 from the current position reports the offset without moving it.
    return (Int64_t)lseek64((int)hFile, 0, SEEK_CUR);
}
