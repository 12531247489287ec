// Large objects, class x: the bytes inside the locator (xdata), at most 600.
#include <cstring>

#include "src/access/lob/lob_internal.h"

// Edits the value by moving bytes within xdata, with no page or row involved. Append works at the
// end and the others at lwTotalOffset; all but delete leave the cursor just past the bytes
// handled. The caller must have checked the sizes, since they are only asserted here.
Bool_t lob_x_append(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    const Size64_t S = pLob->liInfo.wTotalSize;
    KV_ASSERT(S + n <= LOB_X_MAX);
    memcpy(pLob->liInfo.u.xdata + S, sBuffer, n);
    pLob->liInfo.wTotalSize = S + n;
    pLob->lwTotalOffset = S + n;
    return TRUE;
}

Bool_t lob_x_insert(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    const Size64_t S = pLob->liInfo.wTotalSize, p = pLob->lwTotalOffset;
    KV_ASSERT(S + n <= LOB_X_MAX && p <= S);
    // The tail moves first, or the new bytes would overwrite it. With S 10, p 4 and n 3, bytes 4
    // to 9 go to 7 to 12.
    memmove(pLob->liInfo.u.xdata + p + n, pLob->liInfo.u.xdata + p, (size_t)(S - p));
    memcpy(pLob->liInfo.u.xdata + p, sBuffer, n);
    pLob->liInfo.wTotalSize = S + n;
    pLob->lwTotalOffset = p + n;
    return TRUE;
}

Bool_t lob_x_write(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    KV_ASSERT(pLob->lwTotalOffset + n <= pLob->liInfo.wTotalSize);
    memcpy(pLob->liInfo.u.xdata + pLob->lwTotalOffset, sBuffer, n);
    pLob->lwTotalOffset += n;
    return TRUE;
}

Bool_t lob_x_read(LobInP_t pLob, Uint8_t *sBuffer, Size_t n)
{
    KV_ASSERT(pLob->lwTotalOffset + n <= pLob->liInfo.wTotalSize);
    memcpy(sBuffer, pLob->liInfo.u.xdata + pLob->lwTotalOffset, n);
    pLob->lwTotalOffset += n;
    return TRUE;
}

Bool_t lob_x_delete(LobInP_t pLob, Size_t n)
{
    const Size64_t S = pLob->liInfo.wTotalSize, p = pLob->lwTotalOffset;
    KV_ASSERT(p + n <= S);
    // The cursor stays at p, which now addresses the first byte after the deleted range.
    memmove(pLob->liInfo.u.xdata + p, pLob->liInfo.u.xdata + p + n, (size_t)(S - p - n));
    pLob->liInfo.wTotalSize = S - n;
    return TRUE;
}
