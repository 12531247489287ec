// Compression framing against the libraries called directly, on the same
// 64 MiB of log-like data: LZO1C levels 3 and 6 and LZMA at the engine's
// levels (1, and 5, the paged byte streams' default).  Prints compress and
// expand MB/s of both and the framing's cost in percent (goal: within 5%).
//
// The framing hands every result back in a new malloc'd buffer, and on a
// virtual machine the first touch of 64 MiB of fresh memory can cost as much
// as the coding itself.  So the comparison runs twice:
//   fresh  the library also writes into a buffer malloc'd for the call, as a
//          caller that keeps the result must (the C library maps and unmaps
//          blocks this large, so every run touches new pages);
//   warm   the C library keeps freed memory (mallopt), as it does for the
//          engine's small frames, and the library writes into a buffer that
//          stays allocated.
// LZMA compression is timed in the first pass only: its output is a sixth
// of the input, so fresh pages do not matter beside the coding.

#include <lzma.h>
#include <lzo/lzo1c.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "src/utils/lzma/lzma_frame.h"
#include "src/utils/lzop/lzo_frame.h"

namespace {

constexpr size_t DATA_SIZE = 64u << 20;

std::vector<unsigned char> LogLikeData()
{
    static const char *ops[] = {"insert", "update", "delete", "commit", "checkpoint", "flush"};
    std::vector<unsigned char> v;
    v.reserve(DATA_SIZE + 256);
    std::mt19937 rng(2024);
    char line[256];
    for (unsigned i = 0; v.size() < DATA_SIZE; i++) {
        int k = snprintf(
            line, sizeof(line),
            "2024-06-%02u %02u:%02u:%02u.%03u [thread %2u] %-10s file=%u page=%u lsn=%llu len=%u\n",
            i % 28 + 1, (i / 3600) % 24, (i / 60) % 60, i % 60, (unsigned)(rng() % 1000),
            (unsigned)(rng() % 16), ops[rng() % 6], (unsigned)(rng() % 8), (unsigned)(rng() % 131072),
            (unsigned long long)i * 512 + rng() % 512, (unsigned)(rng() % 8192));
        v.insert(v.end(), line, line + k);
    }
    v.resize(DATA_SIZE);
    return v;
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double MBps(size_t bytes, double s)
{
    return (double)bytes / (1024.0 * 1024.0) / s;
}

// Best of n runs of f (seconds).
template <typename F>
double Best(int n, F f)
{
    double best = 1e30;
    for (int i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = Seconds(t0);
        if (s < best)
            best = s;
    }
    return best;
}

void Row(const char *what, const char *dir, double framed, double direct)
{
    printf("%-12s %-8s framing %9.1f MB/s   library %9.1f MB/s   cost %+6.2f%%\n", what, dir,
           MBps(DATA_SIZE, framed), MBps(DATA_SIZE, direct), (framed / direct - 1.0) * 100.0);
}

bool g_fresh = true;

// The library's output buffer: malloc'd for the call in the fresh pass, kept
// in the warm pass.
struct OutBuf {
    size_t n;
    unsigned char *kept;
    explicit OutBuf(size_t size) : n(size), kept((unsigned char *)malloc(size)) { memset(kept, 0, n); }
    ~OutBuf() { free(kept); }
    template <typename F>
    void Use(F f)
    {
        if (!g_fresh) {
            f(kept);
            return;
        }
        unsigned char *p = (unsigned char *)malloc(n);
        f(p);
        free(p);
    }
};

void BenchLzo(const std::vector<unsigned char> &data, Count_t level, int runs)
{
    std::vector<unsigned char> work(LZO_WORK_AREA_SIZE);
    OutBuf directOut(DATA_SIZE + DATA_SIZE / 16 + 75);
    std::vector<unsigned char> direct(DATA_SIZE + DATA_SIZE / 16 + 75);
    lzo_uint directLen = 0;
    double tDirectC = Best(runs, [&] {
        directOut.Use([&](unsigned char *out) {
            directLen = direct.size();
            int r = level == 3 ? lzo1c_3_compress(data.data(), data.size(), out, &directLen, work.data())
                               : lzo1c_6_compress(data.data(), data.size(), out, &directLen, work.data());
            if (r != LZO_E_OK)
                abort();
        });
    });
    directLen = direct.size();
    if ((level == 3 ? lzo1c_3_compress(data.data(), data.size(), direct.data(), &directLen, work.data())
                    : lzo1c_6_compress(data.data(), data.size(), direct.data(), &directLen, work.data())) !=
        LZO_E_OK)
        abort();
    Caddr_t frame = nullptr;
    Size_t frameLen = 0;
    double tFrameC = Best(runs, [&] {
        free(frame);
        if (!LZOEncode((Caddr_t)data.data(), data.size(), &frame, &frameLen, level))
            abort();
    });
    OutBuf out(DATA_SIZE);
    double tDirectD = Best(runs, [&] {
        out.Use([&](unsigned char *p) {
            lzo_uint n = DATA_SIZE;
            if (lzo1c_decompress_safe(direct.data(), directLen, p, &n, nullptr) != LZO_E_OK || n != DATA_SIZE)
                abort();
        });
    });
    double tFrameD = Best(runs, [&] {
        Caddr_t back = nullptr;
        Size_t n = 0;
        if (!LZODecode(frame, frameLen, &back, &n) || n != DATA_SIZE)
            abort();
        free(back);
    });
    char name[32];
    snprintf(name, sizeof(name), "LZO1C-%u", (unsigned)level);
    if (g_fresh)
        printf("%-12s ratio %.2f (%zu -> %zu bytes)\n", name, (double)DATA_SIZE / frameLen, DATA_SIZE,
               (size_t)frameLen);
    Row(name, "compress", tFrameC, tDirectC);
    Row(name, "expand", tFrameD, tDirectD);
    free(frame);
}

void BenchLzma(const std::vector<unsigned char> &data, Count32_t level, int runs)
{
    lzma_options_lzma opt;
    memset(&opt, 0, sizeof(opt));
    lzma_lzma_preset(&opt, level);
    opt.ext_size_low = opt.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<unsigned char> direct(DATA_SIZE + DATA_SIZE / 8 + 65536);
    size_t directLen = 0;
    Caddr_t frame = nullptr;
    Size32_t frameLen = 0;
    double tDirectC = 0, tFrameC = 0;
    if (g_fresh)
        tDirectC = Best(runs, [&] {
            lzma_stream s = LZMA_STREAM_INIT;
            if (lzma_raw_encoder(&s, filters) != LZMA_OK)
                abort();
            s.next_in = data.data();
            s.avail_in = data.size();
            s.next_out = direct.data();
            s.avail_out = direct.size();
            if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
                abort();
            directLen = direct.size() - s.avail_out;
            lzma_end(&s);
        });
    tFrameC = Best(g_fresh ? runs : 1, [&] {
        free(frame);
        if (!LZMAEncode((Caddr_t)data.data(), (Size32_t)data.size(), &frame, &frameLen, level))
            abort();
    });
    OutBuf out(DATA_SIZE);
    lzma_options_lzma dopt = opt;
    dopt.ext_size_low = (uint32_t)DATA_SIZE;
    dopt.ext_size_high = 0;
    lzma_filter dfilters[2] = {{LZMA_FILTER_LZMA1EXT, &dopt}, {LZMA_VLI_UNKNOWN, nullptr}};
    double tDirectD = Best(runs, [&] {
        out.Use([&](unsigned char *p) {
            lzma_stream s = LZMA_STREAM_INIT;
            if (lzma_raw_decoder(&s, dfilters) != LZMA_OK)
                abort();
            s.next_in = frame + LZMA_FRAME_HEADER_SIZE;
            s.avail_in = frameLen - LZMA_FRAME_HEADER_SIZE;
            s.next_out = p;
            s.avail_out = DATA_SIZE;
            if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
                abort();
            lzma_end(&s);
        });
    });
    double tFrameD = Best(runs, [&] {
        Caddr_t back = nullptr;
        Size32_t n = 0;
        if (!LZMADecode(frame, frameLen, &back, &n) || n != DATA_SIZE)
            abort();
        free(back);
    });
    char name[32];
    snprintf(name, sizeof(name), "LZMA-%u", (unsigned)level);
    if (g_fresh) {
        printf("%-12s ratio %.2f (%zu -> %u bytes; library alone %zu)\n", name, (double)DATA_SIZE / frameLen,
               DATA_SIZE, (unsigned)frameLen, directLen);
        Row(name, "compress", tFrameC, tDirectC);
    }
    Row(name, "expand", tFrameD, tDirectD);
    free(frame);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (!LZOInit())
        return 1;
    auto data = LogLikeData();
    printf("compress_bench: %zu bytes of log-like data, best of %d runs (LZMA: best of %d)\n", data.size(),
           runs, runs > 1 ? 2 : 1);
    for (int pass = 0; pass < 2; pass++) {
        g_fresh = pass == 0;
        if (!g_fresh) {
            // Keep freed memory in the process, as for the engine's small frames.
            mallopt(M_MMAP_THRESHOLD, 1 << 30);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        }
        printf("--- %s output buffers ---\n", g_fresh ? "fresh" : "warm");
        BenchLzo(data, 3, runs);
        BenchLzo(data, 6, runs);
        BenchLzma(data, 1, runs > 1 ? 2 : 1);
        BenchLzma(data, 5, 1);
    }
    return 0;
}
