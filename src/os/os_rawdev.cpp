// Bound raw devices: see os_rawdev.h.
#include "src/os/os_rawdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

// The raw driver's control interface (kernel ABI; the header left the
// kernel with the driver).
struct os_raw_config_request {
    // The minor number goes in; the driver fills in the two block fields with the bound device.
    int raw_minor;
    Uint64_t block_major;
    Uint64_t block_minor;
};
#define OS_RAW_GETBIND _IO(0xac, 1)

namespace {
std::mutex g_simLock;
// The table is built on first use, so it is ready whenever a caller needs it. Callers must hold
// g_simLock.
std::set<std::string> &sim_table()
{
    static std::set<std::string> table;
    return table;
}

Bool_t sim_is_bound(const char *szPath)
{
    // Paths are compared as plain strings: a file bound as "a" is not found as "./a".
    std::lock_guard<std::mutex> guard(g_simLock);
    return sim_table().count(szPath) != 0 ? TRUE : FALSE;
}
} // namespace

Bool_t query_rawdev(Uint_t dwMinor)
{
    int fd = open("/dev/rawctl", O_RDWR);
    if (fd < 0)
        fd = open("/dev/raw/rawctl", O_RDWR);
    if (fd < 0)
        return FALSE;
    os_raw_config_request rq{};
    rq.raw_minor = (int)dwMinor;
    Bool_t bBound = FALSE;
    // A raw minor that exists but is not bound answers with both numbers 0, so a successful call
    // alone does not prove a binding.
    if (ioctl(fd, OS_RAW_GETBIND, &rq) == 0 && (rq.block_major != 0 || rq.block_minor != 0))
        bBound = TRUE;
    close(fd);
    return bBound;
}

Bool_t file_is_rawdev(const char *szPath)
{
    if (szPath == NULL)
        return FALSE;
    // The simulated table comes first, because a regular file would fail the character-device test
    // below.
    if (sim_is_bound(szPath))
        return TRUE;
    struct stat st;
    if (stat(szPath, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != OS_RAW_MAJOR)
        return FALSE;
    return query_rawdev(minor(st.st_rdev));
}

// Writes *plwSize only on success, and returns straight after a failing call so that errno still
// tells its cause.
Bool_t os_rawdev_size(const char *szPath, int fd, Uint64_t *plwSize)
{
    // A simulated device is a regular file, which does not answer the block-device size query, so
    // its size is taken from the open descriptor.
    if (szPath != NULL && sim_is_bound(szPath)) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return FALSE;
        *plwSize = (Uint64_t)st.st_size;
        return TRUE;
    }
    Uint64_t lwSize = 0;
    if (ioctl(fd, BLKGETSIZE64, &lwSize) != 0)
        return FALSE;
    *plwSize = lwSize;
    return TRUE;
}

Bool_t OSRawDevBind(const char *szPath)
{
    if (szPath == NULL)
        return FALSE;
    std::lock_guard<std::mutex> guard(g_simLock);
    // Binding a path twice leaves one entry, so a single unbind removes it.
    sim_table().insert(szPath);
    return TRUE;
}

void OSRawDevUnbind(const char *szPath)
{
    if (szPath == NULL)
        return;
    std::lock_guard<std::mutex> guard(g_simLock);
    sim_table().erase(szPath);
}

void OSRawDevUnbindAll(void)
{
    std::lock_guard<std::mutex> guard(g_simLock);
    sim_table().clear();
}
