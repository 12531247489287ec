// The storage service's send path over page-like data, side by side in
// balanced rounds (bench_abba.h):
//   (a) uncompressed into a file, against plain write() of the same bytes;
//   (b) compressed, with the compressor's threads (1, and 8 or the
//       processors online), against zlib deflate at level 1 called directly
//       on one thread over the same bytes, its output written the same way
//       in 4 MiB pieces.  Goal with 8 threads: 5x or better, the object's
//       compressed part within 2% of the direct deflate's size.
// Both sides send in 4 MiB chunks, as the backup loop does by default, and
// every timed write ends with fsync, so no run pays for another's page-cache
// writeback.  Ratio = baseline time / service time.
//
//   bench_stream_bench [folder] [MiB] [rounds]
// The files go into the folder (default: the working folder) and are
// removed after each run.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_abba.h"
#include "src/control/ss/ss_compress.h"
#include "src/control/ss/ss_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPage = 8192;
constexpr size_t kSource = 64u << 20; // distinct bytes, repeated to the total
constexpr Uint32_t kChunk = 4u << 20;

// Pages as a table would hold them: a header, rows of mixed text and
// numbers, and some free space.
std::vector<Uint8_t> make_pages(size_t nBytes)
{
    std::vector<Uint8_t> v(nBytes);
    std::mt19937_64 rng(42);
    static const char *const aszWords[] = {"alpha",    "beta",       "gamma",   "delta",
                                           "Shanghai", "Beijing",    "order",   "invoice",
                                           "customer", "2024-01-02", "pending", "done"};
    for (size_t p = 0; p < nBytes; p += kPage) {
        Uint8_t *pg = v.data() + p;
        memset(pg, 0, kPage);
        for (int i = 0; i < 48; i++)
            pg[i] = (Uint8_t)rng();
        size_t off = 48, nFree = 512 + rng() % 2048;
        while (off + 64 < kPage - nFree) {
            Uint64_t id = rng() % 1000000;
            memcpy(pg + off, &id, 8);
            off += 8;
            const char *w = aszWords[rng() % 12];
            size_t n = strlen(w);
            memcpy(pg + off, w, n);
            off += n;
            Uint32_t amount = (Uint32_t)(rng() % 100000);
            memcpy(pg + off, &amount, 4);
            off += 4 + rng() % 8;
        }
    }
    return v;
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void die(const char *sz)
{
    fprintf(stderr, "stream_bench: %s\n", sz);
    exit(1);
}

size_t write_all(int fd, const Uint8_t *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w <= 0)
            die("write failed");
        done += (size_t)w;
    }
    return done;
}

double run_plain_write(const std::string &path, const std::vector<Uint8_t> &src, size_t total)
{
    auto t0 = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        die("cannot create the baseline file");
    for (size_t done = 0; done < total; done += kChunk)
        write_all(fd, src.data() + done % kSource, kChunk);
    fsync(fd);
    close(fd);
    double s = seconds_since(t0);
    unlink(path.c_str());
    return s;
}

// Returns the seconds and the object's size.
double run_service(const std::string &path, const std::vector<Uint8_t> &src, size_t total, Bool32_t bCompress,
                   size_t *pnSize)
{
    char ctx[SS_CONTEXT_SIZE];
    auto t0 = Clock::now();
    if (SSInitialize(SS_TYPE_FILE, ctx, nullptr) != SS_OK || SSBeginTxn(ctx) != SS_OK ||
        SSCreateObject(ctx, path.c_str(), 0, bCompress) != SS_OK)
        die("cannot create the service's object");
    for (size_t done = 0; done < total; done += kChunk) {
        Uint32_t taken = 0;
        if (SSSendData(ctx, src.data() + done % kSource, kChunk, &taken, bCompress) != SS_OK ||
            taken != kChunk)
            die("SSSendData failed");
    }
    if (SSCloseObject(ctx) != SS_OK)
        die("SSCloseObject failed");
    SSEndTxn(ctx, SS_TXN_SUCCESS);
    SSTerminate();
    // The service closes its descriptor; the data reaches the disk the same
    // way as the baselines'.
    int fdSync = open(path.c_str(), O_RDONLY);
    if (fdSync >= 0) {
        fsync(fdSync);
        close(fdSync);
    }
    double s = seconds_since(t0);
    FILE *fp = fopen(path.c_str(), "rb");
    fseek(fp, 0, SEEK_END);
    *pnSize = (size_t)ftell(fp);
    fclose(fp);
    unlink(path.c_str());
    return s;
}

