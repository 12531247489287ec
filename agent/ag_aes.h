// AES-128-CBC over whole 16-byte blocks, in place.
//
// The key always comes from the caller; the library holds none.  The
// initialisation vector is 16 zero bytes and no padding is added, so the
// result is what "openssl enc -aes-128-cbc -nopad" gives with the same key
// and that vector.  Only whole blocks are processed: a trailing partial block
// is left unchanged, so lengths should be multiples of 16.
#pragma once

#include "os/types.h"

#define AG_AES_KEY_LEN 16
#define AG_AES_BLOCK_LEN 16

// Encrypts / decrypts dwLen bytes of pBuf in place with the 16-byte key.
// 1 on success; 0 for a null buffer or key or when the cipher fails.
Int32_t EncryptAes(Uint8_t *pBuf, Uint32_t dwLen, const Uint8_t *pKey);
Int32_t DecryptAes(Uint8_t *pBuf, Uint32_t dwLen, const Uint8_t *pKey);
