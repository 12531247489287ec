// MD5 against the RFC 1321 test suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/ag_md5.h"

namespace {

// Hashes known texts and compares the hex digests with published values, then checks that cutting
// the input into pieces changes nothing, that finishing wipes the context, and what the library's
// printing driver writes. The tests mostly go through md5_hex, which calls init, update and final
// in that order on a context of its own. It feeds the text whole when nChunk is 0 and otherwise in
// pieces of at most nChunk bytes.
std::string md5_hex(const std::string &strIn, size_t nChunk = 0)
{
    MD5_CTX ctx;
    Uint8_t digest[MD5_DIGEST_LEN];
    MD5Init(&ctx);
    if (nChunk == 0) {
        MD5Update(&ctx, (const Uint8_t *)strIn.data(), (Uint32_t)strIn.size());
    } else {
        // The last piece is cut to what remains: 1000 bytes in chunks of 127 make seven full
        // updates and one of 111.
        for (size_t i = 0; i < strIn.size(); i += nChunk)
            MD5Update(&ctx, (const Uint8_t *)strIn.data() + i, (Uint32_t)std::min(nChunk, strIn.size() - i));
    }
    MD5Final(digest, &ctx);
    // 32 hex digits and a final zero. Each snprintf also writes a zero, which the next pair
    // overwrites.
    char sz[33];
    for (int i = 0; i < 16; i++)
        snprintf(sz + 2 * i, 3, "%02x", digest[i]);
    return sz;
}

struct Vector {
    const char *szIn;
    const char *szDigest;
};

const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

} // namespace

TEST(MD5, MatchesRfc1321TestSuite)
{
    for (const Vector &v : kRfcVectors)
        EXPECT_EQ(md5_hex(v.szIn), v.szDigest) << "input: " << v.szIn;
}

TEST(MD5, SplitUpdatesGiveTheSameDigest)
{
    // Crossing the 64-byte block boundary at every possible split, and lengths
    // around the 56-byte padding limit.
    std::string strLong(1000, '\0');
    // Wraps after 255, so zero bytes and bytes above 127 are hashed too.
    for (size_t i = 0; i < strLong.size(); i++)
        strLong[i] = (char)(i % 256);
    const std::string strWhole = md5_hex(strLong);
    for (size_t nChunk : {1, 3, 55, 56, 63, 64, 65, 127})
        EXPECT_EQ(md5_hex(strLong, nChunk), strWhole) << nChunk;
    // 55 bytes are the most that share one block with the padding byte and the 8-byte length (55 +
    // 1 + 8 = 64); 56 need a second block.
    EXPECT_EQ(md5_hex(std::string(55, 'x')), md5_hex(std::string(55, 'x'), 7));
    EXPECT_EQ(md5_hex(std::string(56, 'x')), md5_hex(std::string(56, 'x'), 9));
}

TEST(MD5, FinalClearsTheContext)
{
    MD5_CTX ctx, zero;
    memset(&zero, 0, sizeof(zero));
    Uint8_t digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, (const Uint8_t *)"abc", 3);
    MD5Final(digest, &ctx);
    // Compares the raw bytes of the whole structure, so every field has to be zeroed, not just the
    // digest state.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(MD5, TestSuiteDriverPrintsTheSeventhTextWithItsTabs)
{
    // The driver's seventh text holds two tabs and a blank, so its digest
    // differs from the RFC's listed value for the plain digits.
    testing::internal::CaptureStdout();
    MDTestSuite();
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("MD5 test suite:\n"), std::string::npos);
    EXPECT_NE(strOut.find("MD5 (\"abc\") = 900150983cd24fb0d6963f7d28e17f72\n"), std::string::npos);
    const std::string strSeventh =
        "1234567890123456789012345678901234567890\t\t 1234567890123456789012345678901234567890";
    EXPECT_NE(strOut.find(md5_hex(strSeventh)), std::string::npos);
    EXPECT_EQ(strOut.find("57edf4a22be3c955ac49da2e2107b67a"), std::string::npos);
}
