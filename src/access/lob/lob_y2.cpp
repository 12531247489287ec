// Large objects, class y2: up to eight pieces of at most 8000 bytes, listed
// in position order by the locator's entries (page, file, piece bytes).
#include <algorithm>
#include <cstring>

#include "src/access/lob/lob_internal.h"
#include "src/os/os_elog.h"

namespace {

// Maps a position in the value to a piece and an offset in it, and keeps entry list, cursor and
// total size in step as pieces change. Each operation starts at the cursor set by lob_y2_seek,
// except append, which goes to the last piece. The page is changed first, then the entry, then the
// totals. While byMidFlag is 0, every piece but the last is full and a position can be found by
// division; changes that may break this set the flag, and seek then adds up the piece sizes.
RowIdPart_t &entry(LobInP_t p, Count16_t k)
{
    KV_ASSERT(k < LOB_Y2_MAX_PIECES);
    return p->liInfo.u.lobYtwoHeader[k];
}

// A piece is item 0 of its page, so the entry needs no item id and its wItemId field carries the
// piece size instead.
RowIdPart_t make_entry(RowIdPart_t rid, Size16_t wSize)
{
    rid.wItemId = wSize;
    return rid;
}

// The cursor on piece k at offset o.
void cursor_on(LobInP_t p, Count16_t k, Off16_t o)
{
    p->wItemNum = k;
    if (k < p->byYtwoNum) {
        // Page and size are copies of the entry, so after an entry changes the cursor must be set
        // again or go through set_piece_size.
        p->wCurDataPageId = lob_pid_of(entry(p, k));
        p->wCurSize = entry(p, k).wItemId;
    } else {
        p->wCurDataPageId = lob_pid_none();
        p->wCurSize = 0;
    }
    p->wOffset = o;
}

// After pieces went away: the piece now at index k at offset 0, or the end
// of the last piece when none is left there, or nothing at all.
void cursor_after_delete(LobInP_t p, Count16_t k)
{
    // If pieces 0 to 3 lose piece 3, the cursor goes to the end of piece 2; if they lose piece 1,
    // it goes to the start of the old piece 2.
    if (k < p->byYtwoNum)
        cursor_on(p, k, 0);
    else if (p->byYtwoNum > 0)
        cursor_on(p, (Count16_t)(p->byYtwoNum - 1), entry(p, (Count16_t)(p->byYtwoNum - 1)).wItemId);
    else
        cursor_on(p, 0, 0);
}

// A new entry at index k; the later entries move up.
bool insert_entry(LobInP_t p, Count16_t k, RowIdPart_t e)
{
    if (p->byYtwoNum >= LOB_Y2_MAX_PIECES) {
        acc_report_corrupt("large-object piece list");
        return false;
    }
    // Runs from the top down so that no entry is overwritten before it has moved. The check above
    // keeps index byYtwoNum within the list.
    for (int i = p->byYtwoNum; i > k; i--)
        entry(p, (Count16_t)i) = entry(p, (Count16_t)(i - 1));
    entry(p, k) = e;
    p->byYtwoNum++;
    return true;
}

// Drops m entries from index k by moving the later ones down. With four entries, k 1 and m 2,
// entry 3 moves to index 1 and two remain; m 0 changes nothing.
void remove_entries(LobInP_t p, Count16_t k, Count16_t m)
{
    for (int i = k; i + m < p->byYtwoNum; i++)
        entry(p, (Count16_t)i) = entry(p, (Count16_t)(i + m));
    p->byYtwoNum = (Id8_t)(p->byYtwoNum - m);
}

void set_piece_size(LobInP_t p, Count16_t k, Size16_t w)
{
    entry(p, k).wItemId = w;
    // wCurSize mirrors the entry under the cursor, and the callers compute their next offsets from
    // it.
    if (p->wItemNum == k)
        p->wCurSize = w;
}

// Places bytes as a new piece at index k.
bool place_at(LobInP_t p, Count16_t k, const Uint8_t *s, Size16_t w)
{
    RowIdPart_t rid = lob_insert_OnePage_y2orz(p, w, s);
    if (rid.QuadPart == ~0ull)
        return false;
    return insert_entry(p, k, make_entry(rid, w));
}

// The value becomes class y2 with one piece of the bytes (placed before the
// caller lets the old storage go).
bool become_y2(LobInP_t p, const Uint8_t *s, Size_t n, Off64_t lwPos)
{
    // The piece is stored first, so a failure returns with class and locator fields still
    // describing the old value.
    RowIdPart_t rid = lob_insert_OnePage_y2orz(p, (Size16_t)n, s);
    if (rid.QuadPart == ~0ull)
        return false;
    // Clears the whole union, so s must not point into the locator; lob_move_up passes a copy for
    // this reason.
    memset(&p->liInfo.u, 0, sizeof(p->liInfo.u));
    lob_set_class(p, LOB_CLASS_Y2);
    p->byYtwoNum = 1;
    entry(p, 0) = make_entry(rid, (Size16_t)n);
    p->byMidFlag = 0;
    p->liInfo.wTotalSize = n;
    p->lwTotalOffset = lwPos;
    cursor_on(p, 0, (Off16_t)lwPos);
    return true;
}

} // namespace

