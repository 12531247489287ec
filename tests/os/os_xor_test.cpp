// Page check word, checked against an independent computation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "src/os/os_xor.h"

namespace {

// XOR of the 64-bit little-endian words after the first 8 bytes, top bit set.
Uint64_t reference_check_word(const std::vector<unsigned char> &page)
{
    Uint64_t x = 0;
    for (size_t off = 8; off + 8 <= page.size(); off += 8) {
        Uint64_t w = 0;
        for (int b = 7; b >= 0; b--)
            w = (w << 8) | page[off + b];
        x ^= w;
    }
    return x | 0x8000000000000000ull;
}

struct XorChecking : ::testing::Test {
    void TearDown() override { DB_CFG_ENABLE_XOR_CHECKING = TRUE; }
};

TEST_F(XorChecking, GeneratedWordMatchesIndependentXorForBothPageSizes)
{
    std::mt19937_64 rng(7);
    for (size_t ps : {size_t(512), size_t(8192)}) {
        std::vector<unsigned char> page(ps);
        for (auto &c : page)
            c = (unsigned char)rng();
        EXPECT_EQ(os_generate_xor(page.data() + 8, ps - 8), reference_check_word(page)) << ps;
    }
}

TEST_F(XorChecking, ComputeOfNothingIsZeroAndZeroPageGivesTopBitOnly)
{
    std::vector<unsigned char> page(8192, 0);
    EXPECT_EQ(os_compute_xor(page.data(), 0), 0u);
    EXPECT_EQ(os_generate_xor(page.data() + 8, 8184), 0x8000000000000000ull);
    DB_CFG_ENABLE_XOR_CHECKING = FALSE;
    EXPECT_EQ(os_generate_xor(page.data() + 8, 8184), 0u);
}

TEST_F(XorChecking, VerifyIgnoresBitSixtyThreeAcceptsZeroAndRejectsOtherBits)
{
    std::vector<unsigned char> page(512);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (unsigned char)(i * 37 + 11);
    Uint64_t good = reference_check_word(page);
    const unsigned char *body = page.data() + 8;
    EXPECT_TRUE(os_verify_xor(body, 504, good));
    EXPECT_TRUE(os_verify_xor(body, 504, good & ~0x8000000000000000ull));
    EXPECT_TRUE(os_verify_xor(body, 504, 0));
    EXPECT_FALSE(os_verify_xor(body, 504, good ^ 1));
    EXPECT_FALSE(os_verify_xor(body, 504, good ^ (1ull << 62)));
    DB_CFG_ENABLE_XOR_CHECKING = FALSE;
    EXPECT_TRUE(os_verify_xor(body, 504, good ^ 1));
}

// Every loop gives the one-word-at-a-time result, whatever the buffer's
// content, length (tails of 0 to 15 words after the vector rounds) and
// alignment.
TEST_F(XorChecking, FastLoopsEqualThePlainDefinition)
{
    std::mt19937_64 rng(11);
    std::vector<unsigned char> random(8192 + 64);
    for (auto &c : random)
        c = (unsigned char)rng();
    std::vector<unsigned char> ones(8192 + 64, 0xFF);
    std::vector<unsigned char> topBits(8192 + 64, 0);
    for (size_t i = 7; i < topBits.size(); i += 8)
        topBits[i] = 0x80; // bit 63 of every word, and nothing else
    std::vector<unsigned char> lastWordOnly(8192 + 64, 0);
    const struct {
        const char *name;
        const std::vector<unsigned char> &buf;
    } contents[] = {{"random", random}, {"ones", ones}, {"top bits", topBits}, {"last word", lastWordOnly}};
    const Size_t sizes[] = {0, 8, 56, 120, 128, 136, 248, 504, 1024 - 8, 8184, 8192};
    for (auto &c : contents) {
        for (Size_t n : sizes) {
            for (size_t off : {size_t(0), size_t(8), size_t(3)}) {
                std::vector<unsigned char> b(c.buf.begin(), c.buf.end());
                if (&c.buf == &lastWordOnly && n >= 8)
                    b[off + n - 1] = 0x5A; // only the tail word is non-zero
                const unsigned char *p = b.data() + off;
                Uint64_t want = os_compute_xor_plain(p, n);
                EXPECT_EQ(os_compute_xor_lanes(p, n), want) << c.name << " " << n << "+" << off;
                EXPECT_EQ(os_compute_xor_avx2(p, n), want) << c.name << " " << n << "+" << off;
                EXPECT_EQ(os_compute_xor(p, n), want) << c.name << " " << n << "+" << off;
            }
        }
    }
    // The ones of an even number of words cancel out; the top bits alone
    // give only bit 63 for an odd count.
    EXPECT_EQ(os_compute_xor(ones.data(), 8184), ~0ull);
    EXPECT_EQ(os_compute_xor(ones.data(), 8192), 0u);
    EXPECT_EQ(os_compute_xor(topBits.data(), 8184), 0x8000000000000000ull);
    // Through the check word: a page of top bits alone and a page with a
    // stored 0 both pass.
    std::vector<unsigned char> page(topBits.begin(), topBits.begin() + 8192);
    Uint64_t w = os_generate_xor(page.data() + 8, 8184);
    EXPECT_EQ(w, 0x8000000000000000ull);
    EXPECT_TRUE(os_verify_xor(page.data() + 8, 8184, w));
    EXPECT_TRUE(os_verify_xor(random.data() + 8, 8184, 0));
    EXPECT_FALSE(os_verify_xor(random.data() + 8, 8184, os_compute_xor_plain(random.data() + 8, 8184) ^ 2));
}

} // namespace
