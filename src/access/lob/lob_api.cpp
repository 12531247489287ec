// Large objects: the public operations, the choice of class before growth
// and the dispatch to the class operations.
#include <cstring>

#include "src/access/lob/lob_internal.h"
#include "src/os/os_elog.h"

namespace {

Bool_t out_of_range()
{
    ELOGSetLastError_(LOB_ERR_OUT_OF_RANGE);
    return FALSE;
}

// The first bytes of an empty class x value, or growth of any value, before
// the class's append or insert (mode 0 append, 1 insert). *pbDone: the
// bytes were all stored already.
Bool_t grow(LobInP_t pLob, const Uint8_t *&s, Size_t &n, Mode_t mode, Bool_t *pbDone)
{
    *pbDone = FALSE;
    // The test below splits the first bytes of an empty class x value from growth of a value that
    // already has some. Both paths return TRUE with s and n untouched when the class operation
    // still has to store every byte.
    const Size64_t S = pLob->liInfo.wTotalSize;
    if (lob_class(pLob) == LOB_CLASS_X && S == 0) {
        if (n <= LOB_X_MAX && pLob->bEnableInRow)
            return TRUE;
        Bool_t bFinish = FALSE;
        if (!lob_up_for_initx(pLob, n, s, &bFinish))
            return FALSE;
        // A finished promotion has placed all n bytes. Otherwise exactly one piece is stored and
        // the class operation must add the rest: with n = LOB_PIECE_MAX + 10 the caller is left
        // with 10 bytes. The subtraction relies on bFinish being set whenever n is no larger than
        // one piece, or n would wrap.
        if (bFinish) {
            *pbDone = TRUE;
            return TRUE;
        }
        s += LOB_PIECE_MAX;
        n -= LOB_PIECE_MAX;
        return TRUE;
    }
    if (lob_class(pLob) == LOB_CLASS_X && S + n <= LOB_X_MAX && pLob->bEnableInRow)
        return TRUE;
    return lob_up(pLob, n, mode);
}

} // namespace

// Picks the smallest class that holds the grown value and moves the existing bytes there; the new
// bytes are still the caller's to store. Classes only move upwards here, and TRUE without a move
// means the present class has room.
Bool_t lob_up(LobInP_t pLob, Size_t len, Mode_t mode)
{
    const Size64_t T = pLob->liInfo.wTotalSize + len;
    switch (lob_class(pLob)) {
    case LOB_CLASS_X:
        if (T <= LOB_X_MAX && pLob->bEnableInRow)
            return TRUE;
        if (T <= LOB_PIECE_MAX)
            return lob_x_to_y1(pLob);
        if (T <= LOB_Y2_MAX)
            return lob_x_to_y2(pLob);
        return lob_x_to_z(pLob);
    case LOB_CLASS_Y1:
        if (T <= LOB_PIECE_MAX)
            return TRUE;
        if (T <= LOB_Y2_MAX)
            return lob_y1_to_y2(pLob);
        return lob_y1_to_z(pLob);
    case LOB_CLASS_Y2: {
        // With no pieces there is no last entry to measure, and byYtwoNum - 1 below would index
        // before the array.
        if (pLob->byYtwoNum == 0)
            return lob_y2_to_z(pLob);
        // An append fills the last piece, an insert the piece under the cursor. The index is
        // clamped to the last piece on the next line, because wItemNum may not name an existing
        // one.
        const Count16_t k = mode == 0 ? (Count16_t)(pLob->byYtwoNum - 1) : pLob->wItemNum;
        const Size_t size =
            pLob->liInfo.u.lobYtwoHeader[k < pLob->byYtwoNum ? k : pLob->byYtwoNum - 1].wItemId;
        const Size_t room = LOB_PIECE_MAX - size;
        if (len <= room)
            return TRUE;
        // Bytes beyond the room need new pieces, rounded up. With 3 pieces, 100 bytes of room and
        // len 150, the 50 left over take one more, so need is 4. The value stays class y2 while
        // need is within LOB_Y2_MAX_PIECES.
        const Size_t need = pLob->byYtwoNum + (len - room + LOB_PIECE_MAX - 1) / LOB_PIECE_MAX;
        if (need <= LOB_Y2_MAX_PIECES)
            return TRUE;
        return lob_y2_to_z(pLob);
    }
    default:
        return TRUE;
    }
}

