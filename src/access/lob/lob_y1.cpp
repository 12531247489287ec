// Large objects, class y1: the value in one heap row of its segment (one
// attribute: a u32 length that counts itself, then the bytes). Changes are
// gathered in a work buffer of the same form and stored once, by LOBSync.
#include <cstring>

#include "os/bytes.h"
#include "src/access/lob/lob_internal.h"
#include "src/os/os_elog.h"

namespace {

// Keeps the value either in a stored row or in the work buffer, and an all-ones row id marks the
// second state. Append, insert and write pull the row into the buffer on first use, and
// lob_y1_sync puts it back as a new row. Read, delete and empty need the stored row and fail with
// LOB_ERR_UNSYNCED while changes are pending. The last functions move values into this class from
// x, and out of it to a larger class.
bool has_row_ops()
{
    const LobRowOps_t *o = lob_row_ops();
    if (o->pfnInsert == NULL || o->pfnFetch == NULL || o->pfnDelete == NULL) {
        ELOGSetLastError_(LOB_ERR_NO_ROW_SERVICE);
        return false;
    }
    return true;
}

bool row_stored(const LobIn_t *p)
{
    return p->liInfo.u.lobYoneHeader.QuadPart != ~0ull;
}

// The stored row's bytes (without the length word) into sOut, room 8000.
bool fetch_row(LobInP_t pLob, Uint8_t *sOut, Size_t *pdwSize)
{
    if (!has_row_ops())
        return false;
    Uint8_t buf[LOB_Y1_BUF_SIZE];
    Size_t dw = 0;
    if (!lob_row_ops()->pfnFetch(pLob, pLob->liInfo.u.lobYoneHeader, buf, sizeof(buf), &dw))
        return false;
    // The length word counts itself, so 100 bytes of value give 104. A size under 4 would make the
    // subtraction below wrap around.
    if (dw < 4 || dw > sizeof(buf) || kv_get_le32(buf) != dw) {
        acc_report_corrupt("large-object row");
        return false;
    }
    memcpy(sOut, buf + 4, dw - 4);
    *pdwSize = dw - 4;
    return true;
}

// The work buffer, made from the stored row on the first change (the row is
// then deleted and the row id all ones).
bool ensure_buffer(LobInP_t pLob)
{
    if (pLob->sBufferForY1 != NULL)
        return true;
    Caddr_t b = (Caddr_t)lob_heap_alloc(LOB_Y1_BUF_SIZE);
    if (b == NULL)
        return false;
    Size_t dw = 0;
    if (row_stored(pLob)) {
        // The row is deleted only after its bytes are in the buffer. Either failure drops the
        // buffer and leaves the row id as it was.
        if (!fetch_row(pLob, b + 4, &dw) || !lob_row_ops()->pfnDelete(pLob, pLob->liInfo.u.lobYoneHeader)) {
            lob_heap_free(b);
            return false;
        }
    }
    // Without a stored row dw is still 0, so the buffer starts as an empty value with length word
    // 4.
    kv_put_le32(b, (Uint32_t)(dw + 4));
    pLob->sBufferForY1 = b;
    pLob->liInfo.u.lobYoneHeader.QuadPart = ~0ull;
    return true;
}

// Sets the total size and the buffer's length word together; lob_y1_sync asserts that they differ
// by exactly 4.
void buffer_set_size(LobInP_t pLob, Size64_t S)
{
    pLob->liInfo.wTotalSize = S;
    kv_put_le32(pLob->sBufferForY1, (Uint32_t)(S + 4));
}

// A new work buffer holding the n bytes; the value becomes a changed y1.
bool new_buffer_with(LobInP_t pLob, const Uint8_t *s, Size_t n)
{
    KV_ASSERT(n <= LOB_PIECE_MAX);
    Caddr_t b = (Caddr_t)lob_heap_alloc(LOB_Y1_BUF_SIZE);
    if (b == NULL)
        return false;
    // The copy must come before the row id is set: s may point at xdata, which shares the union
    // with lobYoneHeader.
    memcpy(b + 4, s, n);
    kv_put_le32(b, (Uint32_t)(n + 4));
    lob_heap_free(pLob->sBufferForY1);
    pLob->sBufferForY1 = b;
    pLob->liInfo.u.lobYoneHeader.QuadPart = ~0ull;
    lob_set_class(pLob, LOB_CLASS_Y1);
    return true;
}

Bool_t unsynced()
{
    ELOGSetLastError_(LOB_ERR_UNSYNCED);
    return FALSE;
}

} // namespace

