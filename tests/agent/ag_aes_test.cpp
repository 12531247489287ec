// AES-128-CBC in place, compared with the openssl command on the same key,
// zero vector and data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/ag_aes.h"
#include "tests/support/temp_home.h"

namespace {

// The tests encrypt patterned data in place, compare it with what the openssl program produces
// from the same plain text, then reverse it both ways. The helpers pass data to that program
// through files in a temporary home, so openssl must be on the PATH. Results are compared as hex
// where a mismatch should be readable.
std::string hex(const Uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Runs "openssl enc" on the bytes and returns its output.
std::string openssl_enc(const TempHome &home, const std::string &strData, const Uint8_t *pKey, bool bDecrypt)
{
    home.Write("in.bin", strData);
    // With -nopad the input length must be a multiple of 16, or openssl fails and the exit status
    // check reports it.
    std::string cmd = "openssl enc -aes-128-cbc -nopad " + std::string(bDecrypt ? "-d " : "") + "-K " +
                      hex(pKey, 16) + " -iv 00000000000000000000000000000000 -in " + home.Join("in.bin") +
                      " -out " + home.Join("out.bin") + " 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return home.Read("out.bin");
}

const Uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Byte i is (i * 29 + 3) mod 256, so i = 9 gives 264 - 256 = 8. As 29 is odd, the pattern repeats
// only after 256 bytes, and neighbouring blocks differ.
std::string sample(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 29 + 3);
    return s;
}

} // namespace

TEST(Aes, EncryptMatchesOpensslAndDecryptRestores)
{
    TempHome home("aes");
    for (size_t n : {16u, 64u, 4096u}) {
        SCOPED_TRACE(n);
        std::string plain = sample(n);
        std::string buf = plain;
        ASSERT_EQ(EncryptAes(reinterpret_cast<Uint8_t *>(buf.data()), (Uint32_t)n, kKey), 1);
        EXPECT_EQ(hex(reinterpret_cast<const Uint8_t *>(buf.data()), n),
                  hex(reinterpret_cast<const Uint8_t *>(openssl_enc(home, plain, kKey, false).data()), n));
        // This must run before DecryptAes overwrites buf with plain text.
        EXPECT_EQ(openssl_enc(home, buf, kKey, true), plain);
        ASSERT_EQ(DecryptAes(reinterpret_cast<Uint8_t *>(buf.data()), (Uint32_t)n, kKey), 1);
        EXPECT_EQ(buf, plain);
    }
}

TEST(Aes, TrailingPartialBlockIsLeftUnchanged)
{
    TempHome home("aes");
    // 40 bytes are two whole blocks plus a tail of 8.
    std::string plain = sample(40);
    std::string buf = plain;
    ASSERT_EQ(EncryptAes(reinterpret_cast<Uint8_t *>(buf.data()), 40, kKey), 1);
    EXPECT_EQ(buf.substr(0, 32), openssl_enc(home, plain.substr(0, 32), kKey, false));
    EXPECT_EQ(buf.substr(32), plain.substr(32));
}

TEST(Aes, RefusesNullBufferOrKey)
{
    Uint8_t buf[16] = {0};
    EXPECT_EQ(EncryptAes(nullptr, 16, kKey), 0);
    EXPECT_EQ(EncryptAes(buf, 16, nullptr), 0);
    EXPECT_EQ(DecryptAes(nullptr, 16, kKey), 0);
    EXPECT_EQ(DecryptAes(buf, 16, nullptr), 0);
}