Bool_t lob_up_for_initx(LobInP_t pLob, Size_t len, const Uint8_t *sBuffer, Bool_t *pbFinish)
{
    // FALSE here means that no promotion applies, which a caller can't tell from a failure. That
    // is why grow tests the same condition first and never gets here with bytes that fit in the
    // row.
    if (len <= LOB_X_MAX && pLob->bEnableInRow)
        return FALSE;
    if (len <= LOB_PIECE_MAX)
        return lob_initx_to_y1(pLob, sBuffer, len, pbFinish);
    if (len <= LOB_Y2_MAX)
        return lob_initx_to_y2(pLob, sBuffer, pbFinish);
    return lob_initx_to_z(pLob, sBuffer, pbFinish);
}

Bool_t LOBAppend(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize)
{
    if (dwSize == 0)
        return TRUE;
    // Set before anything is stored, so a failed append also leaves the descriptor marked as
    // changed. An append of zero bytes has already returned and marks nothing.
    hLob->isModify = 1;
    const Uint8_t *s = sBuffer;
    Bool_t bDone = FALSE;
    if (!grow(hLob, s, dwSize, 0, &bDone))
        return FALSE;
    if (bDone)
        return TRUE;
    // The class is read again after grow, which may have changed it. For the same reason s and
    // dwSize are passed on instead of the original buffer start: grow may have stored the first
    // piece.
    switch (lob_class(hLob)) {
    case LOB_CLASS_X:
        return lob_x_append(hLob, s, dwSize);
    case LOB_CLASS_Y1:
        return lob_y1_append(hLob, s, dwSize);
    case LOB_CLASS_Y2:
        return lob_y2_append(hLob, s, dwSize);
    default:
        return lob_z_append(hLob, s, dwSize);
    }
}

Bool_t LOBWrite(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize, LOBOpeType_t wLobOpeType, Size_t *pRealOpeSize)
{
    if (pRealOpeSize != NULL)
        *pRealOpeSize = 0;
    if (dwSize == 0)
        return TRUE;
    if (wLobOpeType == LOB_OPE_INSERT) {
        hLob->isModify = 1;
        const Uint8_t *s = sBuffer;
        Bool_t bDone = FALSE;
        if (!grow(hLob, s, dwSize, 1, &bDone))
            return FALSE;
        if (bDone)
            return TRUE;
        switch (lob_class(hLob)) {
        case LOB_CLASS_X:
            return lob_x_insert(hLob, s, dwSize);
        case LOB_CLASS_Y1:
            return lob_y1_insert(hLob, s, dwSize);
        case LOB_CLASS_Y2:
            return lob_y2_insert(hLob, s, dwSize);
        default:
            return lob_z_insert(hLob, s, dwSize);
        }
    }
    if (wLobOpeType != LOB_OPE_DELETE && wLobOpeType != LOB_OPE_WRITE)
        return FALSE;
    // Delete and overwrite work only on existing bytes, so they need the cursor before the end;
    // insert has returned above and may stand at the end. The subtraction needs lwTotalOffset <=
    // wTotalSize, which LOBSeek enforces.
    const Size64_t left = hLob->liInfo.wTotalSize - hLob->lwTotalOffset;
    if (left == 0)
        return out_of_range();
    // A request past the end is shortened, not refused: size 100, cursor 90 and dwSize 25 give 10,
    // and that is the count reported.
    if (dwSize > left)
        dwSize = (Size_t)left;
    hLob->isModify = 1;
    Bool_t bOk;
    if (wLobOpeType == LOB_OPE_DELETE) {
        switch (lob_class(hLob)) {
        case LOB_CLASS_X:
            bOk = lob_x_delete(hLob, dwSize);
            break;
        case LOB_CLASS_Y1:
            bOk = lob_y1_delete(hLob, dwSize);
            break;
        case LOB_CLASS_Y2:
            bOk = lob_y2_delete(hLob, dwSize);
            break;
        default:
            bOk = lob_z_delete(hLob, dwSize);
            break;
        }
    } else {
        switch (lob_class(hLob)) {
        case LOB_CLASS_X:
            bOk = lob_x_write(hLob, sBuffer, dwSize);
            break;
        case LOB_CLASS_Y1:
            bOk = lob_y1_write(hLob, sBuffer, dwSize);
            break;
        case LOB_CLASS_Y2:
            bOk = lob_y2_write(hLob, sBuffer, dwSize);
            break;
        default:
            bOk = lob_z_write(hLob, sBuffer, dwSize);
            break;
        }
    }
    if (pRealOpeSize != NULL)
        *pRealOpeSize = dwSize;
    return bOk;
}

