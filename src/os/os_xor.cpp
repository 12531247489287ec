// Page check word: see os_xor.h.
//
// The XOR of a buffer's 64-bit words is computed by one of three loops that
// give the same result: the plain one-word-at-a-time definition (kept for
// the tests to compare against), an eight-lane loop (eight independent
// accumulators held in registers, so loads are never serialised behind one
// dependency chain) and, where the processor has AVX2, a loop of four
// 256-bit accumulators.  The choice is made once, at the first call.
#include "src/os/os_xor.h"

#include <immintrin.h>

#include <cstring>

// The setting may be changed while I/O threads run; read it atomically.
static inline Bool_t os_xor_checking_on(void)
{
    return __atomic_load_n(&DB_CFG_ENABLE_XOR_CHECKING, __ATOMIC_RELAXED);
}

static inline Uint64_t os_xor_load(const unsigned char *p)
{
    Uint64_t w;
    std::memcpy(&w, p, sizeof(w)); // no alignment assumed
    return w;
}

Uint64_t os_compute_xor_plain(const void *sBuffer, Size_t dwSize)
{
    const unsigned char *p = static_cast<const unsigned char *>(sBuffer);
    Uint64_t x = 0;
    for (Size_t i = 0; i < dwSize / OS_XOR_WORD_SIZE; i++)
        x ^= os_xor_load(p + i * OS_XOR_WORD_SIZE);
    return x;
}

Uint64_t os_compute_xor_lanes(const void *sBuffer, Size_t dwSize)
{
    const unsigned char *p = static_cast<const unsigned char *>(sBuffer);
    Size_t dwWords = dwSize / OS_XOR_WORD_SIZE;
    Uint64_t x0 = 0, x1 = 0, x2 = 0, x3 = 0, x4 = 0, x5 = 0, x6 = 0, x7 = 0;
    Size_t i = 0;
    for (; i + 8 <= dwWords; i += 8) {
        const unsigned char *q = p + i * OS_XOR_WORD_SIZE;
        x0 ^= os_xor_load(q);
        x1 ^= os_xor_load(q + 8);
        x2 ^= os_xor_load(q + 16);
        x3 ^= os_xor_load(q + 24);
        x4 ^= os_xor_load(q + 32);
        x5 ^= os_xor_load(q + 40);
        x6 ^= os_xor_load(q + 48);
        x7 ^= os_xor_load(q + 56);
    }
    for (; i < dwWords; i++)
        x0 ^= os_xor_load(p + i * OS_XOR_WORD_SIZE);
    return (x0 ^ x1) ^ (x2 ^ x3) ^ (x4 ^ x5) ^ (x6 ^ x7);
}

__attribute__((target("avx2"))) static Uint64_t os_compute_xor_avx2_impl(const void *sBuffer, Size_t dwSize)
{
    const unsigned char *p = static_cast<const unsigned char *>(sBuffer);
    Size_t dwWords = dwSize / OS_XOR_WORD_SIZE;
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    Size_t i = 0;
    // 128 bytes (16 words) per round, four accumulators.
    for (; i + 16 <= dwWords; i += 16) {
        const unsigned char *q = p + i * OS_XOR_WORD_SIZE;
        a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 32)));
        c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 64)));
        d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 96)));
    }
    __m256i v = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    __m128i h = _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    Uint64_t x = (Uint64_t)_mm_cvtsi128_si64(h) ^ (Uint64_t)_mm_extract_epi64(h, 1);
    for (; i < dwWords; i++)
        x ^= os_xor_load(p + i * OS_XOR_WORD_SIZE);
    return x;
}

Bool_t os_xor_have_avx2(void)
{
    static const bool bHave = __builtin_cpu_supports("avx2") != 0;
    return bHave ? TRUE : FALSE;
}

Uint64_t os_compute_xor_avx2(const void *sBuffer, Size_t dwSize)
{
    return os_xor_have_avx2() ? os_compute_xor_avx2_impl(sBuffer, dwSize)
                              : os_compute_xor_lanes(sBuffer, dwSize);
}

Uint64_t os_compute_xor(const void *sBuffer, Size_t dwSize)
{
    typedef Uint64_t (*XorFn_t)(const void *, Size_t);
    static const XorFn_t fn = os_xor_have_avx2() ? os_compute_xor_avx2_impl : os_compute_xor_lanes;
    return fn(sBuffer, dwSize);
}

Uint64_t os_xor_word_of(Uint64_t lwComputed)
{
    return os_xor_checking_on() ? lwComputed | OS_XOR_TOP_BIT : 0;
}

Bool_t os_xor_passes(Uint64_t lwComputed, Uint64_t lwXOR)
{
    if (!os_xor_checking_on() || lwXOR == 0)
        return TRUE;
    return ((lwComputed | OS_XOR_TOP_BIT) == (lwXOR | OS_XOR_TOP_BIT)) ? TRUE : FALSE;
}

Uint64_t os_generate_xor(const void *sBuffer, Size_t dwSize)
{
    if (!os_xor_checking_on())
        return 0;
    return os_xor_word_of(os_compute_xor(sBuffer, dwSize));
}

Bool_t os_verify_xor(const void *sBuffer, Size_t dwSize, Uint64_t lwXOR)
{
    if (!os_xor_checking_on() || lwXOR == 0)
        return TRUE;
    return os_xor_passes(os_compute_xor(sBuffer, dwSize), lwXOR);
}