Bool_t lob_y1_append(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    if (!ensure_buffer(pLob))
        return FALSE;
    const Size64_t S = pLob->liInfo.wTotalSize;
    KV_ASSERT(S + n <= LOB_PIECE_MAX);
    memcpy(pLob->sBufferForY1 + 4 + S, sBuffer, n);
    buffer_set_size(pLob, S + n);
    pLob->lwTotalOffset = S + n;
    return TRUE;
}

Bool_t lob_y1_insert(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    if (!ensure_buffer(pLob))
        return FALSE;
    const Size64_t S = pLob->liInfo.wTotalSize, p = pLob->lwTotalOffset;
    KV_ASSERT(S + n <= LOB_PIECE_MAX && p <= S);
    Uint8_t *d = pLob->sBufferForY1 + 4;
    // Opens a gap of n bytes at the cursor; memmove is needed because the old and new places of
    // the tail can overlap.
    memmove(d + p + n, d + p, (size_t)(S - p));
    memcpy(d + p, sBuffer, n);
    buffer_set_size(pLob, S + n);
    pLob->lwTotalOffset = p + n;
    return TRUE;
}

Bool_t lob_y1_write(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n)
{
    if (!ensure_buffer(pLob))
        return FALSE;
    KV_ASSERT(pLob->lwTotalOffset + n <= pLob->liInfo.wTotalSize);
    memcpy(pLob->sBufferForY1 + 4 + pLob->lwTotalOffset, sBuffer, n);
    pLob->lwTotalOffset += n;
    return TRUE;
}

Bool_t lob_y1_read(LobInP_t pLob, Uint8_t *sBuffer, Size_t n)
{
    if (!row_stored(pLob))
        return unsynced();
    Uint8_t buf[LOB_PIECE_MAX];
    Size_t dw = 0;
    if (!fetch_row(pLob, buf, &dw))
        return FALSE;
    // Checks against the size found in the row, not wTotalSize, so a locator that disagrees with
    // its row is reported instead of reading past the fetched bytes.
    if (pLob->lwTotalOffset + n > dw) {
        acc_report_corrupt("large-object row");
        return FALSE;
    }
    memcpy(sBuffer, buf + pLob->lwTotalOffset, n);
    pLob->lwTotalOffset += n;
    return TRUE;
}

// Unlike the other changes this one is stored at once: the shortened value goes into a new row, so
// the row id changes while the cursor stays.
Bool_t lob_y1_delete(LobInP_t pLob, Size_t n)
{
    if (!row_stored(pLob))
        return unsynced();
    Uint8_t *b = (Uint8_t *)lob_heap_alloc(LOB_Y1_BUF_SIZE);
    if (b == NULL)
        return FALSE;
    Size_t dw = 0;
    const Size64_t p = pLob->lwTotalOffset;
    Bool_t bOk = FALSE;
    if (fetch_row(pLob, b + 4, &dw)) {
        if (p + n > dw) {
            acc_report_corrupt("large-object row");
        } else {
            // With dw 1000, p 100 and n 50, the 850 bytes from 150 on move down to 100 and the
            // length word becomes 954.
            memmove(b + 4 + p, b + 4 + p + n, (size_t)(dw - p - n));
            kv_put_le32(b, (Uint32_t)(dw - n + 4));
            if (lob_row_ops()->pfnDelete(pLob, pLob->liInfo.u.lobYoneHeader)) {
                pLob->liInfo.u.lobYoneHeader.QuadPart = ~0ull;
                RowIdPart_t rid = lob_row_ops()->pfnInsert(pLob, b, dw - n + 4);
                if (rid.QuadPart != ~0ull) {
                    pLob->liInfo.u.lobYoneHeader = rid;
                    pLob->liInfo.wTotalSize = dw - n;
                    bOk = TRUE;
                }
            }
        }
    }
    lob_heap_free(b);
    return bOk;
}