Bool_t LOBRead(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize, Size_t *pRealReSize)
{
    if (pRealReSize != NULL)
        *pRealReSize = 0;
    if (dwSize == 0)
        return TRUE;
    const Size64_t left = hLob->liInfo.wTotalSize - hLob->lwTotalOffset;
    // At the end of the value, and so for any nonzero read of an empty one, the read fails with an
    // error instead of succeeding with zero bytes.
    if (left == 0)
        return out_of_range();
    if (dwSize > left)
        dwSize = (Size_t)left;
    Bool_t bOk;
    switch (lob_class(hLob)) {
    case LOB_CLASS_X:
        bOk = lob_x_read(hLob, sBuffer, dwSize);
        break;
    case LOB_CLASS_Y1:
        bOk = lob_y1_read(hLob, sBuffer, dwSize);
        break;
    case LOB_CLASS_Y2:
        bOk = lob_y2_read(hLob, sBuffer, dwSize);
        break;
    default:
        bOk = lob_z_read(hLob, sBuffer, dwSize);
        break;
    }
    if (pRealReSize != NULL)
        *pRealReSize = dwSize;
    return bOk;
}

Bool_t LOBSeek(Lob_t hLob, Off64_t lwOffset, Bool_t isUpdate)
{
    // An offset equal to the size is allowed, since that is where an insert at the end stands.
    if (lwOffset > hLob->liInfo.wTotalSize)
        return out_of_range();
    hLob->lwTotalOffset = lwOffset;
    // Classes y2 and z also have to find the piece or page holding the offset; for x and y1
    // lwTotalOffset is all the seek sets.
    if (lob_class(hLob) == LOB_CLASS_Y2)
        return lob_y2_seek(hLob, lwOffset, isUpdate);
    if (lob_class(hLob) == LOB_CLASS_Z)
        return lob_z_seek(hLob, lwOffset, isUpdate);
    return TRUE;
}

Bool_t LOBEmpty(Lob_t hLob)
{
    hLob->isModify = 1;
    switch (lob_class(hLob)) {
    case LOB_CLASS_Y1:
        if (!lob_y1_empty(hLob))
            return FALSE;
        break;
    case LOB_CLASS_Y2:
        if (!lob_y2_empty(hLob))
            return FALSE;
        break;
    // Class z returns directly and skips the shared reset below, so its descriptor is left to
    // lob_z_empty. Class x has no outside storage and needs just the reset.
    case LOB_CLASS_Z:
        return lob_z_empty(hLob);
    default:
        break;
    }
    lob_reset_empty(hLob, true);
    return TRUE;
}

Bool_t LOBDisableInRow(Lob_t hLob)
{
    // The flag is kept twice: lob_store_locator writes the bit from bEnableInRow, while code
    // copying byTypeId sees the bit. Both must change together.
    hLob->bEnableInRow = 0;
    hLob->liInfo.byTypeId &= (Uint8_t)~LOB_INROW_BIT;
    // Bytes held in the row have to leave it now. An empty class x value can stay, because grow
    // sends its first bytes out of the row once bEnableInRow is 0.
    if (lob_class(hLob) == LOB_CLASS_X && hLob->liInfo.wTotalSize > 0)
        return lob_x_to_y1(hLob);
    return TRUE;
}

Bool_t LOBSync(Lob_t hLob)
{
    // Work remains only for a class y1 value that names no row yet (all ones) and still has its
    // bytes in the work buffer.
    if (lob_class(hLob) != LOB_CLASS_Y1 || hLob->liInfo.u.lobYoneHeader.QuadPart != ~0ull ||
        hLob->sBufferForY1 == NULL)
        return TRUE;
    return lob_y1_sync(hLob);
}