Bool_t lob_y2_seek(LobInP_t pLob, Off64_t lwOffset, Bool_t)
{
    if (pLob->byYtwoNum == 0) {
        cursor_on(pLob, 0, 0);
        return TRUE;
    }
    if (pLob->byMidFlag == 0) {
        // With full pieces, position 20000 is piece 2 at offset 4000.
        Count16_t k = (Count16_t)(lwOffset / LOB_PIECE_MAX);
        Off16_t o = (Off16_t)(lwOffset % LOB_PIECE_MAX);
        // The end of a value that fills its pieces has no piece of its own: total 16000 gives
        // piece 2 at offset 0, which becomes piece 1 at offset 8000.
        if (lwOffset == pLob->liInfo.wTotalSize && o == 0 && k > 0) {
            k--;
            o = LOB_PIECE_MAX;
        }
        if (k >= pLob->byYtwoNum) {
            acc_report_corrupt("large-object piece list");
            return FALSE;
        }
        cursor_on(pLob, k, o);
        return TRUE;
    }
    Size64_t before = 0;
    for (Count16_t k = 0; k < pLob->byYtwoNum; k++) {
        const Size64_t end = before + entry(pLob, k).wItemId;
        // A position on a boundary stops at the end of the earlier piece: with pieces of 3000 and
        // 5000, position 3000 is piece 0 at offset 3000. Read and write accept this and carry on
        // in the next piece.
        if (end >= lwOffset) {
            cursor_on(pLob, k, (Off16_t)(lwOffset - before));
            return TRUE;
        }
        before = end;
    }
    acc_report_corrupt("large-object piece list");
    return FALSE;
}

Bool_t lob_y2_read(LobInP_t pLob, Uint8_t *sDest, Size_t n)
{
    while (n > 0 && pLob->wItemNum < pLob->byYtwoNum) {
        // This is 0 when the cursor stands at the end of a piece; the loop then only steps to the
        // next one.
        const Size_t take = std::min<Size_t>(n, (Size_t)(pLob->wCurSize - pLob->wOffset));
        if (take > 0) {
            if (!lob_read_OnePage_y2orz(pLob, take, sDest))
                return FALSE;
            pLob->wOffset = (Off16_t)(pLob->wOffset + take);
            pLob->lwTotalOffset += take;
            sDest += take;
            n -= take;
        }
        // At the end of the last piece the cursor stays there instead of moving to an index
        // without an entry. lwTotalOffset has advanced by just the bytes copied.
        if (pLob->wOffset < pLob->wCurSize || pLob->wItemNum + 1 >= pLob->byYtwoNum)
            break;
        cursor_on(pLob, (Count16_t)(pLob->wItemNum + 1), 0);
    }
    return TRUE;
}

// Overwrites in place, so piece sizes and total stay as they are. With the cursor at 7000 of an
// 8000-byte piece, 3000 bytes put 1000 here and 2000 at the start of the next piece.
Bool_t lob_y2_write(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    const Size_t rest = (Size_t)(pLob->wCurSize - pLob->wOffset);
    if (n <= rest) {
        if (!lob_update_OnePage_y2orz(pLob, (Size16_t)n, (Size16_t)n, sSrc))
            return FALSE;
        pLob->wOffset = (Off16_t)(pLob->wOffset + n);
        pLob->lwTotalOffset += n;
        return TRUE;
    }
    if (rest > 0) {
        if (!lob_update_OnePage_y2orz(pLob, (Size16_t)rest, (Size16_t)rest, sSrc))
            return FALSE;
        pLob->wOffset = pLob->wCurSize;
        pLob->lwTotalOffset += rest;
        sSrc += rest;
        n -= rest;
    }
    while (n > 0) {
        if (pLob->wItemNum + 1 >= pLob->byYtwoNum) {
            acc_report_corrupt("large-object piece list");
            return FALSE;
        }
        cursor_on(pLob, (Count16_t)(pLob->wItemNum + 1), 0);
        const Size_t w = std::min<Size_t>(n, pLob->wCurSize);
        if (!lob_update_OnePage_y2orz(pLob, (Size16_t)w, (Size16_t)w, sSrc))
            return FALSE;
        pLob->wOffset = (Off16_t)w;
        pLob->lwTotalOffset += w;
        sSrc += w;
        n -= w;
    }
    return TRUE;
}

