// LZO framing over Debian's liblzo2 (LZO1C compressors, safe decompressor).

#include "src/utils/lzop/lzo_frame.h"

#include <lzo/lzo1c.h>
#include <lzo/lzoconf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"
static_assert(LZO1C_MEM_COMPRESS == LZO_WORK_AREA_SIZE, "LZO1C work area is 128 KiB on this platform");
static_assert(sizeof(lzo_uint) == sizeof(Size_t), "lzo_uint carries a Size_t");

namespace {

// The frame's first 8 bytes: the original length, little-endian.
void lzo_put_length(Caddr_t sFrame, Size_t dwLength)
{
    kv_put_le64(sFrame, (Uint64_t)dwLength);
}

Size_t lzo_get_length(const Caddr_t sFrame)
{
    return (Size_t)kv_get_le64(sFrame);
}

// No LZO1C stream expands by more than 255 bytes per compressed byte (a run
// length is extended by one 255 step per zero byte); a stored length beyond
// twice that can only come from a damaged frame and is refused before any
// buffer of that size is asked for.
bool lzo_length_is_plausible(Size_t dwPayload, Size_t dwStored)
{
    if (dwPayload > (Size_t)(~(Size_t)0 - 4096) / 512)
        return true;
    return dwStored <= dwPayload * 512 + 4096;
}

void lzo_report_decompress_failure(int nResult)
{
    printf("internal error - decompression failed: %d\n", nResult);
}

// Expands the payload of a frame whose stored length was checked to fit
// sOut; answers the LZO result, LZO_E_ERROR for a short expansion.
int lzo_expand(const Caddr_t sFrame, Size_t dwFrameSize, Caddr_t sOut, Size_t dwStored)
{
    lzo_uint dwOutLen = dwStored;
    int nResult = lzo1c_decompress_safe(sFrame + LZO_FRAME_HEADER_SIZE, dwFrameSize - LZO_FRAME_HEADER_SIZE,
                                        sOut, &dwOutLen, nullptr);
    if (nResult == LZO_E_OK && dwOutLen != dwStored)
        nResult = LZO_E_ERROR;
    return nResult;
}

} // namespace

Bool_t LZOInit()
{
    if (lzo_init() != LZO_E_OK) {
        printf("internal error - lzo_init() failed !!!\n");
        printf("(this usually indicates a compiler bug - try recompiling without optimizations)\n");
        return FALSE;
    }
    return TRUE;
}

Size_t LZOEncodeBound(Size_t dwOrigSize)
{
    // Worst case of LZO1C: every 16 input bytes may cost one more, plus a
    // constant for the header and the end of stream.
    if (dwOrigSize > (~(Size_t)0 - 75) / 17 * 16)
        return 0;
    return dwOrigSize + dwOrigSize / 16 + 75;
}

namespace {

// The checks of an encode's input: the frame's bound, or 0 (with the
// message the failure prints, none for an unknown level) when it cannot be
// encoded.
Size_t lzo_encode_bound_checked(const Caddr_t sOrig, Size_t dwOrigSize, Count_t dwCompLevel)
{
    if (dwCompLevel != LZO_LEVEL_FAST && dwCompLevel != LZO_LEVEL_BEST)
        return 0;
    const Size_t dwBound = LZOEncodeBound(dwOrigSize);
    if ((sOrig == nullptr && dwOrigSize != 0) || dwBound == 0) {
        printf("out of memory\n");
        return 0;
    }
    return dwBound;
}

} // namespace

