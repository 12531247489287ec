/*
 * Tests the LZO frame format: an eight-byte little-endian data length followed by the compressed
 * stream. LZODecode allocates its result from the stored length, while LZODecode2 expands into a
 * buffer of the caller with a given capacity. The tests cover round trips through both, then wrong
 * levels, false lengths, short buffers, truncation and random damage. The codec reports errors on
 * stdout, so failing calls run under output capture.
 */
#include "src/utils/lzop/lzo_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Repeatable text with a fixed line layout, which gives the compressor many matches. The last line
// is cut so that exactly n bytes remain.
std::vector<unsigned char> LogLikeData(size_t n)
{
    std::vector<unsigned char> v;
    v.reserve(n + 128);
    std::mt19937 rng(7);
    char line[128];
    for (unsigned i = 0; v.size() < n; i++) {
        int k = snprintf(line, sizeof(line), "2024-05-%02u 12:%02u:%02u txn=%u page=%u lsn=%u op=%s\n",
                         i % 28 + 1, i % 60, (i * 7) % 60, (unsigned)(rng() % 5000),
                         (unsigned)(rng() % 100000), i * 512, (i % 3) ? "update" : "insert");
        v.insert(v.end(), line, line + k);
    }
    v.resize(n);
    return v;
}

// Frees the codec's block when a test ends, early or not. One object per block: a copy would free
// it twice.
struct Frame {
    Caddr_t p = nullptr;
    Size_t n = 0;
    ~Frame() { free(p); }
};

TEST(LzoFrame, InitPasses)
{
    EXPECT_EQ(LZOInit(), (Bool_t)TRUE);
}

TEST(LzoFrame, RoundTripsAtBothLevelsWithLengthHeader)
{
    ASSERT_TRUE(LZOInit());
    std::mt19937 rng(1);
    std::vector<unsigned char> random(70000);
    for (auto &b : random)
        b = (unsigned char)rng();
    const std::vector<std::vector<unsigned char>> inputs = {{}, {'x'}, LogLikeData(300000), random};
    for (Count_t level : {LZO_LEVEL_FAST, LZO_LEVEL_BEST}) {
        for (const auto &in : inputs) {
            Frame f;
            ASSERT_TRUE(LZOEncode((Caddr_t)in.data(), in.size(), &f.p, &f.n, level));
            ASSERT_GE(f.n, LZO_FRAME_HEADER_SIZE);
            Size_t stored = 0;
            // Rebuilds the length from the highest byte down. For 300000 = 0x0493E0 the header
            // starts with E0 93 04.
            for (int i = 7; i >= 0; i--)
                stored = (stored << 8) | f.p[i];
            EXPECT_EQ(stored, in.size());

            Frame back;
            ASSERT_TRUE(LZODecode(f.p, f.n, &back.p, &back.n));
            ASSERT_EQ(back.n, in.size());
            EXPECT_TRUE(in.empty() || memcmp(back.p, in.data(), in.size()) == 0);

            // The extra byte keeps the pointer non-null for empty input and serves as a guard: it
            // lies within the stated capacity, yet must still be 0xEE after decoding.
            std::vector<unsigned char> out(in.size() + 1, 0xEE);
            Size_t got = 0;
            ASSERT_TRUE(LZODecode2(f.p, f.n, out.data(), out.size(), &got));
            ASSERT_EQ(got, in.size());
            EXPECT_TRUE(in.empty() || memcmp(out.data(), in.data(), in.size()) == 0);
            EXPECT_EQ(out[in.size()], 0xEE);
        }
    }
}

TEST(LzoFrame, CompressesLogDataWell)
{
    auto in = LogLikeData(1 << 20);
    Frame f;
    ASSERT_TRUE(LZOEncode(in.data(), in.size(), &f.p, &f.n, LZO_LEVEL_BEST));
    // The frame length includes the eight header bytes, so the limit of half applies to the whole
    // frame.
    EXPECT_LT(f.n, in.size() / 2);
}