Bool_t lob_y2_append(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    KV_ASSERT(pLob->byYtwoNum > 0);
    const Count16_t last = (Count16_t)(pLob->byYtwoNum - 1);
    cursor_on(pLob, last, entry(pLob, last).wItemId);
    // The last piece is filled before new ones are added, which keeps the division in lob_y2_seek
    // valid. With 5000 bytes in it, appending 12000 adds 3000 here, then pieces of 8000 and 1000.
    const Size_t room = LOB_PIECE_MAX - pLob->wCurSize;
    const Size_t take = std::min(room, n);
    if (take > 0) {
        if (!lob_update_OnePage_y2orz(pLob, 0, (Size16_t)take, sSrc))
            return FALSE;
        set_piece_size(pLob, last, (Size16_t)(pLob->wCurSize + take));
        pLob->wOffset = pLob->wCurSize;
        pLob->liInfo.wTotalSize += take;
        pLob->lwTotalOffset = pLob->liInfo.wTotalSize;
        sSrc += take;
        n -= take;
    }
    while (n > 0) {
        const Size16_t w = (Size16_t)std::min<Size_t>(n, LOB_PIECE_MAX);
        const Count16_t k = pLob->byYtwoNum;
        if (!place_at(pLob, k, sSrc, w))
            return FALSE;
        cursor_on(pLob, k, w);
        pLob->liInfo.wTotalSize += w;
        pLob->lwTotalOffset = pLob->liInfo.wTotalSize;
        sSrc += w;
        n -= w;
    }
    return TRUE;
}

// Saves the bytes after the cursor, writes the new bytes over them, adds further pieces if needed
// and lets lob_insert_ytwo_write_tail put the saved bytes back behind the new ones.
Bool_t lob_y2_insert(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    const Count16_t k = pLob->wItemNum;
    const Size_t s = pLob->wCurSize, o = pLob->wOffset;
    const Size_t t = s - o;
    Uint8_t tail[LOB_PIECE_MAX];
    // The tail must be read before the update below, which replaces it on the page.
    if (t > 0 && !lob_read_current(pLob->wCurDataPageId, o, t, tail))
        return FALSE;
    Count16_t j = k;
    if (n <= LOB_PIECE_MAX - o) {
        if (!lob_update_OnePage_y2orz(pLob, (Size16_t)t, (Size16_t)n, sSrc))
            return FALSE;
        set_piece_size(pLob, k, (Size16_t)(o + n));
        pLob->wOffset = (Off16_t)(o + n);
        pLob->liInfo.wTotalSize += n - t;
    } else {
        const Size_t first = LOB_PIECE_MAX - o;
        if (!lob_update_OnePage_y2orz(pLob, (Size16_t)t, (Size16_t)first, sSrc))
            return FALSE;
        set_piece_size(pLob, k, LOB_PIECE_MAX);
        pLob->liInfo.wTotalSize += first - t;
        Size_t rem = n - first;
        const Uint8_t *q = sSrc + first;
        while (rem > 0) {
            const Size16_t w = (Size16_t)std::min<Size_t>(rem, LOB_PIECE_MAX);
            // Each further piece goes in right after the previous one, ahead of the old piece k +
            // 1, so the list stays in position order.
            if (!place_at(pLob, (Count16_t)(j + 1), q, w))
                return FALSE;
            j++;
            cursor_on(pLob, j, w);
            pLob->liInfo.wTotalSize += w;
            q += w;
            rem -= w;
        }
    }
    pLob->lwTotalOffset += n;
    // Here j is the piece holding the last new byte and wOffset is the place just after it, where
    // the tail belongs.
    return lob_insert_ytwo_write_tail(pLob, tail, t, j);
}

Bool_t lob_insert_ytwo_write_tail(LobInP_t pLob, const Uint8_t *sTail, Size_t t, Count16_t j)
{
    const Size_t room = LOB_PIECE_MAX - pLob->wOffset;
    const Off16_t o = pLob->wOffset;
    // Inserting 2000 bytes at offset 3000 of a full piece leaves a tail of 5000 and room for 3000:
    // piece j is filled to 8000 and the other 2000 bytes become a new piece after it.
    if (t > room) {
        if (room > 0 && !lob_update_OnePage_y2orz(pLob, 0, (Size16_t)room, sTail))
            return FALSE;
        set_piece_size(pLob, j, LOB_PIECE_MAX);
        pLob->liInfo.wTotalSize += room;
        if (!place_at(pLob, (Count16_t)(j + 1), sTail + room, (Size16_t)(t - room)))
            return FALSE;
        pLob->liInfo.wTotalSize += t - room;
        pLob->byMidFlag = 1;
    } else {
        if (t > 0 && !lob_update_OnePage_y2orz(pLob, 0, (Size16_t)t, sTail))
            return FALSE;
        set_piece_size(pLob, j, (Size16_t)(o + t));
        pLob->liInfo.wTotalSize += t;
        // A piece filled exactly to 8000 leaves the flag as it was.
        if (o + t != LOB_PIECE_MAX)
            pLob->byMidFlag = 1;
    }
    // The cursor ends between the new bytes and the tail, so a following insert continues there.
    pLob->wOffset = o;
    return TRUE;
}