Bool_t LZOEncodeInto(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t sFrame, Size_t dwFrameCap, void *pWork,
                     SizeP_t pdwFinalSize, Count_t dwCompLevel)
{
    if (sFrame == nullptr || pWork == nullptr || pdwFinalSize == nullptr)
        return FALSE;
    const Size_t dwBound = lzo_encode_bound_checked(sOrig, dwOrigSize, dwCompLevel);
    if (dwBound == 0)
        return FALSE;
    if (dwFrameCap < dwBound) {
        printf("out of memory\n");
        return FALSE;
    }
    lzo_put_length(sFrame, dwOrigSize);

    static const unsigned char byEmpty = 0;
    const unsigned char *sSrc = sOrig != nullptr ? sOrig : &byEmpty;
    lzo_uint dwOutLen = dwFrameCap - LZO_FRAME_HEADER_SIZE;
    int nResult = dwCompLevel == LZO_LEVEL_FAST
                      ? lzo1c_3_compress(sSrc, dwOrigSize, sFrame + LZO_FRAME_HEADER_SIZE, &dwOutLen, pWork)
                      : lzo1c_6_compress(sSrc, dwOrigSize, sFrame + LZO_FRAME_HEADER_SIZE, &dwOutLen, pWork);
    if (nResult != LZO_E_OK) {
        printf("internal error - compression failed: %d\n", nResult);
        return FALSE;
    }
    *pdwFinalSize = dwOutLen + LZO_FRAME_HEADER_SIZE;
    return TRUE;
}

Bool_t LZOEncode(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t *asFinal, SizeP_t pdwFinalSize,
                 Count_t dwCompLevel)
{
    if (asFinal == nullptr || pdwFinalSize == nullptr)
        return FALSE;
    const Size_t dwFrameCap = lzo_encode_bound_checked(sOrig, dwOrigSize, dwCompLevel);
    if (dwFrameCap == 0)
        return FALSE;
    Caddr_t sFrame = (Caddr_t)malloc(dwFrameCap);
    void *pWork = malloc(LZO_WORK_AREA_SIZE);
    if (sFrame == nullptr || pWork == nullptr) {
        free(sFrame);
        free(pWork);
        printf("out of memory\n");
        return FALSE;
    }
    Size_t dwFinal = 0;
    const Bool_t bOk = LZOEncodeInto(sOrig, dwOrigSize, sFrame, dwFrameCap, pWork, &dwFinal, dwCompLevel);
    free(pWork);
    if (!bOk) {
        free(sFrame);
        return FALSE;
    }
    *asFinal = sFrame;
    *pdwFinalSize = dwFinal;
    return TRUE;
}

Bool_t LZODecode(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t *asFinal, SizeP_t pdwFinalSize)
{
    if (asFinal == nullptr || pdwFinalSize == nullptr)
        return FALSE;
    if (sOrig == nullptr || dwOrigSize < LZO_FRAME_HEADER_SIZE) {
        lzo_report_decompress_failure(LZO_E_INPUT_OVERRUN);
        return FALSE;
    }
    Size_t dwStored = lzo_get_length(sOrig);
    if (!lzo_length_is_plausible(dwOrigSize - LZO_FRAME_HEADER_SIZE, dwStored)) {
        lzo_report_decompress_failure(LZO_E_OUTPUT_OVERRUN);
        return FALSE;
    }
    // One byte at least, so that an empty frame still yields a buffer the
    // caller can free.
    Caddr_t sOut = (Caddr_t)malloc(dwStored != 0 ? dwStored : 1);
    if (sOut == nullptr) {
        printf("out of memory\n");
        return FALSE;
    }
    int nResult = lzo_expand(sOrig, dwOrigSize, sOut, dwStored);
    if (nResult != LZO_E_OK) {
        free(sOut);
        lzo_report_decompress_failure(nResult);
        return FALSE;
    }
    *asFinal = sOut;
    *pdwFinalSize = dwStored;
    return TRUE;
}

Bool_t LZODecode2(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t sFinal, Size_t dwFinalCapacity,
                  SizeP_t pdwFinalSize)
{
    if (sFinal == nullptr) {
        printf("out of memory\n");
        return FALSE;
    }
    if (pdwFinalSize == nullptr)
        return FALSE;
    if (sOrig == nullptr || dwOrigSize < LZO_FRAME_HEADER_SIZE) {
        lzo_report_decompress_failure(LZO_E_INPUT_OVERRUN);
        return FALSE;
    }
    Size_t dwStored = lzo_get_length(sOrig);
    if (dwStored > dwFinalCapacity) {
        lzo_report_decompress_failure(LZO_E_OUTPUT_OVERRUN);
        return FALSE;
    }
    int nResult = lzo_expand(sOrig, dwOrigSize, sFinal, dwStored);
    if (nResult != LZO_E_OK) {
        lzo_report_decompress_failure(nResult);
        return FALSE;
    }
    *pdwFinalSize = dwStored;
    return TRUE;
}
