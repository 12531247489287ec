/*
 * Tests the LZMA frame encoder and decoder, plus the in-memory streams they can be fed through. A
 * frame is a properties byte, a four-byte dictionary size, an eight-byte data length and the
 * compressed stream. Frames make round trips through the engine's own code and are exchanged with
 * Python and the xz tool through files in a temporary directory. Damaged frames must either fail
 * or, where the damage goes undetected, still give the stored length.
 */
#include "src/utils/lzma/lzma_frame.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed makes the input repeatable. Whole lines are appended until at least n bytes
// exist, then the last one is cut; the 128 spare bytes of the reserve hold that overshoot without
// a reallocation.
std::vector<unsigned char> LogLikeData(size_t n)
{
    std::vector<unsigned char> v;
    v.reserve(n + 128);
    std::mt19937 rng(11);
    char line[128];
    for (unsigned i = 0; v.size() < n; i++) {
        int k = snprintf(line, sizeof(line), "ts=%u thread=%u file=%u page=%u redo=%u\n", 1700000000 + i,
                         (unsigned)(rng() % 16), (unsigned)(rng() % 8), (unsigned)(rng() % 65536), i * 64);
        v.insert(v.end(), line, line + k);
    }
    v.resize(n);
    return v;
}

// Owns a block that the codec allocated and hands it to free() at scope end, also when an ASSERT
// leaves the test early. It must not be copied, since both copies would free the same pointer.
struct Buf {
    Caddr_t p = nullptr;
    Size32_t n = 0;
    ~Buf() { free(p); }
};

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array rather than a pointer to a literal.
        char tmpl[] = "/tmp/kv_lzma_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The stream is flushed and closed on return, so a shell command started afterwards sees the whole
// file.
void WriteFile(const std::string &path, const unsigned char *p, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)p, (std::streamsize)n);
}

