// Sequential page reads: OSReadFile (direct I/O, check word verified on
// every page) against plain pread of the same file opened O_DIRECT, in runs
// of 64 KiB, 1 MiB and 16 MiB over a 1 GiB data file.  Prints MB/s; goal:
// paged reads at 0.9x or better of raw pread.  The file is made in the
// folder given as the first argument (default: the current one) and
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"

namespace {

constexpr Size32_t PS = 8192;
constexpr Count32_t kPages = 131072; // 1 GiB

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double read_paged(const std::string &path, Count32_t run, Caddr_t buf)
{
    Handle_t h = OSOpenFile(path.c_str(), PS, TRUE);
    if (h == NULL)
        return -1;
    double t0 = now_s();
    for (Count32_t p = 0; p < kPages; p += run)
        if (!OSReadFile(h, buf, p, run))
            return -1;
    double t = now_s() - t0;
    OSCloseFile(h);
    return (double)kPages * PS / 1e6 / t;
}

double read_raw(const std::string &path, Count32_t run, Caddr_t buf)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_NOATIME);
    if (fd < 0)
        return -1;
    double t0 = now_s();
    for (Count32_t p = 0; p < kPages; p += run)
        if (pread(fd, buf, (size_t)run * PS, (off_t)p * PS) != (ssize_t)((size_t)run * PS))
            return -1;
    double t = now_s() - t0;
    close(fd);
    return (double)kPages * PS / 1e6 / t;
}

} // namespace

int main(int argc, char **argv)
{
    std::string path = std::string(argc > 1 ? argv[1] : ".") + "/os_file_bench.dbf";
    if (!OSInitialize()) {
        fprintf(stderr, "OSInitialize failed\n");
        return 1;
    }
    const Count32_t kMaxRun = 2048; // 16 MiB
    Caddr_t buf = OSVirtualAlloc((Size_t)kMaxRun * PS);

    // A data file of random pages, each written with its check word.
    Handle_t h = OSCreateFile(path.c_str(), PS, 0, TRUE);
    if (h == NULL || !file_set_size(h, kPages, FALSE)) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    std::mt19937_64 rng(42);
    double tw = now_s();
    for (Count32_t p = 0; p < kPages; p += kMaxRun) {
        for (Size_t i = 0; i < (Size_t)kMaxRun * PS; i += 8) {
            Uint64_t w = rng();
            memcpy(buf + i, &w, 8);
        }
        if (!OSWriteFile(h, buf, p, kMaxRun, FALSE)) {
            fprintf(stderr, "write failed\n");
            return 1;
        }
    }
    OSFileSync(h);
    OSCloseFile(h);
    printf("made %s: 1 GiB in %.1f s\n", path.c_str(), now_s() - tw);

    printf("%10s | %12s %12s %8s\n", "run", "pread MB/s", "OSRead MB/s", "ratio");
    for (Count32_t run : {Count32_t(8), Count32_t(128), Count32_t(2048)}) {
        double bestRaw = 0, bestPaged = 0;
        for (int rep = 0; rep < 2; rep++) {
            double r = read_raw(path, run, buf);
            double q = read_paged(path, run, buf);
            if (r > bestRaw)
                bestRaw = r;
            if (q > bestPaged)
                bestPaged = q;
        }
        printf("%7u KiB | %12.0f %12.0f %8.2f\n", (unsigned)(run * PS / 1024), bestRaw, bestPaged,
               bestPaged / bestRaw);
    }
    OSVirtualFree(buf);
    unlink(path.c_str());
    OSDestroy();
    return 0;
}
