// Row codec speed: forming and reading back a 10-column row of mixed kinds,
// rows per second, beside two references: memcpy of the encoded bytes (a
// bound no codec passes) and a plain packer that writes the same values as a
// struct-to-bytes copy (fixed fields at fixed places, each text with a
// 2-byte length).
//
// The buffer is dropped and made anew every 2000 rows, as a scan would,
// with the thread's chunk cache set up.
//
// The row: int4, int8, text (24 bytes), bool, int2, numeric (12 bytes),
// bpchar (16 bytes with 6 trailing blanks), int4, float8, name (128 bytes
// holding 12).
//
//   bench_attr_row [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/ur_subrow.h"
#include "os/bytes.h"
#include "src/os/os_init.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Uint8_t> var_value(const char *s, size_t n)
{
    std::vector<Uint8_t> v(4 + n);
    kv_put_le32(v.data(), (Uint32_t)(n + 4));
    memcpy(v.data() + 4, s, n);
    return v;
}

double per_second(long n, Clock::duration d)
{
    return (double)n / std::chrono::duration<double>(d).count();
}

// The plain packer's record.
struct Plain {
    Int32_t a;
    Int64_t b;
    char text[24];
    Uint8_t flag;
    Int16_t small;
    Uint8_t num[12];
    char pad[16];
    Int32_t c;
    double d;
    char name[128];
};

volatile Uint64_t g_sink;

void sink(Uint64_t v)
{
    g_sink = g_sink + v;
}

} // namespace

int main(int argc, char **argv)
{
    long rows = argc > 1 ? atol(argv[1]) : 2000000;
    if (!OSInitialize()) {
        fprintf(stderr, "platform start-up failed\n");
        return 1;
    }
    // A scanning thread keeps its free chunks in its cache.
    ScanPageCacheInit();
    AttrDesc_t attrs[10] = {{23}, {20}, {25}, {16}, {21}, {1700}, {1042}, {23}, {701}, {19}};
    URScanHandleP_t psh = ur_shb_create();
    URSubrowScanDescP_t d = ur_subrow_init(psh, attrs, 10, 8000);
    Int32_t a = 123456, c = -7;
    Int64_t b = 0x1122334455LL;
    Uint8_t flag = 1;
    Int16_t small = 42;
    double dv = 3.25;
    auto text = var_value("the quick brown fox jump", 24);
    auto num = var_value("\x01\x00\x00\x02\x01\x00\x00\x02\x01\x00\x00\x02", 12);
    auto pad = var_value("padded    ", 10);
    pad.resize(4 + 16, ' ');
    kv_put_le32(pad.data(), 20);
    Uint8_t name[128] = {0};
    memcpy(name, "table_name_1", 12);
    Caddr_t vals[10] = {(Caddr_t)&a, (Caddr_t)&b, text.data(), &flag,        (Caddr_t)&small,
                        num.data(),  pad.data(),  (Caddr_t)&c, (Caddr_t)&dv, name};

    // Forming: every row formed again into the buffer, dropped and made
    // anew every 2000 rows so it does not grow without end.
    Size16_t wSize = 0;
    Caddr_t sImg = ur_subrow_form(d, vals, &wSize);
    std::vector<Uint8_t> image(sImg, sImg + wSize);
    auto t0 = Clock::now();
    for (long i = 0; i < rows; i++) {
        if (i % 2000 == 1999) {
            ur_shb_drop(psh);
            psh = ur_shb_create();
            d = ur_subrow_init(psh, attrs, 10, 8000);
        }
        sink((Uint64_t)ur_subrow_form(d, vals, &wSize)[0]);
    }
    auto tForm = Clock::now() - t0;

    // Reading: attach and load every attribute.
    t0 = Clock::now();
    for (long i = 0; i < rows; i++) {
        if (i % 2000 == 1999) {
            ur_shb_drop(psh);
            psh = ur_shb_create();
            d = ur_subrow_init(psh, attrs, 10, 8000);
        }
        ur_subrow_attach(d, image.data(), (Size16_t)image.size());
        ur_subrow_load_all_attrs(d);
        sink(d->pAttrs[2].wSize);
    }
    auto tRead = Clock::now() - t0;

    // memcpy of the encoded bytes.
    std::vector<Uint8_t> out(image.size());
    t0 = Clock::now();
    for (long i = 0; i < rows; i++) {
        memcpy(out.data(), image.data(), image.size());
        sink(out[i % out.size()]);
    }
    auto tCopy = Clock::now() - t0;

    // The plain packer: fields copied into a fixed record and back.
    Plain pl;
    std::vector<Uint8_t> packed(sizeof(Plain));
    t0 = Clock::now();
    for (long i = 0; i < rows; i++) {
        pl.a = a, pl.b = b, pl.flag = flag, pl.small = small, pl.c = c, pl.d = dv;
        memcpy(pl.text, text.data() + 4, 24);
        memcpy(pl.num, num.data() + 4, 12);
        memcpy(pl.pad, pad.data() + 4, 16);
        memcpy(pl.name, name, 128);
        memcpy(packed.data(), &pl, sizeof(pl));
        Plain back;
        memcpy(&back, packed.data(), sizeof(back));
        sink((Uint64_t)back.a + back.text[i % 24]);
    }
    auto tPlain = Clock::now() - t0;

    printf("row image %u bytes (plain record %zu bytes), %ld rows\n", (unsigned)image.size(), sizeof(Plain),
           rows);
    printf("form (encode)           %12.0f rows/s\n", per_second(rows, tForm));
    printf("attach + load all       %12.0f rows/s\n", per_second(rows, tRead));
    printf("memcpy of the image     %12.0f rows/s\n", per_second(rows, tCopy));
    printf("plain packer, both ways %12.0f rows/s\n", per_second(rows, tPlain));
    ur_shb_drop(psh);
    ScanPageCacheFinal();
    OSDestroy();
    return 0;
}