// A file that cannot be opened gives an empty vector, which then fails the comparison with the
// expected data.
std::vector<unsigned char> ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int Shell(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

TEST(LzmaFrame, RoundTripsWithStandaloneHeader)
{
    auto log = LogLikeData(200000);
    std::mt19937 rng(5);
    std::vector<unsigned char> random(3000);
    for (auto &b : random)
        b = (unsigned char)rng();
    // Empty input, a single byte, compressible text and incompressible noise. The empty vector may
    // pass a null pointer with length 0, which the encoder has to accept.
    const std::vector<std::vector<unsigned char>> inputs = {{}, {'a'}, log, random};
    for (Count32_t level : {0u, 1u, 5u}) {
        for (const auto &in : inputs) {
            Buf f;
            ASSERT_TRUE(LZMAEncode((Caddr_t)in.data(), (Size32_t)in.size(), &f.p, &f.n, level));
            ASSERT_GE(f.n, LZMA_FRAME_HEADER_SIZE);
            // The properties byte packs (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93 =
            // 0x5D.
            EXPECT_EQ(f.p[0], 0x5D) << "lc 3, lp 0, pb 2";
            UInt64 stored = 0;
            // The length lies in bytes 5 to 12, lowest byte first, so the loop starts at the top.
            // For 200000 = 0x030D40 the bytes are 40 0D 03, then zeros.
            for (int i = 12; i >= 5; i--)
                stored = (stored << 8) | f.p[i];
            EXPECT_EQ(stored, in.size());

            Buf back;
            ASSERT_TRUE(LZMADecode(f.p, f.n, &back.p, &back.n));
            ASSERT_EQ(back.n, in.size());
            EXPECT_TRUE(in.empty() || memcmp(back.p, in.data(), in.size()) == 0);
        }
    }
}

TEST(LzmaFrame, LevelOutsideRangeFails)
{
    auto in = LogLikeData(100);
    Caddr_t p = nullptr;
    Size32_t n = 0;
    EXPECT_FALSE(LZMAEncode(in.data(), (Size32_t)in.size(), &p, &n, 10));
    // A refused level leaves the output pointer null, so there is nothing to free.
    EXPECT_EQ(p, nullptr);
}

TEST(LzmaFrame, IndependentDecoderReadsOurFrames)
{
    TempDir dir;
    auto in = LogLikeData(150000);
    Buf f;
    ASSERT_TRUE(LZMAEncode(in.data(), (Size32_t)in.size(), &f.p, &f.n, 5));
    WriteFile(dir.File("ours.lzma"), f.p, f.n);
    WriteFile(dir.File("plain"), in.data(), in.size());

    int py = Shell("python3 -c \"import lzma,sys; d=open(sys.argv[1],'rb').read(); "
                   "open(sys.argv[2],'wb').write(lzma.decompress(d, format=lzma.FORMAT_ALONE))\" '" +
                   dir.File("ours.lzma") + "' '" + dir.File("by_python") + "'");
    ASSERT_EQ(py, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 150000-byte vectors.
    EXPECT_TRUE(ReadFile(dir.File("by_python")) == in);

    ASSERT_EQ(Shell("xz --format=lzma -dc '" + dir.File("ours.lzma") + "' > '" + dir.File("by_xz") + "'"), 0);
    EXPECT_TRUE(ReadFile(dir.File("by_xz")) == in);
}

TEST(LzmaFrame, DecodesFramesWrittenByOtherTools)
{
    TempDir dir;
    auto in = LogLikeData(120000);
    WriteFile(dir.File("plain"), in.data(), in.size());
    // Python writes the stand-alone form with an unknown length and an end
    // marker; the xz tool does the same; the third frame carries its length
    // and an end marker after it (as some encoders write).
    ASSERT_EQ(Shell("python3 -c \"import lzma,sys; d=open(sys.argv[1],'rb').read(); "
                    "open(sys.argv[2],'wb').write(lzma.compress(d, format=lzma.FORMAT_ALONE, preset=6))\" '" +
                    dir.File("plain") + "' '" + dir.File("py.lzma") + "'"),
              0);
    ASSERT_EQ(Shell("xz --format=lzma -3 -c '" + dir.File("plain") + "' > '" + dir.File("xz.lzma") + "'"), 0);
    // Builds the header by hand: 5 property bytes and the length as 8 little-endian bytes make 13
    // bytes ahead of the raw stream.
    ASSERT_EQ(Shell("python3 -c \"import lzma,sys,struct; d=open(sys.argv[1],'rb').read(); "
                    "f=[{'id':lzma.FILTER_LZMA1,'preset':2}]; "
                    "raw=lzma.compress(d, format=lzma.FORMAT_RAW, filters=f); "
                    "props=lzma._encode_filter_properties(f[0]); "
                    "open(sys.argv[2],'wb').write(props+struct.pack('<Q',len(d))+raw)\" '" +
                    dir.File("plain") + "' '" + dir.File("sized_eopm.lzma") + "'"),
              0);
    for (const char *name : {"py.lzma", "xz.lzma", "sized_eopm.lzma"}) {
        SCOPED_TRACE(name);
        auto frame = ReadFile(dir.File(name));
        ASSERT_GT(frame.size(), LZMA_FRAME_HEADER_SIZE);
        Buf back;
        ASSERT_TRUE(LZMADecode(frame.data(), (Size32_t)frame.size(), &back.p, &back.n));
        ASSERT_EQ(back.n, in.size());
        EXPECT_TRUE(in.empty() || memcmp(back.p, in.data(), in.size()) == 0);
    }
}

// Overwrites only the length field, lowest byte first, and leaves the stream alone. A value of
// 20001 = 0x4E21 puts 0x21 in f[5], 0x4E in f[6] and zeros in the rest.
void SetStored(std::vector<unsigned char> &f, UInt64 v)
{
    for (int i = 0; i < 8; i++)
        f[5 + i] = (unsigned char)(v >> (8 * i));
}

TEST(LzmaFrame, TruncatedCorruptAndMislabelledFramesFail)
{
    auto in = LogLikeData(20000);
    Buf f;
    ASSERT_TRUE(LZMAEncode(in.data(), (Size32_t)in.size(), &f.p, &f.n, 1));
    const std::vector<unsigned char> good(f.p, f.p + f.n);

    // Tries every prefix below 64 bytes, then moves in steps of 29 to save time. The last such
    // step starts at most at size - 64 and lands at most at size - 35, so at least the final 35
    // prefixes are tried one by one. The full length is left out because it must decode.
    for (Size32_t len = 0; len < good.size(); len += (len < 64 || len + 64 > good.size()) ? 1 : 29) {
        Caddr_t p = nullptr;
        Size32_t n = 0;
        ASSERT_FALSE(LZMADecode((Caddr_t)good.data(), len, &p, &n)) << "prefix " << len;
        ASSERT_EQ(p, nullptr);
    }

    struct Case {
        UInt64 stored;
        const char *what;
    } cases[] = {
        {in.size() + 1, "expands to fewer bytes than stored"},
        {in.size() * 2, "stored length twice the data"},
        {LZMA_SIZE_UNKNOWN, "unknown length needs an end marker this frame lacks"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = good;
        SetStored(bad, c.stored);
        Caddr_t p = nullptr;
        Size32_t n = 0;
        EXPECT_FALSE(LZMADecode(bad.data(), (Size32_t)bad.size(), &p, &n));
    }

    auto badProps = good;
    // The largest valid properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first invalid
    // one.
    badProps[0] = 225;
    Caddr_t p = nullptr;
    Size32_t n = 0;
    EXPECT_FALSE(LZMADecode(badProps.data(), (Size32_t)badProps.size(), &p, &n));

    auto hugeDict = good;
    // Bytes 1 to 4 hold the dictionary size, which becomes 0xFFFFFFFF.
    hugeDict[1] = hugeDict[2] = hugeDict[3] = hugeDict[4] = 0xFF;
    Buf ok;
    EXPECT_TRUE(LZMADecode(hugeDict.data(), (Size32_t)hugeDict.size(), &ok.p, &ok.n))
        << "a dictionary larger than the data is never allocated whole";
    EXPECT_EQ(ok.n, in.size());

    std::mt19937 rng(9);
    for (int round = 0; round < 200; round++) {
        auto bad = good;
        // The XOR value is 1 to 255, so each hit changes its byte, though two hits on one place
        // can cancel out. The header is spared, which keeps the stored length right.
        for (int k = 0; k < 2; k++)
            bad[LZMA_FRAME_HEADER_SIZE + rng() % (bad.size() - LZMA_FRAME_HEADER_SIZE)] ^=
                (unsigned char)(1 + rng() % 255);
        Caddr_t q = nullptr;
        Size32_t m = 0;
        // The format has no checksum, so altered data may still decode. Success is therefore
        // allowed, but only with the stored length, and the block then belongs to the test.
        if (LZMADecode(bad.data(), (Size32_t)bad.size(), &q, &m)) {
            EXPECT_EQ(m, in.size());
            free(q);
        }
    }
}

TEST(LzmaStream, OutputGrowsByAtLeastOneStep)
{
    CMemOutStream out;
    // The buffer comes from malloc because the stream may replace it while growing; the test frees
    // whatever smem.mem points to at the end.
    MemOutStream_Init(&out, (unsigned char *)malloc(LZMA_MEM_STEP), LZMA_MEM_STEP);
    std::vector<unsigned char> big(3 * LZMA_MEM_STEP, 0x42);
    ASSERT_EQ(out.s.Write(&out.s, big.data(), big.size()), big.size());
    // One step of buffer plus a write of three steps gives four, although only three are filled.
    // The next three bytes fit in the spare step, so neither length nor address may change.
    EXPECT_EQ(out.smem.len, 4 * LZMA_MEM_STEP);
    unsigned char *before = out.smem.mem;
    ASSERT_EQ(out.s.Write(&out.s, "xyz", 3), 3u);
    EXPECT_EQ(out.smem.len, 4 * LZMA_MEM_STEP);
    EXPECT_EQ(out.smem.mem, before);
    EXPECT_EQ(out.smem.pos, 3 * LZMA_MEM_STEP + 3);
    EXPECT_EQ(0, memcmp(out.smem.mem + 3 * LZMA_MEM_STEP, "xyz", 3));
    free(out.smem.mem);

    CMemOutStream lazy;
    // With no buffer at all, the first write allocates one, and two bytes still get a full step.
    MemOutStream_Init(&lazy, nullptr, 0);
    ASSERT_EQ(lazy.s.Write(&lazy.s, "ab", 2), 2u);
    EXPECT_EQ(lazy.smem.len, LZMA_MEM_STEP);
    free(lazy.smem.mem);
}

TEST(LzmaStream, InputReadsToTheEndAndRefusesAPositionBeyondIt)
{
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    CMemSeqInStream in;
    MemSeqInStream_Init(&in, data, sizeof(data));
    unsigned char buf[8];
    // n carries the requested size in and the delivered size out, so it is set again before each
    // read. The reads give 3 bytes, then the remaining 2, then 0 with SZ_OK: the end of the data
    // is not an error.
    size_t n = 3;
    ASSERT_EQ(in.s.Read(&in.s, buf, &n), SZ_OK);
    EXPECT_EQ(n, 3u);
    n = 8;
    ASSERT_EQ(in.s.Read(&in.s, buf, &n), SZ_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[1], 5);
    n = 8;
    ASSERT_EQ(in.s.Read(&in.s, buf, &n), SZ_OK);
    EXPECT_EQ(n, 0u);
    // Reading stops at position 5, so 6 can only be set by hand.
    in.smem.pos = 6;
    n = 1;
    EXPECT_EQ(in.s.Read(&in.s, buf, &n), SZ_ERROR_READ);
}

TEST(LzmaFrame, SelfTestRoundTripsAndPrintsTheFrame)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(test_main(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The frame is printed as decimal numbers, and 93 is the properties byte 0x5D. Searching with
    // rfind from position 0 matches only at the very start.
    EXPECT_EQ(out.rfind("93\t", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

} // namespace
