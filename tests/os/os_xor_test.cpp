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

} // namespace