TEST(LzoFrame, UnknownLevelFailsAndLeavesOutputsUntouched)
{
    auto in = LogLikeData(1000);
    for (Count_t level : {0, 1, 5, 7, 9}) {
        // Marker values that are only compared, never followed or freed. They show that a refused
        // level writes to neither output.
        Caddr_t p = (Caddr_t)0x1;
        Size_t n = 12345;
        EXPECT_FALSE(LZOEncode(in.data(), in.size(), &p, &n, level));
        EXPECT_EQ(p, (Caddr_t)0x1);
        EXPECT_EQ(n, 12345u);
    }
    Caddr_t p = nullptr;
    Size_t n = 0;
    testing::internal::CaptureStdout();
    // The level is a valid one here, so the refusal comes from the null input with a nonzero
    // length.
    EXPECT_FALSE(LZOEncode(nullptr, 10, &p, &n, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out of memory\n");
}

// Replaces the eight header bytes, lowest first, so f must point to at least that many.
void SetStored(Caddr_t f, Size_t v)
{
    for (int i = 0; i < 8; i++)
        f[i] = (unsigned char)(v >> (8 * i));
}

TEST(LzoFrame, StoredLengthMismatchIsAnError)
{
    auto in = LogLikeData(50000);
    Frame f;
    ASSERT_TRUE(LZOEncode(in.data(), in.size(), &f.p, &f.n, 6));

    struct Case {
        Size_t stored;
        const char *what;
    } cases[] = {
        {in.size() - 1, "stored length below the data: output overrun"},
        {in.size() / 2, "stored length half the data"},
        {in.size() + 1, "stored length above the data: short expansion"},
        {in.size() * 3, "stored length far above the data"},
        {~(Size_t)0, "absurd stored length is refused without allocating it"},
        {(Size_t)1 << 40, "a terabyte claimed by a small frame"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that only the length field differs from a good frame.
        std::vector<unsigned char> frame(f.p, f.p + f.n);
        SetStored(frame.data(), c.stored);
        Caddr_t p = nullptr;
        Size_t n = 0;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LZODecode(frame.data(), frame.size(), &p, &n));
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(said.find("internal error - decompression failed: "), std::string::npos) << said;

        // At 150016 bytes this holds even the tripled length of 150000, so the first four cases
        // pass the capacity check and must fail in the expansion. The last two exceed the
        // capacity.
        std::vector<unsigned char> out(in.size() * 3 + 16);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(LZODecode2(frame.data(), frame.size(), out.data(), out.size(), &n));
        // The text is dropped, but the call is needed: the test library allows one stdout capture
        // at a time, and the next case starts another.
        testing::internal::GetCapturedStdout();
    }
}

TEST(LzoFrame, Decode2RefusesStoredLengthAboveCapacity)
{
    auto in = LogLikeData(10000);
    Frame f;
    ASSERT_TRUE(LZOEncode(in.data(), in.size(), &f.p, &f.n, 3));
    std::vector<unsigned char> out(in.size(), 0xAB);
    Size_t got = 777;
    testing::internal::CaptureStdout();
    // The buffer really has 10000 bytes and only the stated capacity is one short. The stored
    // length alone must cause the refusal, before any output or change to got; the exact capacity
    // is accepted below.
    EXPECT_FALSE(LZODecode2(f.p, f.n, out.data(), in.size() - 1, &got));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, 777u);
    for (auto b : out)
        ASSERT_EQ(b, 0xAB) << "nothing may be written past a refused capacity check";
    ASSERT_TRUE(LZODecode2(f.p, f.n, out.data(), in.size(), &got));
    EXPECT_EQ(got, in.size());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(LZODecode2(f.p, f.n, nullptr, in.size(), &got));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out of memory\n");
}

TEST(LzoFrame, TruncatedAndCorruptFramesFailCleanly)
{
    auto in = LogLikeData(4000);
    Frame f;
    ASSERT_TRUE(LZOEncode(in.data(), in.size(), &f.p, &f.n, 6));
    testing::internal::CaptureStdout();
    for (Size_t len = 0; len < f.n; len++) {
        // An exactly sized copy, so a read beyond the prefix leaves the block instead of finding
        // the rest of the good frame. Lengths under 8 cut into the header itself.
        std::vector<unsigned char> cut(f.p, f.p + len);
        Caddr_t p = nullptr;
        Size_t n = 0;
        EXPECT_FALSE(LZODecode(cut.data(), len, &p, &n)) << "prefix " << len;
        std::vector<unsigned char> out(in.size());
        EXPECT_FALSE(LZODecode2(cut.data(), len, out.data(), out.size(), &n)) << "prefix " << len;
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        std::vector<unsigned char> bad(f.p, f.p + f.n);
        // Up to three bytes behind the header change, each by a nonzero XOR. The stored length
        // stays correct, so it is what a successful decode is measured against.
        for (int k = 0; k < 3; k++)
            bad[LZO_FRAME_HEADER_SIZE + rng() % (bad.size() - LZO_FRAME_HEADER_SIZE)] ^=
                (unsigned char)(1 + rng() % 255);
        Caddr_t p = nullptr;
        Size_t n = 0;
        if (LZODecode(bad.data(), bad.size(), &p, &n)) {
            EXPECT_EQ(n, in.size()) << "a frame that decodes must give its stored length";
            // Only a successful decode hands over a block, so only this branch frees one.
            free(p);
        }
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
