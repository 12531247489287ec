// Compression framing against the libraries called directly, on the same
// log-like data: LZO1C levels 3 and 6 and LZMA at the engine's levels (1,
// and 5, the paged byte streams' default).  Each figure is a side-by-side
// pair in balanced rounds (bench_abba.h), ratio = library time / framing
// time (goal: the framing within 5%, ratio 0.95 or more).
//
// The framing is timed as the engine calls it: it hands every result back
// in a buffer it mallocs for the call (and LZO's work area too), with the C
// library's allocator as the engine leaves it.  The library side gets the
// same: its output buffer (and work area) is malloc'd for each call and
// freed after it, never kept from one call to the next.
//
//   bench_compress_bench [rounds]
#include <lzma.h>
#include <lzo/lzo1c.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_abba.h"
#include "src/utils/lzma/lzma_frame.h"
#include "src/utils/lzop/lzo_frame.h"

namespace {

// Generates log text once and times the LZO and LZMA libraries against the framing functions on
// it. BenchLzo and BenchLzma prepare, untimed, the compressed input that expansion needs, and hand
// Pair two closures, library first and framing second, each wrapped in Time so that one call
// yields its seconds. A failure reported by either side aborts the run instead of leaving a
// figure. LZOInit must succeed before any of this starts.
constexpr size_t DATA_SIZE = 32u << 20;

// The generator has a fixed seed, so runs of the same build work on the same bytes. The time
// fields come from the line number: i = 3725 reads 2024-06-02 01:02:05. The lsn rises with every
// line, since the random part stays below the step of 512.
std::vector<unsigned char> LogLikeData()
{
    static const char *ops[] = {"insert", "update", "delete", "commit", "checkpoint", "flush"};
    std::vector<unsigned char> v;
    // The loop stops at the first line that reaches DATA_SIZE, so it overshoots by less than one
    // line. The spare 256 bytes, the size of the line buffer, save a reallocation for that line,
    // and resize cuts off the excess.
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

// Seconds of one call of f.
template <typename F>
double Time(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return BenchSecondsSince(t0);
}

// The order of the two functions matters: side A is the library and side B the framing, and the
// labels rest on that. Speed counts uncompressed bytes in units of 1e6: 33554432 bytes in a median
// of 0.1 s print as 335.5 MB/s.
void Pair(const char *what, int rounds, const std::function<double()> &library,
          const std::function<double()> &framing, size_t bytes)
{
    BenchPair r = BenchAbba(rounds, library, framing);
    BenchPrint(what, r, 0.95, "library", "framing");
    printf("%40s MB/s: library %.1f, framing %.1f\n", "", (double)bytes / 1e6 / BenchMedian(r.aSecondsA),
           (double)bytes / 1e6 / BenchMedian(r.aSecondsB));
}

void BenchLzo(const std::vector<unsigned char> &data, Count_t level, int rounds)
{
    const size_t cap = data.size() + data.size() / 16 + 75;
    // The timed calls pass null for keep, so copying the output is not in the figures. Any level
    // but 3 picks the level 6 function here, while LZOEncode gets the level as given, so callers
    // must pass 3 or 6.
    auto lib_compress = [&](std::vector<unsigned char> *keep) {
        unsigned char *out = (unsigned char *)malloc(cap);
        void *work = malloc(LZO_WORK_AREA_SIZE);
        lzo_uint n = cap;
        int r = level == 3 ? lzo1c_3_compress(data.data(), data.size(), out, &n, work)
                           : lzo1c_6_compress(data.data(), data.size(), out, &n, work);
        if (r != LZO_E_OK)
            abort();
        if (keep != nullptr)
            keep->assign(out, out + n);
        free(work);
        free(out);
    };
    std::vector<unsigned char> direct;
    // Each side later expands its own output: the library the bare stream in direct, the framing
    // the frame it encoded itself.
    lib_compress(&direct);
    Caddr_t frame = nullptr;
    Size_t frameLen = 0;
    if (!LZOEncode((Caddr_t)data.data(), data.size(), &frame, &frameLen, level))
        abort();
    char name[48];
    snprintf(name, sizeof(name), "LZO1C-%u compress", (unsigned)level);
    Pair(
        name, rounds, [&] { return Time([&] { lib_compress(nullptr); }); },
        [&] {
            return Time([&] {
                Caddr_t f = nullptr;
                Size_t n = 0;
                if (!LZOEncode((Caddr_t)data.data(), data.size(), &f, &n, level))
                    abort();
                free(f);
            });
        },
        data.size());
    snprintf(name, sizeof(name), "LZO1C-%u expand", (unsigned)level);
    Pair(
        name, rounds,
        [&] {
            return Time([&] {
                unsigned char *out = (unsigned char *)malloc(data.size());
                lzo_uint n = data.size();
                if (lzo1c_decompress_safe(direct.data(), direct.size(), out, &n, nullptr) != LZO_E_OK ||
                    n != data.size())
                    abort();
                free(out);
            });
        },
        [&] {
            return Time([&] {
                Caddr_t back = nullptr;
                Size_t n = 0;
                if (!LZODecode(frame, frameLen, &back, &n) || n != data.size())
                    abort();
                free(back);
            });
        },
        data.size());
    printf("%40s ratio %.2f (%zu -> %zu bytes)\n", "", (double)data.size() / frameLen, data.size(),
           (size_t)frameLen);
    free(frame);
}

void BenchLzma(const std::vector<unsigned char> &data, Count32_t level, bool bCompress, bool bExpand,
               int rounds)
{
    lzma_options_lzma opt;
    // Zeroed first because the preset does not fill every field; ext_flags thus stays 0 and asks
    // for no end marker. Both size halves at UINT32_MAX mean that the length is unknown.
    memset(&opt, 0, sizeof(opt));
    lzma_lzma_preset(&opt, level);
    opt.ext_size_low = opt.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // lzma_code is called once with LZMA_FINISH and must reach the end of the stream in that call,
    // so the buffer has to hold the whole output: 9502720 bytes for 8 MiB of input.
    const size_t cap = data.size() + data.size() / 8 + 65536;
    char name[48];
    if (bCompress) {
        snprintf(name, sizeof(name), "LZMA-%u compress", (unsigned)level);
        Pair(
            name, rounds,
            [&] {
                return Time([&] {
                    unsigned char *out = (unsigned char *)malloc(cap);
                    lzma_stream s = LZMA_STREAM_INIT;
                    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
                        abort();
                    s.next_in = data.data();
                    s.avail_in = data.size();
                    s.next_out = out;
                    s.avail_out = cap;
                    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
                        abort();
                    lzma_end(&s);
                    free(out);
                });
            },
            [&] {
                return Time([&] {
                    Caddr_t f = nullptr;
                    Size32_t n = 0;
                    if (!LZMAEncode((Caddr_t)data.data(), (Size32_t)data.size(), &f, &n, level))
                        abort();
                    free(f);
                });
            },
            data.size());
    }
    if (!bExpand)
        return;
    Caddr_t frame = nullptr;
    Size32_t frameLen = 0;
    if (!LZMAEncode((Caddr_t)data.data(), (Size32_t)data.size(), &frame, &frameLen, level))
        abort();
    // A raw stream carries neither its options nor its length, so the decoder gets the encoder's
    // options with the true size filled in. The high half can be 0 only while the data stays under
    // 4 GiB.
    lzma_options_lzma dopt = opt;
    dopt.ext_size_low = (uint32_t)data.size();
    dopt.ext_size_high = 0;
    lzma_filter dfilters[2] = {{LZMA_FILTER_LZMA1EXT, &dopt}, {LZMA_VLI_UNKNOWN, nullptr}};
    snprintf(name, sizeof(name), "LZMA-%u expand", (unsigned)level);
    Pair(
        name, rounds,
        [&] {
            return Time([&] {
                unsigned char *out = (unsigned char *)malloc(data.size());
                lzma_stream s = LZMA_STREAM_INIT;
                if (lzma_raw_decoder(&s, dfilters) != LZMA_OK)
                    abort();
                // The library decodes the payload of the framing's own frame, stepping over its
                // header, so both sides expand the same compressed bytes.
                s.next_in = (const uint8_t *)frame + LZMA_FRAME_HEADER_SIZE;
                s.avail_in = frameLen - LZMA_FRAME_HEADER_SIZE;
                s.next_out = out;
                s.avail_out = data.size();
                if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
                    abort();
                lzma_end(&s);
                free(out);
            });
        },
        [&] {
            return Time([&] {
                Caddr_t back = nullptr;
                Size32_t n = 0;
                if (!LZMADecode(frame, frameLen, &back, &n) || n != data.size())
                    abort();
                free(back);
            });
        },
        data.size());
    printf("%40s ratio %.2f (%zu -> %u bytes)\n", "", (double)data.size() / frameLen, data.size(),
           (unsigned)frameLen);
    free(frame);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    // Line buffering shows each result as soon as it is printed, even when the output goes to a
    // pipe or file.
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!LZOInit())
        return 1;
    auto data = LogLikeData();
    std::vector<unsigned char> small(data.begin(), data.begin() + (8u << 20));
    printf(
        "compress_bench: %zu bytes of log-like data (LZMA compress: the first %zu), ratio = library time / "
        "framing time, %d rounds (first dropped)\n",
        data.size(), small.size(), rounds);
    BenchLzo(data, 3, rounds);
    BenchLzo(data, 6, rounds);
    BenchLzma(small, 1, true, false, rounds);
    BenchLzma(data, 1, false, true, rounds);
    BenchLzma(data, 5, false, true, rounds);
    return 0;
}
