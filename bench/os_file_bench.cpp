// Sequential page reads: OSReadFile (direct I/O, every page's check word
// verified) against plain pread of the same file opened O_DIRECT, in runs
// of 64 KiB, 1 MiB and 16 MiB.  Each run size is a side-by-side pair in
// balanced rounds (bench_abba.h); ratio = pread's time / OSReadFile's time,
// goal 0.9 or more on a disk (on tmpfs the figure is printed the same way).
//
//   bench_os_file_bench [folder] [MiB] [rounds]
// The data file is made in the folder (default: the current one) and
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_abba.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/os/os_xor.h"

namespace {

constexpr Size32_t PS = 8192;
Count32_t g_dwPages = 65536; // 512 MiB

void die(const char *sz)
{
    fprintf(stderr, "os_file_bench: %s\n", sz);
    exit(1);
}

double read_paged(const std::string &path, Count32_t run, Caddr_t buf)
{
    Handle_t h = OSOpenFile(path.c_str(), PS, TRUE);
    if (h == NULL)
        die("OSOpenFile failed");
    auto t0 = std::chrono::steady_clock::now();
    for (Count32_t p = 0; p < g_dwPages; p += run)
        if (!OSReadFile(h, buf, p, run))
            die("OSReadFile failed");
    double s = BenchSecondsSince(t0);
    OSCloseFile(h);
    return s;
}

double read_raw(const std::string &path, Count32_t run, Caddr_t buf)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_NOATIME);
    if (fd < 0)
        die("cannot open the file O_DIRECT");
    auto t0 = std::chrono::steady_clock::now();
    for (Count32_t p = 0; p < g_dwPages; p += run)
        if (pread(fd, buf, (size_t)run * PS, (off_t)p * PS) != (ssize_t)((size_t)run * PS))
            die("pread failed");
    double s = BenchSecondsSince(t0);
    close(fd);
    return s;
}

// The check word alone over hot data, one loop against another (GB/s).
void xor_speed(void)
{
    const Size_t n = 1 << 20;
    Caddr_t b = OSVirtualAlloc(n);
    for (Size_t i = 0; i < n; i++)
        b[i] = (char)(i * 7 + 1);
    typedef Uint64_t (*Fn)(const void *, Size_t);
    const struct {
        const char *name;
        Fn fn;
    } loops[] = {{"plain", os_compute_xor_plain},
                 {"8 lanes", os_compute_xor_lanes},
                 {os_xor_have_avx2() ? "AVX2" : "AVX2 (absent: 8 lanes)", os_compute_xor_avx2}};
    for (auto &l : loops) {
        volatile Uint64_t sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000; i++)
            sink = sink ^ l.fn(b, n);
        double s = BenchSecondsSince(t0);
        printf("check word, %-24s %6.1f GB/s on 1 MiB of hot data\n", l.name, 2000.0 * n / s / 1e9);
    }
    OSVirtualFree(b);
}

} // namespace

int main(int argc, char **argv)
{
    std::string path = std::string(argc > 1 ? argv[1] : ".") + "/os_file_bench.dbf";
    if (argc > 2)
        g_dwPages = (Count32_t)(atol(argv[2]) * 1048576 / PS / 2048 * 2048);
    int nRounds = argc > 3 ? atoi(argv[3]) : 7;
    if (g_dwPages == 0)
        die("usage: bench_os_file_bench [folder] [MiB >= 16] [rounds]");
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!OSInitialize())
        die("OSInitialize failed");
    xor_speed();
    const Count32_t kMaxRun = 2048; // 16 MiB
    Caddr_t buf = OSVirtualAlloc((Size_t)kMaxRun * PS);

    // A data file of random pages, each written with its check word.
    Handle_t h = OSCreateFile(path.c_str(), PS, 0, TRUE);
    if (h == NULL || !file_set_size(h, g_dwPages, FALSE))
        die("cannot create the data file");
    std::mt19937_64 rng(42);
    for (Count32_t p = 0; p < g_dwPages; p += kMaxRun) {
        for (Size_t i = 0; i < (Size_t)kMaxRun * PS; i += 8) {
            Uint64_t w = rng();
            memcpy(buf + i, &w, 8);
        }
        if (!OSWriteFile(h, buf, p, kMaxRun, FALSE))
            die("write failed");
    }
    OSFileSync(h);
    OSCloseFile(h);
    printf("sequential reads of %u MiB, ratio = pread time / OSReadFile time, %d rounds (first dropped)\n",
           (unsigned)(g_dwPages / 128), nRounds);
    for (Count32_t run : {Count32_t(8), Count32_t(128), Count32_t(2048)}) {
        BenchPair r = BenchAbba(
            nRounds, [&] { return read_raw(path, run, buf); }, [&] { return read_paged(path, run, buf); });
        char what[64];
        snprintf(what, sizeof(what), "runs of %u KiB", (unsigned)(run * PS / 1024));
        BenchPrint(what, r, 0.9, "pread", "OSReadFile");
        printf("%40s MB/s: pread %.0f, OSReadFile %.0f\n", "",
               (double)g_dwPages * PS / 1e6 / BenchMedian(r.aSecondsA),
               (double)g_dwPages * PS / 1e6 / BenchMedian(r.aSecondsB));
    }
    OSVirtualFree(buf);
    unlink(path.c_str());
    OSDestroy();
    return 0;
}
