// MD5 message digest as RFC 1321 defines it: 64-byte blocks, four rounds of
// sixteen steps, little-endian words, padding with 0x80, zeros and the bit
// length.  Followed by the RFC's small test driver.
#include "agent/ag_md5.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/bytes.h"

namespace {

// Shift amounts of the four rounds.
constexpr int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// The other 63 bytes are zero-initialised, so a prefix of this array is a one bit followed by
// zeros. 64 bytes cover the longest padding MD5Final asks for.
const Uint8_t md5_padding[64] = {0x80};

// Bitwise choice: where a bit of x is 1 the result takes y, otherwise z.
inline Uint32_t md5_f(Uint32_t x, Uint32_t y, Uint32_t z)
{
    return (x & y) | (~x & z);
}
// The same choice with z as the selector: x where z is 1, y where it is 0.
inline Uint32_t md5_g(Uint32_t x, Uint32_t y, Uint32_t z)
{
    return (x & z) | (y & ~z);
}
inline Uint32_t md5_h(Uint32_t x, Uint32_t y, Uint32_t z)
{
    return x ^ y ^ z;
}
inline Uint32_t md5_i(Uint32_t x, Uint32_t y, Uint32_t z)
{
    return y ^ (x | ~z);
}
// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the round
// constants run from 4 to 23.
inline Uint32_t md5_rotl(Uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Computes a = b + rotl(a + fn(b, c, d) + x + ac, s) modulo 2^32, relying on unsigned wraparound.
// The first argument is evaluated several times and assigned, so pass plain variables. The
// do-while makes the macro act as one statement.
#define MD5_STEP(fn, a, b, c, d, x, s, ac)                                                                   \
    do {                                                                                                     \
        (a) += fn((b), (c), (d)) + (x) + (Uint32_t)(ac);                                                     \
        (a) = md5_rotl((a), (s));                                                                            \
        (a) += (b);                                                                                          \
    } while (0)

// Encode: words to little-endian bytes (len a multiple of 4).
void Encode(Uint8_t *pOut, const Uint32_t *pIn, Uint32_t dwLen)
{
    // i counts words while j counts bytes, so a length of 16 writes four words.
    for (Uint32_t i = 0, j = 0; j < dwLen; i++, j += 4)
        kv_put_le32(pOut + j, pIn[i]);
}

// Decode: little-endian bytes to words (len a multiple of 4).
void Decode(Uint32_t *pOut, const Uint8_t *pIn, Uint32_t dwLen)
{
    for (Uint32_t i = 0, j = 0; j < dwLen; i++, j += 4)
        pOut[i] = kv_get_le32(pIn + j);
}

// A zero length skips memcpy, which requires valid pointers even when it copies nothing.
void MD5_memcpy(Uint8_t *pOut, const Uint8_t *pIn, Uint32_t dwLen)
{
    if (dwLen)
        memcpy(pOut, pIn, dwLen);
}

void MD5_memset(void *pOut, int nValue, Uint32_t dwLen)
{
    // Volatile so the clearing of a finished context is not optimised away.
    volatile Uint8_t *p = (volatile Uint8_t *)pOut;
    for (Uint32_t i = 0; i < dwLen; i++)
        p[i] = (Uint8_t)nValue;
}

// Folds one full block into the state. The rounds work on copies, because the old state is needed
// again for the additions at the end.
void MD5Transform(Uint32_t adwState[4], const Uint8_t abyBlock[64])
{
    Uint32_t a = adwState[0], b = adwState[1], c = adwState[2], d = adwState[3], x[16];
    Decode(x, abyBlock, 64);

    // Round 1
    MD5_STEP(md5_f, a, b, c, d, x[0], S11, 0xd76aa478);
    // The variables rotate one place per step, so four steps rewrite each of them once without
    // moving values. The order is fixed: this step already reads the a computed just before it.
    MD5_STEP(md5_f, d, a, b, c, x[1], S12, 0xe8c7b756);
    MD5_STEP(md5_f, c, d, a, b, x[2], S13, 0x242070db);
    MD5_STEP(md5_f, b, c, d, a, x[3], S14, 0xc1bdceee);
    MD5_STEP(md5_f, a, b, c, d, x[4], S11, 0xf57c0faf);
    MD5_STEP(md5_f, d, a, b, c, x[5], S12, 0x4787c62a);
    MD5_STEP(md5_f, c, d, a, b, x[6], S13, 0xa8304613);
    MD5_STEP(md5_f, b, c, d, a, x[7], S14, 0xfd469501);
    MD5_STEP(md5_f, a, b, c, d, x[8], S11, 0x698098d8);
    MD5_STEP(md5_f, d, a, b, c, x[9], S12, 0x8b44f7af);
    MD5_STEP(md5_f, c, d, a, b, x[10], S13, 0xffff5bb1);
    MD5_STEP(md5_f, b, c, d, a, x[11], S14, 0x895cd7be);
    MD5_STEP(md5_f, a, b, c, d, x[12], S11, 0x6b901122);
    MD5_STEP(md5_f, d, a, b, c, x[13], S12, 0xfd987193);
    MD5_STEP(md5_f, c, d, a, b, x[14], S13, 0xa679438e);
    MD5_STEP(md5_f, b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2
    MD5_STEP(md5_g, a, b, c, d, x[1], S21, 0xf61e2562);
    // With i counting from 0, round 2 takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on, still
    // using each word once.
    MD5_STEP(md5_g, d, a, b, c, x[6], S22, 0xc040b340);
    MD5_STEP(md5_g, c, d, a, b, x[11], S23, 0x265e5a51);
    MD5_STEP(md5_g, b, c, d, a, x[0], S24, 0xe9b6c7aa);
    MD5_STEP(md5_g, a, b, c, d, x[5], S21, 0xd62f105d);
    MD5_STEP(md5_g, d, a, b, c, x[10], S22, 0x02441453);
    MD5_STEP(md5_g, c, d, a, b, x[15], S23, 0xd8a1e681);
    MD5_STEP(md5_g, b, c, d, a, x[4], S24, 0xe7d3fbc8);
    MD5_STEP(md5_g, a, b, c, d, x[9], S21, 0x21e1cde6);
    MD5_STEP(md5_g, d, a, b, c, x[14], S22, 0xc33707d6);
    MD5_STEP(md5_g, c, d, a, b, x[3], S23, 0xf4d50d87);
    MD5_STEP(md5_g, b, c, d, a, x[8], S24, 0x455a14ed);
    MD5_STEP(md5_g, a, b, c, d, x[13], S21, 0xa9e3e905);
    MD5_STEP(md5_g, d, a, b, c, x[2], S22, 0xfcefa3f8);
    MD5_STEP(md5_g, c, d, a, b, x[7], S23, 0x676f02d9);
    MD5_STEP(md5_g, b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3
    MD5_STEP(md5_h, a, b, c, d, x[5], S31, 0xfffa3942);
    // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_STEP(md5_h, d, a, b, c, x[8], S32, 0x8771f681);
    MD5_STEP(md5_h, c, d, a, b, x[11], S33, 0x6d9d6122);
    MD5_STEP(md5_h, b, c, d, a, x[14], S34, 0xfde5380c);
    MD5_STEP(md5_h, a, b, c, d, x[1], S31, 0xa4beea44);
    MD5_STEP(md5_h, d, a, b, c, x[4], S32, 0x4bdecfa9);
    MD5_STEP(md5_h, c, d, a, b, x[7], S33, 0xf6bb4b60);
    MD5_STEP(md5_h, b, c, d, a, x[10], S34, 0xbebfbc70);
    MD5_STEP(md5_h, a, b, c, d, x[13], S31, 0x289b7ec6);
    MD5_STEP(md5_h, d, a, b, c, x[0], S32, 0xeaa127fa);
    MD5_STEP(md5_h, c, d, a, b, x[3], S33, 0xd4ef3085);
    MD5_STEP(md5_h, b, c, d, a, x[6], S34, 0x04881d05);
    MD5_STEP(md5_h, a, b, c, d, x[9], S31, 0xd9d4d039);
    MD5_STEP(md5_h, d, a, b, c, x[12], S32, 0xe6db99e5);
    MD5_STEP(md5_h, c, d, a, b, x[15], S33, 0x1fa27cf8);
    MD5_STEP(md5_h, b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4
    MD5_STEP(md5_i, a, b, c, d, x[0], S41, 0xf4292244);
    // Round 4 takes word 7i mod 16: 0, 7, 14, 5, 12 and so on.
    MD5_STEP(md5_i, d, a, b, c, x[7], S42, 0x432aff97);
    MD5_STEP(md5_i, c, d, a, b, x[14], S43, 0xab9423a7);
    MD5_STEP(md5_i, b, c, d, a, x[5], S44, 0xfc93a039);
    MD5_STEP(md5_i, a, b, c, d, x[12], S41, 0x655b59c3);
    MD5_STEP(md5_i, d, a, b, c, x[3], S42, 0x8f0ccc92);
    MD5_STEP(md5_i, c, d, a, b, x[10], S43, 0xffeff47d);
    MD5_STEP(md5_i, b, c, d, a, x[1], S44, 0x85845dd1);
    MD5_STEP(md5_i, a, b, c, d, x[8], S41, 0x6fa87e4f);
    MD5_STEP(md5_i, d, a, b, c, x[15], S42, 0xfe2ce6e0);
    MD5_STEP(md5_i, c, d, a, b, x[6], S43, 0xa3014314);
    MD5_STEP(md5_i, b, c, d, a, x[13], S44, 0x4e0811a1);
    MD5_STEP(md5_i, a, b, c, d, x[4], S41, 0xf7537e82);
    MD5_STEP(md5_i, d, a, b, c, x[11], S42, 0xbd3af235);
    MD5_STEP(md5_i, c, d, a, b, x[2], S43, 0x2ad7d2bb);
    MD5_STEP(md5_i, b, c, d, a, x[9], S44, 0xeb86d391);

    // Adding the result to the previous state chains the blocks, so the digest depends on every
    // block and on their order.
    adwState[0] += a;
    adwState[1] += b;
    adwState[2] += c;
    adwState[3] += d;
    // x holds the message words in clear, so it is wiped before the stack frame goes.
    MD5_memset(x, 0, sizeof(x));
}

} // namespace

// Loads the starting state the standard prescribes. It must run before the first MD5Update, and
// again before a context is reused, since MD5Final leaves it all zeros.
void MD5Init(MD5_CTX *pCtx)
{
    pCtx->adwCount[0] = pCtx->adwCount[1] = 0;
    pCtx->adwState[0] = 0x67452301;
    pCtx->adwState[1] = 0xefcdab89;
    pCtx->adwState[2] = 0x98badcfe;
    pCtx->adwState[3] = 0x10325476;
}

// Takes input in pieces of any size: full blocks are transformed at once and the rest waits in
// abyBuffer for the next call. How the input is cut into calls does not change the digest.
void MD5Update(MD5_CTX *pCtx, const Uint8_t *pInput, Uint32_t dwInputLen)
{
    // The bit count also tells how many bytes are waiting: 80 bits are 10 bytes, so new input goes
    // to offset 10. It must be read before the count is raised.
    Uint32_t dwIndex = (pCtx->adwCount[0] >> 3) & 0x3F;
    // Bit count, carried into the high word.
    if ((pCtx->adwCount[0] += (dwInputLen << 3)) < (dwInputLen << 3))
        pCtx->adwCount[1]++;
    // The shift by 3 drops the top three bits of the length; they belong in the high word.
    // 0x20000000 bytes are 2^32 bits: low word 0, high word 1.
    pCtx->adwCount[1] += (dwInputLen >> 29);

    Uint32_t dwPartLen = 64 - dwIndex, i;
    // With 10 bytes waiting and 200 new ones, 54 fill the buffer and complete a block, two more
    // blocks are read straight from the input, and the last 18 bytes are kept.
    if (dwInputLen >= dwPartLen) {
        MD5_memcpy(&pCtx->abyBuffer[dwIndex], pInput, dwPartLen);
        MD5Transform(pCtx->adwState, pCtx->abyBuffer);
        for (i = dwPartLen; i + 63 < dwInputLen; i += 64)
            MD5Transform(pCtx->adwState, &pInput[i]);
        dwIndex = 0;
    } else {
        i = 0;
    }
    // At most 63 bytes in total remain buffered here, so the buffer never stays full between
    // calls.
    MD5_memcpy(&pCtx->abyBuffer[dwIndex], &pInput[i], dwInputLen - i);
}

void MD5Final(Uint8_t abyDigest[MD5_DIGEST_LEN], MD5_CTX *pCtx)
{
    Uint8_t abyBits[8];
    // The length is saved first, because the padding below goes through MD5Update and raises the
    // count.
    Encode(abyBits, pCtx->adwCount, 8);
    // Pad to 56 mod 64, then append the length.
    Uint32_t dwIndex = (pCtx->adwCount[0] >> 3) & 0x3f;
    // The result is 1 to 64, so at least the 0x80 byte is added. Index 3 gives 53; index 56 leaves
    // no room for it before the length and gives 64, reaching into another block.
    Uint32_t dwPadLen = (dwIndex < 56) ? (56 - dwIndex) : (120 - dwIndex);
    MD5Update(pCtx, md5_padding, dwPadLen);
    // These 8 bytes complete the last block, so MD5Update transforms it and the state is final
    // before it is encoded.
    MD5Update(pCtx, abyBits, 8);
    Encode(abyDigest, pCtx->adwState, 16);
    MD5_memset(pCtx, 0, sizeof(*pCtx));
}

// ---- Test driver ----------------------------------------------------------

#define MD 5
#define TEST_BLOCK_LEN 1000
#define TEST_BLOCK_COUNT 1000

// Two digits per byte keep leading zeros, so the digest is 32 characters; the callers add the line
// end.
void MDPrint(const Uint8_t abyDigest[MD5_DIGEST_LEN])
{
    for (int i = 0; i < MD5_DIGEST_LEN; i++)
        printf("%02x", abyDigest[i]);
}

void MDString(const char *szText)
{
    MD5_CTX ctx;
    Uint8_t digest[MD5_DIGEST_LEN];
    Uint32_t dwLen = (Uint32_t)strlen(szText);
    MD5Init(&ctx);
    MD5Update(&ctx, (const Uint8_t *)szText, dwLen);
    MD5Final(digest, &ctx);
    printf("MD%d (\"%s\") = ", MD, szText);
    MDPrint(digest);
    printf("\n");
}

// Prints digests without comparing them to expected values, so the reader has to check the output.
void MDTestSuite(void)
{
    printf("MD%d test suite:\n", MD);
    MDString("");
    MDString("a");
    MDString("abc");
    MDString("message digest");
    MDString("abcdefghijklmnopqrstuvwxyz");
    MDString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    MDString("1234567890123456789012345678901234567890\t\t 1234567890123456789012345678901234567890");
}

void MDTimeTrial(void)
{
    MD5_CTX ctx;
    Uint8_t block[TEST_BLOCK_LEN], digest[MD5_DIGEST_LEN];
    printf("MD%d time trial. Digesting %d %d-byte blocks ...", MD, TEST_BLOCK_LEN, TEST_BLOCK_COUNT);
    for (Uint32_t i = 0; i < TEST_BLOCK_LEN; i++)
        block[i] = (Uint8_t)(i & 0xff);
    // The clock starts after the block is filled, so only the digesting is timed.
    time_t startTime = time(nullptr);
    MD5Init(&ctx);
    for (Uint32_t i = 0; i < TEST_BLOCK_COUNT; i++)
        MD5Update(&ctx, block, TEST_BLOCK_LEN);
    MD5Final(digest, &ctx);
    time_t endTime = time(nullptr);
    printf(" done\n");
    printf("Digest = ");
    MDPrint(digest);
    long lSeconds = (long)(endTime - startTime);
    printf("\nTime = %ld seconds\n", lSeconds);
    // A trial shorter than one second has no measurable speed: report 0 rather
    // than dividing by zero.
    printf("Speed = %ld bytes/second\n",
           lSeconds > 0 ? (long)TEST_BLOCK_LEN * (long)TEST_BLOCK_COUNT / lSeconds : 0L);
}

void MDFile(const char *szFileName)
{
    FILE *fp = fopen(szFileName, "rb");
    if (fp == nullptr) {
        printf("%s can't be opened\n", szFileName);
        return;
    }
    MD5_CTX ctx;
    Uint8_t buffer[1024], digest[MD5_DIGEST_LEN];
    size_t n;
    MD5Init(&ctx);
    // Digests the file chunk by chunk, so memory use does not grow with its size.
    while ((n = fread(buffer, 1, sizeof(buffer), fp)) > 0)
        MD5Update(&ctx, buffer, (Uint32_t)n);
    MD5Final(digest, &ctx);
    fclose(fp);
    printf("MD%d (%s) = ", MD, szFileName);
    MDPrint(digest);
    printf("\n");
}

void MDFilter(void)
{
    MD5_CTX ctx;
    Uint8_t buffer[16], digest[MD5_DIGEST_LEN];
    size_t n;
    MD5Init(&ctx);
    // Reads of 16 bytes are smaller than a block, so the input passes through the context's buffer
    // and four full reads complete one block.
    while ((n = fread(buffer, 1, sizeof(buffer), stdin)) > 0)
        MD5Update(&ctx, buffer, (Uint32_t)n);
    MD5Final(digest, &ctx);
    MDPrint(digest);
    printf("\n");
}
