// Page check word.
//
// The first 8 bytes of every page of every paged file hold, in host byte
// order, the XOR of the page's 64-bit words from byte 8 to the end, with
// bit 63 set (0 when checking is off).  On read a page passes when checking
// is off, when the stored word is 0, or when stored and computed words agree
// with bit 63 set on both sides (bit 63 is never compared).
//
//   offset  size  meaning
//   0       8     check word
//   8       n-8   page contents covered by the check word
#pragma once

#include "os/types.h"

#define OS_XOR_TOP_BIT 0x8000000000000000ull
#define OS_XOR_WORD_SIZE 8

// Engine setting (defined by the paged file module), default 1.
extern Bool_t DB_CFG_ENABLE_XOR_CHECKING;

// XOR of the dwSize / 8 64-bit words at sBuffer (0 for size 0).  Runs the
// fastest of the loops below that the processor has.
Uint64_t os_compute_xor(const void *sBuffer, Size_t dwSize);
// The same result by each loop on its own, for tests and benchmarks: one
// word at a time (the definition), eight lanes, and 256-bit vectors (the
// eight-lane loop where the processor lacks AVX2).
Uint64_t os_compute_xor_plain(const void *sBuffer, Size_t dwSize);
Uint64_t os_compute_xor_lanes(const void *sBuffer, Size_t dwSize);
Uint64_t os_compute_xor_avx2(const void *sBuffer, Size_t dwSize);
// TRUE when the processor runs AVX2 code.
Bool_t os_xor_have_avx2(void);
// Check word for the bytes after a page's first 8 (sBuffer = page + 8,
// dwSize = page size - 8).
Uint64_t os_generate_xor(const void *sBuffer, Size_t dwSize);
// TRUE when lwXOR, the stored word, passes against the bytes at sBuffer.
Bool_t os_verify_xor(const void *sBuffer, Size_t dwSize, Uint64_t lwXOR);
// The same two from lwComputed, an os_compute_xor of the bytes already made
// (one pass over a page serves both): the word os_generate_xor gives, and
// whether lwXOR passes as os_verify_xor says.
Uint64_t os_xor_word_of(Uint64_t lwComputed);
Bool_t os_xor_passes(Uint64_t lwComputed, Uint64_t lwXOR);