Bool_t lob_y1_empty(LobInP_t pLob)
{
    if (!row_stored(pLob))
        return unsynced();
    if (!has_row_ops())
        return FALSE;
    return lob_row_ops()->pfnDelete(pLob, pLob->liInfo.u.lobYoneHeader);
}

// Call only with a work buffer present and no stored row. On success the two states swap: the
// buffer is freed and the locator holds the new row id.
Bool_t lob_y1_sync(LobInP_t pLob)
{
    KV_ASSERT(pLob->sBufferForY1 != NULL && !row_stored(pLob));
    if (!has_row_ops())
        return FALSE;
    const Uint32_t dw = kv_get_le32(pLob->sBufferForY1);
    KV_ASSERT(dw == pLob->liInfo.wTotalSize + 4);
    RowIdPart_t rid = lob_row_ops()->pfnInsert(pLob, pLob->sBufferForY1, dw);
    // A failed insert keeps the buffer: the bytes are in no row yet.
    if (rid.QuadPart == ~0ull)
        return FALSE;
    lob_heap_free(pLob->sBufferForY1);
    pLob->sBufferForY1 = NULL;
    pLob->liInfo.u.lobYoneHeader = rid;
    return TRUE;
}

Bool_t lob_x_to_y1(LobInP_t pLob)
{
    return new_buffer_with(pLob, pLob->liInfo.u.xdata, (Size_t)pLob->liInfo.wTotalSize) ? TRUE : FALSE;
}

// Starts a value directly in the work buffer. All n bytes are taken, so pbFinish tells the caller
// that nothing is left to append.
Bool_t lob_initx_to_y1(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n, Bool_t *pbFinish)
{
    if (!new_buffer_with(pLob, sBuffer, n))
        return FALSE;
    pLob->liInfo.wTotalSize = n;
    pLob->lwTotalOffset = n;
    *pbFinish = TRUE;
    return TRUE;
}

// Works in two modes on whichever form holds the value. Without bDrop it copies the bytes out and
// changes nothing; with bDrop it releases the buffer or deletes the row, and sOut is not touched.
Bool_t lob_y1_take_bytes(LobInP_t pLob, Uint8_t *sOut, Size_t *pdwSize, bool bDrop)
{
    if (pLob->sBufferForY1 != NULL) {
        const Size_t dw = kv_get_le32(pLob->sBufferForY1) - 4;
        if (!bDrop)
            memcpy(sOut, pLob->sBufferForY1 + 4, dw);
        *pdwSize = dw;
        if (bDrop) {
            lob_heap_free(pLob->sBufferForY1);
            pLob->sBufferForY1 = NULL;
        }
        return TRUE;
    }
    if (!bDrop)
        return fetch_row(pLob, sOut, pdwSize);
    if (!has_row_ops())
        return FALSE;
    return lob_row_ops()->pfnDelete(pLob, pLob->liInfo.u.lobYoneHeader);
}

// Moves an x or y1 value to a larger class through the callback become, which gets the bytes and
// the old cursor position.
Bool_t lob_move_up(LobInP_t pLob, bool (*become)(LobInP_t, const Uint8_t *, Size_t, Off64_t))
{
    Uint8_t b[LOB_PIECE_MAX];
    Size_t n = 0;
    if (lob_class(pLob) == LOB_CLASS_X) {
        n = (Size_t)pLob->liInfo.wTotalSize;
        // The bytes are copied out because become may clear the union that holds xdata, as
        // become_y2 does.
        memcpy(b, pLob->liInfo.u.xdata, n);
        return become(pLob, b, n, pLob->lwTotalOffset) ? TRUE : FALSE;
    }
    KV_ASSERT(lob_class(pLob) == LOB_CLASS_Y1);
    if (!lob_y1_take_bytes(pLob, b, &n, false))
        return FALSE;
    // This copy keeps the old row id and buffer pointer, which become may overwrite in the
    // locator. The final drop works on the copy, so it releases the old storage and not the new.
    LobIn_t old = *pLob;
    if (!become(pLob, b, n, pLob->lwTotalOffset))
        return FALSE;
    // The old row or work buffer goes only once the bytes are in place.
    pLob->sBufferForY1 = NULL;
    Size_t dw = 0;
    return lob_y1_take_bytes(&old, NULL, &dw, true);
}
