// Page check word: see os_xor.h.
#include "src/os/os_xor.h"

#include <cstring>

// The setting may be changed while I/O threads run; read it atomically.
static inline Bool_t os_xor_checking_on(void)
{
    return __atomic_load_n(&DB_CFG_ENABLE_XOR_CHECKING, __ATOMIC_RELAXED);
}

Uint64_t os_compute_xor(const void *sBuffer, Size_t dwSize)
{
    const unsigned char *p = static_cast<const unsigned char *>(sBuffer);
    Size_t dwWords = dwSize / OS_XOR_WORD_SIZE;
    // Four independent lanes let the compiler keep the loop in vector
    // registers; memcpy keeps the loads free of alignment assumptions.
    Uint64_t a = 0, b = 0, c = 0, d = 0;
    Size_t i = 0;
    for (; i + 4 <= dwWords; i += 4) {
        Uint64_t w[4];
        std::memcpy(w, p + i * OS_XOR_WORD_SIZE, sizeof(w));
        a ^= w[0];
        b ^= w[1];
        c ^= w[2];
        d ^= w[3];
    }
    for (; i < dwWords; i++) {
        Uint64_t w;
        std::memcpy(&w, p + i * OS_XOR_WORD_SIZE, sizeof(w));
        a ^= w;
    }
    return a ^ b ^ c ^ d;
}

Uint64_t os_generate_xor(const void *sBuffer, Size_t dwSize)
{
    if (!os_xor_checking_on())
        return 0;
    return os_compute_xor(sBuffer, dwSize) | OS_XOR_TOP_BIT;
}

Bool_t os_verify_xor(const void *sBuffer, Size_t dwSize, Uint64_t lwXOR)
{
    if (!os_xor_checking_on() || lwXOR == 0)
        return TRUE;
    return ((os_compute_xor(sBuffer, dwSize) | OS_XOR_TOP_BIT) == (lwXOR | OS_XOR_TOP_BIT)) ? TRUE : FALSE;
}