Bool_t lob_y2_delete(LobInP_t pLob, Size_t n)
{
    const Count16_t k = pLob->wItemNum;
    const Size_t s = pLob->wCurSize, o = pLob->wOffset, a = s - o;
    if (n <= a) {
        // A piece is not kept with 0 bytes: its page item and entry go. The flag can stay, as
        // removing a whole piece leaves the others as full as before.
        if (n == a && o == 0) {
            if (!lob_delete_OnePage_y2orz(pLob))
                return FALSE;
            remove_entries(pLob, k, 1);
            cursor_after_delete(pLob, k);
        } else {
            if (!lob_update_OnePage_y2orz(pLob, (Size16_t)n, 0, NULL))
                return FALSE;
            set_piece_size(pLob, k, (Size16_t)(s - n));
            pLob->byMidFlag = 1;
        }
        pLob->liInfo.wTotalSize -= n;
        return TRUE;
    }
    // Piece k loses its tail (or goes whole), then the pieces after it.
    Count16_t firstGone = (Count16_t)(k + 1), gone = 0;
    if (a > 0) {
        if (o > 0) {
            if (!lob_update_OnePage_y2orz(pLob, (Size16_t)a, 0, NULL))
                return FALSE;
            set_piece_size(pLob, k, (Size16_t)o);
        } else {
            if (!lob_delete_OnePage_y2orz(pLob))
                return FALSE;
            firstGone = k;
            gone = 1;
        }
        pLob->liInfo.wTotalSize -= a;
    }
    pLob->byMidFlag = 1;
    Size_t rem = n - a;
    Count16_t i = (Count16_t)(k + 1);
    // Deleting 12000 bytes at offset 5000 of three full pieces cuts 3000 from piece 0, removes
    // piece 1 and takes 1000 from the front of piece 2, leaving pieces of 5000 and 7000.
    while (rem > 0) {
        if (i >= pLob->byYtwoNum) {
            acc_report_corrupt("large-object piece list");
            return FALSE;
        }
        cursor_on(pLob, i, 0);
        const Size_t w = pLob->wCurSize;
        if (w <= rem) {
            if (!lob_delete_OnePage_y2orz(pLob))
                return FALSE;
            gone++;
            rem -= w;
        } else {
            if (!lob_update_OnePage_y2orz(pLob, (Size16_t)rem, 0, NULL))
                return FALSE;
            set_piece_size(pLob, i, (Size16_t)(w - rem));
            pLob->liInfo.wTotalSize -= rem;
            rem = 0;
            break;
        }
        pLob->liInfo.wTotalSize -= w;
        i++;
    }
    // The entries of removed pieces stay in the list until here, so that i keeps addressing the
    // right piece during the loop. The removed ones are adjacent, so one call closes the gap.
    remove_entries(pLob, firstGone, gone);
    // The loop moved the cursor, so it is put back: on what is left of piece k, or where piece k
    // was if the deletion began at its start.
    if (o > 0)
        cursor_on(pLob, k, (Off16_t)o);
    else
        cursor_after_delete(pLob, k);
    return TRUE;
}

Bool_t lob_y2_empty(LobInP_t pLob)
{
    for (Count16_t k = 0; k < pLob->byYtwoNum; k++) {
        // The delete primitive takes its page from the cursor, so the cursor has to visit each
        // piece.
        cursor_on(pLob, k, 0);
        if (!lob_delete_OnePage_y2orz(pLob))
            return FALSE;
    }
    return TRUE;
}

// Same call as lob_y1_to_y2, since lob_move_up chooses the source of the bytes by the value's
// current class.
Bool_t lob_x_to_y2(LobInP_t pLob)
{
    return lob_move_up(pLob, become_y2);
}

Bool_t lob_y1_to_y2(LobInP_t pLob)
{
    return lob_move_up(pLob, become_y2);
}

// Takes exactly the first 8000 bytes of sBuffer as piece 0 and leaves the cursor at its end.
// pbFinish is FALSE because the caller still has to append whatever follows.
Bool_t lob_initx_to_y2(LobInP_t pLob, const Uint8_t *sBuffer, Bool_t *pbFinish)
{
    if (!become_y2(pLob, sBuffer, LOB_PIECE_MAX, LOB_PIECE_MAX))
        return FALSE;
    pLob->wOffset = LOB_PIECE_MAX;
    *pbFinish = FALSE;
    return TRUE;
}
