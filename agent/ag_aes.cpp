// AES-128-CBC over whole blocks, in place, through OpenSSL's EVP interface.
#include "agent/ag_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};

Int32_t aes_cbc_in_place(Uint8_t *pBuf, Uint32_t dwLen, const Uint8_t *pKey, int bEncrypt)
{
    if (pBuf == nullptr || pKey == nullptr || dwLen > (Uint32_t)INT_MAX) {
        return 0;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return 0;
    }
    Uint8_t abyKey[AG_AES_KEY_LEN];
    Uint8_t abyIv[AG_AES_BLOCK_LEN] = {0};
    memcpy(abyKey, pKey, sizeof(abyKey));
    int ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, abyKey, abyIv, bEncrypt);
    OPENSSL_cleanse(abyKey, sizeof(abyKey));
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return 0;
    }
    // Without a final step only the whole blocks come out; the partial block
    // the context keeps is dropped with it, so the tail stays as it was.
    int nOut = 0;
    return EVP_CipherUpdate(ctx.get(), pBuf, &nOut, pBuf, (int)dwLen) == 1 ? 1 : 0;
}

} // namespace

Int32_t EncryptAes(Uint8_t *pBuf, Uint32_t dwLen, const Uint8_t *pKey)
{
    return aes_cbc_in_place(pBuf, dwLen, pKey, 1);
}

Int32_t DecryptAes(Uint8_t *pBuf, Uint32_t dwLen, const Uint8_t *pKey)
{
    return aes_cbc_in_place(pBuf, dwLen, pKey, 0);
}