// deflate level 1 directly, output written in 4 MiB pieces like the service.
double run_deflate(const std::string &path, const std::vector<Uint8_t> &src, size_t total, bool bWrite,
                   size_t *pnOut)
{
    static std::vector<Uint8_t> out(kChunk);
    auto t0 = Clock::now();
    int fd = -1;
    if (bWrite) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            die("cannot create the deflate file");
    }
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK)
        die("deflateInit failed");
    z.next_out = out.data();
    z.avail_out = kChunk;
    size_t nOut = 0;
    auto flush_piece = [&](size_t n) {
        if (bWrite)
            write_all(fd, out.data(), n);
        nOut += n;
        z.next_out = out.data();
        z.avail_out = kChunk;
    };
    for (size_t done = 0; done < total; done += kChunk) {
        z.next_in = (Bytef *)src.data() + done % kSource;
        z.avail_in = kChunk;
        while (z.avail_in > 0) {
            if (z.avail_out == 0)
                flush_piece(kChunk);
            if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR)
                die("deflate failed");
        }
    }
    int rc;
    do {
        if (z.avail_out == 0)
            flush_piece(kChunk);
        rc = deflate(&z, Z_FINISH);
    } while (rc == Z_OK);
    flush_piece(kChunk - z.avail_out);
    deflateEnd(&z);
    if (bWrite) {
        fsync(fd);
        close(fd);
    }
    double s = seconds_since(t0);
    if (bWrite)
        unlink(path.c_str());
    *pnOut = nOut;
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder = argc > 1 ? argv[1] : ".";
    size_t nMiB = argc > 2 ? (size_t)atol(argv[2]) : 512;
    int nRounds = argc > 3 ? atoi(argv[3]) : 7;
    size_t total = (nMiB << 20) / kChunk * kChunk;
    if (total == 0)
        die("usage: bench_stream_bench [folder] [MiB] [rounds]");
    setvbuf(stdout, NULL, _IOLBF, 0);
    const std::string pathA = folder + "/stream_bench_a.tmp", pathB = folder + "/stream_bench_b.tmp";
    unlink(pathA.c_str());
    unlink(pathB.c_str());

    printf("%zu MiB of page-like data (%zu MiB distinct), %d rounds (first dropped)\n", total >> 20,
           kSource >> 20, nRounds);
    std::vector<Uint8_t> src = make_pages(kSource);

    size_t nSs = 0, nDeflate = 0;
    BenchPair plain = BenchAbba(
        nRounds, [&] { return run_plain_write(pathA, src, total); },
        [&] { return run_service(pathB, src, total, FALSE, &nSs); });
    BenchPrint("(a) uncompressed: write() / service", plain, 0, "write", "service");

    long nCpu = sysconf(_SC_NPROCESSORS_ONLN);
    Count32_t dwMany = nCpu >= 8 ? 8 : (Count32_t)(nCpu < 1 ? 1 : nCpu);
    for (Count32_t dwThreads : {Count32_t(1), dwMany}) {
        SSSetCompressThreads(dwThreads);
        BenchPair z = BenchAbba(
            nRounds, [&] { return run_deflate(pathA, src, total, true, &nDeflate); },
            [&] { return run_service(pathB, src, total, TRUE, &nSs); });
        char what[80];
        snprintf(what, sizeof(what), "(b) compressed, %u thread%s: deflate / service", (unsigned)dwThreads,
                 dwThreads > 1 ? "s" : "");
        BenchPrint(what, z, dwThreads == 8 ? 5.0 : 0, "deflate", "service");
        printf("%40s per thread %.3fx; MiB/s: deflate %.1f, service %.1f; size: deflate %zu, object %zu "
               "(%+.2f%%)\n",
               "", z.dMedian / dwThreads, (double)(total >> 20) / BenchMedian(z.aSecondsA),
               (double)(total >> 20) / BenchMedian(z.aSecondsB), nDeflate, nSs,
               ((double)nSs / (double)nDeflate - 1.0) * 100.0);
        if (dwThreads == dwMany)
            break;
    }
    SSSetCompressThreads(0);
    printf("compression %.2f:1; machine: %ld processors online\n", (double)total / (double)nDeflate, nCpu);
    return 0;
}
