// Asynchronous page writes (merged by the handlers) against synchronous
// positioned writes of the same 8192 pages (64 MiB) of one data file.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/os/os_aio.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/os/os_waitstat.h"

namespace {

// Times three ways of writing the same block of memory to one file: plain pwrite, OSWriteFile, and
// queued writes finished by handlers. Each timed run ends with fdatasync, so its figure includes
// flushing. The queued run reports back through two counters that Completed raises and main reads.
constexpr Count32_t PAGES = 8192;
constexpr Size_t PAGE = 8192;

std::atomic<Count32_t> g_done{0};
std::atomic<Count32_t> g_failed{0};

Bool_t Completed(Handle_t, Bool_t, Bool_t bSuccess)
{
    // A failed request still counts as done, or the waiting loop in main would never end. The
    // failure is counted first, so it is visible once g_done reaches PAGES.
    if (!bSuccess)
        g_failed++;
    g_done++;
    return TRUE;
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char *what, double s)
{
    // The volume is 8192 * 8192 bytes = 64 MiB, so 0.5 s prints as 128.0 MB/s.
    printf("%-34s %8.3f s  %9.1f MB/s\n", what, s, (double)PAGES * PAGE / (1024.0 * 1024.0) / s);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = argc > 1 ? argv[1] : "/tmp";
    std::string path = std::string(dir) + "/kv_aio_bench.dbf";
    if (!OSInitialize())
        return 1;
    // Removes a file left by an earlier run that stopped early.
    unlink(path.c_str());
    Handle_t h = OSCreateFile(path.c_str(), PAGE, PAGES, FALSE);
    if (h == nullptr) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    Caddr_t pages = OSVirtualAlloc((Size_t)PAGES * PAGE);
    // Adding the page number makes neighbouring pages differ: page 0 starts with byte 0, page 1
    // with byte 1. Filling also touches all the memory before the first timing starts.
    for (Size_t i = 0; i < (Size_t)PAGES * PAGE; i++)
        pages[i] = (unsigned char)(i * 31 + i / PAGE);
    printf("aio_bench: %u pages of %zu bytes (%zu MiB) to %s\n", PAGES, PAGE, (size_t)PAGES * PAGE >> 20,
           path.c_str());

    // Synchronous: one positioned write per page, raw and through the page
    // layer (which also stamps the check word, as the asynchronous path does).
    int fd = ((FileHandleP_t)h)->hFile;
    auto t0 = std::chrono::steady_clock::now();
    for (Count32_t i = 0; i < PAGES; i++)
        if (pwrite(fd, pages + (Size_t)i * PAGE, PAGE, (off_t)i * PAGE) != (ssize_t)PAGE)
            return 1;
    fdatasync(fd);
    Report("synchronous pwrite, page by page", Seconds(t0));

    t0 = std::chrono::steady_clock::now();
    for (Count32_t i = 0; i < PAGES; i++)
        if (!OSWriteFile(h, pages + (Size_t)i * PAGE, i, 1, FALSE))
            return 1;
    fdatasync(fd);
    Report("synchronous OSWriteFile, page by page", Seconds(t0));

    // Started outside the timed span, so set-up does not count against the queued writes.
    if (!OSAIOInit())
        return 1;
    t0 = std::chrono::steady_clock::now();
    for (Count32_t i = 0; i < PAGES; i++)
        if (OSWriteFileAsync(h, pages + (Size_t)i * PAGE, i, 1, Completed, nullptr) == nullptr)
            return 1;
    OSWaitAsyncWritesFinished();
    // Waits for the callbacks as well, since the counters are read below and the pages must stay
    // allocated until all requests are finished.
    while (g_done.load() < PAGES)
        OSSleepEx(SLEEP_UNKNOWN, 1, 0);
    fdatasync(fd);
    Report("asynchronous, merged by handlers", Seconds(t0));
    if (g_failed.load() != 0)
        printf("  %u requests failed\n", g_failed.load());
    // Shut down before the memory and the file handle used by the requests are released.
    OSAIODestroy();

    OSVirtualFree(pages);
    OSCloseFile(h);
    unlink(path.c_str());
    OSDestroy();
    return 0;
}
