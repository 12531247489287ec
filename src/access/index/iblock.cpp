// Non-leaf index page (see iblock.h).
#include "access/iblock.h"

#include <cstdio>
#include <cstring>

#include "access/acc_errors.h"
#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/storage/logrec/lr.h"

namespace {

// Header fields, as offsets from the header's start (page byte 48).
constexpr Size_t kHdr = 48;
// Header offsets of the sibling links, counters and key offsets. Keys are stored from IBLOCK_END
// downwards and kMark is the lowest byte in use. kFree counts every free byte, including holes
// left by deleted items, so it can exceed the contiguous space that gap() measures. kLow and kHigh
// hold key offsets, or IBLOCK_NO_KEY.
constexpr Size_t kPrev = 0, kNext = 8, kSmo = 16, kCount = 20, kFree = 22, kMark = 24, kLow = 26, kHigh = 28;
// The directory holds one u16 offset per item and grows upwards towards kMark. Entry 3 is at
// header offset 32 + 2 * 3 = 38, which is page byte 86.
constexpr Size_t kDir = 32;

Uint8_t *hp(PageP_t p)
{
    return (Uint8_t *)p + kHdr;
}
Uint16_t get16(PageP_t p, Size_t off)
{
    return kv_get_le16(hp(p) + off);
}
void put16(PageP_t p, Size_t off, Uint16_t v)
{
    kv_put_le16(hp(p) + off, v);
}
Uint16_t count(PageP_t p)
{
    return get16(p, kCount);
}
Uint16_t dir(PageP_t p, Size_t i)
{
    return get16(p, kDir + 2 * i);
}
void set_dir(PageP_t p, Size_t i, Uint16_t v)
{
    put16(p, kDir + 2 * i, v);
}

PageIdPart_t get_pid(PageP_t p, Size_t off)
{
    PageIdPart_t id;
    id.QuadPart = kv_get_le64(hp(p) + off);
    return id;
}

void put_pid(PageP_t p, Size_t off, PageIdPart_t id)
{
    kv_put_le64(hp(p) + off, id.QuadPart);
}

PageIdPart_t pid_none()
{
    PageIdPart_t id;
    id.QuadPart = INVALID_ID64;
    return id;
}

// A packed page id as the record carries it.
PageIdPart_t pid_packed(Uint64_t q)
{
    PageIdPart_t id;
    id.QuadPart = q;
    return id;
}

// Returns false so that a check can report and fail in one return statement; in the Bool_t
// functions the value becomes FALSE.
bool corrupt(const char *szWhat)
{
    acc_report_corrupt(szWhat);
    return false;
}

// Sets a different error from corrupt(), so a caller can tell a full page from a damaged one.
bool no_room()
{
    ELOGSetLastErrorNoMsg(ACC_ERR_NO_ROOM);
    return false;
}

// The directory and watermark lie inside the page.
bool header_ok(PageP_t p)
{
    // Worked out in Size_t, so even a count of 65535 cannot wrap round and pass the test below.
    Size_t dwDirEnd = kDir + 2 * (Size_t)count(p);
    Size_t dwMark = get16(p, kMark);
    if (dwDirEnd > dwMark || dwMark > IBLOCK_END || get16(p, kFree) > IBLOCK_EMPTY_FREE) {
        return corrupt("non-leaf page header outside its page");
    }
    return true;
}

// A stored key (u16 size, bytes, plus dwTail bytes) at header offset off.
bool key_at(PageP_t p, Size_t off, Size_t dwTail, Size16_t *pwSize)
{
    // The offset must lie behind the directory, and the two size bytes must be inside the page
    // before they are read. dwTail is 8 for an item, whose child id follows the key, and 0 for a
    // low or high key.
    if (off < kDir + 2 * (Size_t)count(p) || off + 2 > IBLOCK_END) {
        return corrupt("non-leaf page offset outside the item area");
    }
    Size16_t w = get16(p, off);
    if (off + 2 + w + dwTail > IBLOCK_END) {
        return corrupt("non-leaf page key size past the page end");
    }
    *pwSize = w;
    return true;
}

Size_t gap(PageP_t p)
{
    // Contiguous bytes between the directory's end and the watermark. With kMark 1000 and 10 items
    // this is 1000 - 32 - 20 = 948. The subtraction is unsigned, so the header must already
    // satisfy header_ok().
    return (Size_t)get16(p, kMark) - kDir - 2 * (Size_t)count(p);
}

enum HighForm { kNone, kShared, kSeparate };

// The high key is either absent, the key of an item (its offset is that
// item's directory entry; normally the last item), or a key stored on its
// own. *pShared receives the item of a shared key.
HighForm high_form(PageP_t p, Size_t *pShared = nullptr)
{
    Uint16_t h = get16(p, kHigh);
    if (h == IBLOCK_NO_KEY) {
        return kNone;
    }
    // Offsets are compared, not key bytes: a separately stored key equal to an item's key still
    // counts as kSeparate. The search runs from the end because the last item is the usual match.
    for (Size_t i = count(p); i-- > 0;) {
        if (dir(p, i) == h) {
            if (pShared != nullptr) {
                *pShared = i;
            }
            return kShared;
        }
    }
    return kSeparate;
}

// Writes a u16-sized key below the watermark and answers its offset.
bool place_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize, Size_t *pOff)
{
    // Both limits must hold: gap() protects the directory from being overwritten, and kFree must
    // not fall below zero when the size is taken off.
    if (gap(p) < (Size_t)wSize + 2 || get16(p, kFree) < wSize + 2) {
        return corrupt("non-leaf page without room for its own key");
    }
    // With kMark 1000 and a 20-byte key the offset is 978: the size goes to 978, the key to 980 up
    // to 999, kMark becomes 978 and kFree drops by 22.
    Size_t off = get16(p, kMark) - wSize - 2;
    put16(p, off, wSize);
    memmove(hp(p) + off + 2, sKey, wSize);
    put16(p, kMark, (Uint16_t)off);
    put16(p, kFree, (Uint16_t)(get16(p, kFree) - wSize - 2));
    *pOff = off;
    return true;
}

// The low key gets its own copy of the bytes; unlike the high key it is never looked up among the
// items, so deleting an item cannot affect it.
bool init_low_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize)
{
    Size_t off;
    if (!place_key(p, sKey, wSize, &off)) {
        return false;
    }
    put16(p, kLow, (Uint16_t)off);
    return true;
}

bool init_high_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize)
{
    Size_t off;
    if (!place_key(p, sKey, wSize, &off)) {
        return false;
    }
    put16(p, kHigh, (Uint16_t)off);
    return true;
}

// Drops the high key; a separate one gives its bytes back.
bool remove_high_key(PageP_t p)
{
    // A shared key's bytes belong to its item and are credited when that item is deleted, so only
    // a separate key is credited here. The watermark stays where it is, and the bytes remain a
    // hole until iblock_compress() runs.
    if (high_form(p) == kSeparate) {
        Size16_t w;
        if (!key_at(p, get16(p, kHigh), 0, &w)) {
            return false;
        }
        put16(p, kFree, (Uint16_t)(get16(p, kFree) + w + 2));
    }
    put16(p, kHigh, IBLOCK_NO_KEY);
    return true;
}

// Makes the high key share the last item's bytes, at no cost in space. A separate high key must
// have gone through remove_high_key() first, or its bytes would never return to kFree. An empty
// page has no last entry to share.
void reset_high_key(PageP_t p)
{
    KV_ASSERT(count(p) > 0);
    put16(p, kHigh, dir(p, count(p) - 1));
}

// Opens or closes one directory slot. Both directions rely on kCount still holding the count from
// before the change. With 5 entries and from = 2, up moves entries 2 to 4 into 3 to 5, and down
// moves entries 3 and 4 into 2 and 3.
void shift_dir(PageP_t p, Size_t from, bool up)
{
    Size_t n = count(p);
    Uint8_t *d = hp(p) + kDir;
    if (up) {
        memmove(d + 2 * (from + 1), d + 2 * from, 2 * (n - from));
    } else {
        memmove(d + 2 * from, d + 2 * (from + 1), 2 * (n - from - 1));
    }
}

// Places an item without compacting; the caller has made the gap.
bool place_item(PageP_t p, Size_t id, const Uint8_t *sKey, Size16_t wSize, PageIdPart_t pip)
{
    Size_t need = (Size_t)wSize + IBLOCK_ITEM_COST;
    if (gap(p) < need || get16(p, kFree) < need) {
        return no_room();
    }
    // The directory grows by two bytes here, which the gap test above has already included, so it
    // cannot run into the stored keys.
    shift_dir(p, id, true);
    // The 10 bytes beside the key are its u16 size and the 8-byte child id. With kMark 1000 and a
    // 20-byte key the item starts at 970, the key at 972 and the child id at 992.
    Size_t off = get16(p, kMark) - wSize - 10;
    put16(p, kMark, (Uint16_t)off);
    set_dir(p, id, (Uint16_t)off);
    put16(p, off, wSize);
    memmove(hp(p) + off + 2, sKey, wSize);
    kv_put_le64(hp(p) + off + 2 + wSize, pip.QuadPart);
    put16(p, kFree, (Uint16_t)(get16(p, kFree) - need));
    // Raised last, because shift_dir() and the directory limits work from the old count.
    put16(p, kCount, (Uint16_t)(count(p) + 1));
    return true;
}

// Takes an offset from the start of the page, not from the header as put16() does.
void put_u64(PageP_t p, Size_t dwPageOff, Uint64_t v)
{
    kv_put_le64((Uint8_t *)p + dwPageOff, v);
}

// Advances the 64-bit counter at page byte 8. Only changes that wrote a full redo record reach it;
// the path with an empty record leaves the counter alone.
void bump_sequence(PageP_t p)
{
    put_u64(p, 8, kv_get_le64((Uint8_t *)p + 8) + 1);
}

// The logged change common to the operations on an existing page.
template <typename Log, typename Apply>
Bool_t logged_change(AcXid_t aXid, PageP_t p, Bool_t byLogging, Log log, Apply apply)
{
    // Both conditions are needed to skip the full record: a caller passing FALSE still gets
    // logging unless g_bNormalNologging is set. This path writes an empty record, applies the
    // change and leaves the sequence and page information as they are.
    if (!byLogging && g_bNormalNologging) {
        if (!acc_pre_update(aXid, p) || !LRWriteEmptyRedoLog(aXid, p)) {
            return FALSE;
        }
        return apply() ? TRUE : FALSE;
    }
    // The order matters: the record is written before the page is changed, and a failed step stops
    // those after it. The item operations test position and space before coming here, so those
    // refusals happen before a record exists.
    if (!acc_pre_update(aXid, p) || !log() || !apply()) {
        return FALSE;
    }
    bump_sequence(p);
    return acc_update_page_info(aXid, p, 2);
}

} // namespace

// ---- reading

Count16_t IBlockGetItemCount(PageP_t p)
{
    return count(p);
}
PageIdPart_t IBlockGetNextSibling(PageP_t p)
{
    return get_pid(p, kNext);
}
PageIdPart_t IBlockGetPrevSibling(PageP_t p)
{
    return get_pid(p, kPrev);
}
AcXid_t IBlockGetLastSmoXid(PageP_t p)
{
    return acxid_of(kv_get_le32(hp(p) + kSmo));
}

Mode8_t IBlockGetSpaceUsage(PageP_t p)
{
    Size_t f = get16(p, kFree);
    // Percentage in use, rounded down; a page with a quarter of its space free gives 75. Holes
    // count as free. The comparison also keeps the unsigned subtraction from wrapping.
    return f >= IBLOCK_EMPTY_FREE ? 0 : (Mode8_t)((IBLOCK_EMPTY_FREE - f) * 100 / IBLOCK_EMPTY_FREE);
}

// Answers a pointer into the page itself, so it goes stale once the page is compacted or changed.
// On failure the size is 0 and the result null. *ppipId is written only for ordinary items, since
// low and high keys have no child id.
Caddr_t IBlockSelectItem(PageP_t p, Count16_t wItemId, Size16_t *pwItemSize, PageIdPartP_t ppipId)
{
    *pwItemSize = 0;
    if (!header_ok(p)) {
        return nullptr;
    }
    Size16_t w;
    if (wItemId == IBLOCK_LOW_KEY_ID || wItemId == IBLOCK_HIGH_KEY_ID) {
        Uint16_t off = get16(p, wItemId == IBLOCK_LOW_KEY_ID ? kLow : kHigh);
        // An absent key gives null without setting an error; only a bad offset or size is reported
        // as corruption.
        if (off == IBLOCK_NO_KEY || !key_at(p, off, 0, &w)) {
            return nullptr;
        }
        *pwItemSize = w;
        return hp(p) + off + 2;
    }
    if (wItemId >= count(p)) {
        corrupt("non-leaf item id past the directory");
        return nullptr;
    }
    Size_t off = dir(p, wItemId);
    if (!key_at(p, off, 8, &w)) {
        return nullptr;
    }
    *pwItemSize = w;
    if (ppipId != nullptr) {
        ppipId->QuadPart = kv_get_le64(hp(p) + off + 2 + w);
    }
    return hp(p) + off + 2;
}

// ---- page changes shared with redo

void iblock_format(PageP_t p, AcXid_t aXid)
{
    // Only the fields below are written: the old item bytes stay in place, but with a count of 0
    // and the watermark at the end nothing refers to them.
    Uint8_t *b = (Uint8_t *)p;
    kv_put_le32(b + 40, aXid.dwQuadPart);
    b[44] = PAGE_TYPE_IBLOCK;
    b[45] = IBLOCK_PFS_LEVEL;
    put_pid(p, kPrev, pid_none());
    put_pid(p, kNext, pid_none());
    kv_put_le32(hp(p) + kSmo, aXid.dwQuadPart);
    put16(p, kCount, 0);
    put16(p, kFree, IBLOCK_EMPTY_FREE);
    put16(p, kMark, IBLOCK_END);
    put16(p, kLow, IBLOCK_NO_KEY);
    put16(p, kHigh, IBLOCK_NO_KEY);
    // Clears the two header bytes no field uses. The split record carries the header as raw bytes,
    // so leftovers would otherwise be logged too.
    put16(p, 30, 0);
}

// Squeezes out holes by rebuilding the page in a second buffer. Item numbers stay the same but
// offsets change, so pointers from IBlockSelectItem() become stale. The page is overwritten only
// at the end, so a failure leaves it as it was.
Bool_t iblock_compress(PageP_t p)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    alignas(8) Uint8_t aOld[PAGE_SIZE_DATA];
    alignas(8) Uint8_t aNew[PAGE_SIZE_DATA];
    memcpy(aOld, p, PAGE_SIZE_DATA);
    // Starting from a full copy keeps the sibling links, sequence and other page fields; only the
    // item bookkeeping is reset below.
    memcpy(aNew, p, PAGE_SIZE_DATA);
    PageP_t o = (PageP_t)aOld;
    PageP_t n = (PageP_t)aNew;
    put16(n, kCount, 0);
    put16(n, kMark, IBLOCK_END);
    put16(n, kFree, IBLOCK_EMPTY_FREE);
    put16(n, kLow, IBLOCK_NO_KEY);
    put16(n, kHigh, IBLOCK_NO_KEY);
    Size16_t w;
    Uint16_t low = get16(o, kLow);
    if (low != IBLOCK_NO_KEY && (!key_at(o, low, 0, &w) || !init_low_key(n, hp(o) + low + 2, w))) {
        return FALSE;
    }
    for (Size_t i = 0; i < count(o); i++) {
        Size_t off = dir(o, i);
        if (!key_at(o, off, 8, &w)) {
            return FALSE;
        }
        PageIdPart_t pip;
        pip.QuadPart = kv_get_le64(hp(o) + off + 2 + w);
        // Items that fitted the old page must fit an empty one, so the no-room error from
        // place_item() is replaced by a corruption report.
        if (!place_item(n, i, hp(o) + off + 2, w, pip)) {
            return corrupt("non-leaf page items larger than its free-space count");
        }
    }
    Size_t dwShared = 0;
    // Asked of the old copy, where kHigh still matches a directory entry. The item's number, not
    // its offset, carries over, so this has to follow the copying of the items, when the new
    // offsets exist.
    HighForm hf = high_form(o, &dwShared);
    if (hf == kShared) {
        put16(n, kHigh, dir(n, dwShared));
    } else if (hf == kSeparate) {
        Uint16_t high = get16(o, kHigh);
        if (!key_at(o, high, 0, &w) || !init_high_key(n, hp(o) + high + 2, w)) {
            return FALSE;
        }
    }
    memcpy(p, aNew, PAGE_SIZE_DATA);
    return TRUE;
}

// A position equal to the count appends. sKey must not point into p: a compaction rewrites the
// page before the key is copied from it.
Bool_t iblock_insert_item(PageP_t p, Count16_t wItemId, const Uint8_t *sKey, Size16_t wKeySize,
                          PageIdPart_t pip)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    if (wItemId > count(p)) {
        return corrupt("non-leaf insert position past the directory");
    }
    Size_t need = (Size_t)wKeySize + IBLOCK_ITEM_COST;
    // Total space decides whether the item fits; contiguous space only decides whether to compact
    // first. If 32 bytes are needed, kFree is 100 and the gap is 10, the page is compacted and the
    // insert goes ahead.
    if (get16(p, kFree) < need) {
        return no_room();
    }
    if (gap(p) < need && !iblock_compress(p)) {
        return FALSE;
    }
    // Checked again after the compaction: the counts, not the bytes, said
    // there was room.
    return place_item(p, wItemId, sKey, wKeySize, pip) ? TRUE : FALSE;
}

Bool_t iblock_delete_item(PageP_t p, Count16_t wItemId)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    if (wItemId >= count(p)) {
        return corrupt("non-leaf delete position past the directory");
    }
    Size_t off = dir(p, wItemId);
    Size16_t w;
    if (!key_at(p, off, 8, &w)) {
        return FALSE;
    }
    if (off == get16(p, kHigh)) {
        // The high key lives in this item's bytes: they stay as a separate
        // high key (size and key), so only the child id and the directory
        // entry are freed and no offset points into a hole.
        put16(p, kFree, (Uint16_t)(get16(p, kFree) + IBLOCK_ITEM_COST - 2));
    } else {
        // The whole item is credited: size field, key, child id and directory entry. The watermark
        // does not move, so the item's bytes become a hole that only compaction can reuse.
        put16(p, kFree, (Uint16_t)(get16(p, kFree) + w + IBLOCK_ITEM_COST));
    }
    // Runs before the count is lowered, since shift_dir() needs the old count to know how many
    // entries to move.
    shift_dir(p, wItemId, false);
    put16(p, kCount, (Uint16_t)(count(p) - 1));
    return TRUE;
}

// Turns one entry into two. If item 3 is (K, A), revising with key S, pip A and pipNew B gives
// item 3 = (S, A) and item 4 = (K, B). The existing item keeps its key and only its child id
// changes.
Bool_t iblock_revise_item(PageP_t p, Count16_t wItemId, const Uint8_t *sKey, Size16_t wKeySize,
                          PageIdPart_t pip, PageIdPart_t pipNew)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    if (wItemId >= count(p)) {
        return corrupt("non-leaf revise position past the directory");
    }
    // Tested before the child id is overwritten, because a later refusal by the insert would leave
    // the item already pointing to pipNew.
    if (get16(p, kFree) < (Size_t)wKeySize + IBLOCK_ITEM_COST) {
        return no_room();
    }
    Size_t off = dir(p, wItemId);
    Size16_t w;
    if (!key_at(p, off, 8, &w)) {
        return FALSE;
    }
    kv_put_le64(hp(p) + off + 2 + w, pipNew.QuadPart);
    return iblock_insert_item(p, wItemId, sKey, wKeySize, pip);
}

Bool_t iblock_remove_half(PageP_t p, AcXid_t aXid, Count16_t wMoved, PageIdPart_t pipNew)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    // At least one item must remain, because reset_high_key() takes its key from the last one.
    if (wMoved >= count(p)) {
        return corrupt("non-leaf split would leave the old page empty");
    }
    // Dropped before the deletions. While kHigh names an item, iblock_delete_item() keeps that
    // item's key bytes and credits only part of its space.
    if (!remove_high_key(p)) {
        return FALSE;
    }
    // Deletes from the end. With 10 items and wMoved 4, items 9, 8, 7 and 6 go and item 5 supplies
    // the new high key.
    for (Count16_t i = 0; i < wMoved; i++) {
        if (!iblock_delete_item(p, (Count16_t)(count(p) - 1))) {
            return FALSE;
        }
    }
    reset_high_key(p);
    put_pid(p, kNext, pipNew);
    kv_put_le32(hp(p) + kSmo, aXid.dwQuadPart);
    return TRUE;
}

// ---- logged operations

Bool_t IBlockInsertItem(AcXid_t aXid, PageP_t p, Count16_t wItemId, Size16_t wItemSize, const Uint8_t *sItem,
                        PageIdPart_t pipId, Bool_t byLogging)
{
    // Space and position are checked before logged_change(), so a full page is refused without
    // writing a record. The record and the apply step use the same arguments, which lets redo
    // repeat the change through iblock_insert_item().
    if (get16(p, kFree) < (Size_t)wItemSize + IBLOCK_ITEM_COST) {
        return no_room();
    }
    if (wItemId > count(p)) {
        return corrupt("non-leaf insert position past the directory");
    }
    return logged_change(
        aXid, p, byLogging,
        [&] {
            return LRWriteRedoLog(aXid, LR_IBLOCK_INSERT_ITEM, p, wItemId, wItemSize, sItem, pipId.QuadPart);
        },
        [&] { return iblock_insert_item(p, wItemId, sItem, wItemSize, pipId); });
}

Bool_t IBlockReviseItem(AcXid_t aXid, PageP_t p, Count16_t wItemId, Size16_t wItemSize, const Uint8_t *sItem,
                        PageIdPart_t pipId, PageIdPart_t pipNew, Bool_t byLogging)
{
    // The existing item stays, so the page needs room for a complete additional item, not just for
    // a change in key length.
    if (get16(p, kFree) < (Size_t)wItemSize + IBLOCK_ITEM_COST) {
        return no_room();
    }
    if (wItemId >= count(p)) {
        return corrupt("non-leaf revise position past the directory");
    }
    return logged_change(
        aXid, p, byLogging,
        [&] {
            return LRWriteRedoLog(aXid, LR_IBLOCK_REVISE_ITEM, p, wItemId, wItemSize, sItem, pipId.QuadPart,
                                  pipNew.QuadPart);
        },
        [&] { return iblock_revise_item(p, wItemId, sItem, wItemSize, pipId, pipNew); });
}

Bool_t IBlockDeleteItem(AcXid_t aXid, PageP_t p, Count16_t wItemId, Bool_t byLogging)
{
    if (wItemId >= count(p)) {
        return corrupt("non-leaf delete position past the directory");
    }
    return logged_change(
        aXid, p, byLogging, [&] { return LRWriteRedoLog(aXid, LR_IBLOCK_DELETE_ITEM, p, wItemId); },
        [&] { return iblock_delete_item(p, wItemId); });
}

// Rewrites one link in place and needs no space, so nothing is checked beforehand.
Bool_t IBlockSetPrevSibling(AcXid_t aXid, PageP_t p, PageIdPart_t pipPrev, Bool_t byLogging)
{
    return logged_change(
        aXid, p, byLogging,
        [&] { return LRWriteRedoLog(aXid, LR_IBLOCK_SET_PREV_SIBLING, p, pipPrev.QuadPart); },
        [&] {
            put_pid(p, kPrev, pipPrev);
            return TRUE;
        });
}

// Fills pNew with the upper items of pOld, logs pNew as an image, and only then shortens pOld.
// With pOld null it merely formats and logs an empty page.
Bool_t IBlockSplit(AcXid_t aXid, PageP_t pOld, PageP_t pNew, Bool_t byLogging)
{
    iblock_format(pNew, aXid);
    Count16_t wMoved = 0;
    if (pOld != nullptr && get16(pOld, kFree) < IBLOCK_EMPTY_FREE) {
        if (!header_ok(pOld)) {
            return FALSE;
        }
        Count16_t n = count(pOld);
        // pOld is not changed while items are copied, so its future free space is kept as a
        // running sum. If pOld has 1000 free, an empty pNew has 7000 and each item costs 500,
        // copying stops after six items, when both sides have 4000.
        Int_t nMovedCost = 0;
        // The upper part by bytes moves; at least one item stays and, from a
        // page of two or more, at least one moves.
        while (wMoved + 1 < n &&
               (wMoved == 0 || (Int_t)get16(pOld, kFree) + nMovedCost < (Int_t)get16(pNew, kFree))) {
            Size_t off = dir(pOld, n - 1 - wMoved);
            Size16_t w;
            if (!key_at(pOld, off, 8, &w)) {
                return FALSE;
            }
            PageIdPart_t pip;
            pip.QuadPart = kv_get_le64(hp(pOld) + off + 2 + w);
            // Items are taken from the end and each goes in at position 0, which keeps them in
            // their original order.
            if (!place_item(pNew, 0, hp(pOld) + off + 2, w, pip)) {
                return FALSE;
            }
            wMoved++;
            nMovedCost += w + IBLOCK_ITEM_COST;
        }
        Size_t dwShared = 0;
        HighForm hf = high_form(pOld, &dwShared);
        Size16_t w;
        if (hf == kShared && dwShared >= (Size_t)(n - wMoved)) {
            // The sharing item moved, so the new page shares it too. With n 10, wMoved 4 and
            // shared item 9, this is item 9 - 6 = 3 of the new page.
            put16(pNew, kHigh, dir(pNew, dwShared - (n - wMoved)));
        } else if (hf != kNone) {
            // A separate key, or one shared with an item that stays behind, has no counterpart
            // among the moved items and is copied in full.
            Uint16_t high = get16(pOld, kHigh);
            if (!key_at(pOld, high, 0, &w) || !init_high_key(pNew, hp(pOld) + high + 2, w)) {
                return FALSE;
            }
        }
        if (n > wMoved) {
            // The last item that stays gives pNew its low key. iblock_remove_half() makes the same
            // key the high key of pOld, so the two pages meet at one boundary.
            Size_t off = dir(pOld, n - 1 - wMoved);
            if (!key_at(pOld, off, 8, &w) || !init_low_key(pNew, hp(pOld) + off + 2, w)) {
                return FALSE;
            }
        }
        // Links pNew in after pOld. The page to the right still names pOld as its previous
        // sibling; changing that is a separate step, IBlockSetPrevSibling().
        put_pid(pNew, kNext, get_pid(pOld, kNext));
        put_pid(pNew, kPrev, acc_page_id(pOld));
    }
    PageIdPart_t pipNew = acc_page_id(pNew);
    if (!byLogging && g_bNormalNologging) {
        if (!acc_pre_update(aXid, pNew) || !LRWriteEmptyRedoLog(aXid, pNew)) {
            return FALSE;
        }
    } else {
        // The image is logged in two pieces, header with directory and the item area from the
        // watermark up, leaving out the unused gap. pNew was just filled from empty, so its item
        // area has no holes.
        Size16_t wHdr = (Size16_t)(IBLOCK_HEADER_SIZE + 2 * count(pNew));
        Size16_t wContent = (Size16_t)(IBLOCK_END - get16(pNew, kMark));
        if (!acc_pre_update(aXid, pNew) ||
            !LRWriteRedoLog(aXid, LR_IBLOCK_INIT_IN_SPLIT, pNew, wHdr, (const Uint8_t *)hp(pNew), wContent,
                            (const Uint8_t *)hp(pNew) + get16(pNew, kMark))) {
            return FALSE;
        }
        bump_sequence(pNew);
        if (!acc_update_page_info(aXid, pNew, 2)) {
            return FALSE;
        }
    }
    if (!acc_update_page_info(aXid, pNew, 1)) {
        return FALSE;
    }
    if (pOld == nullptr) {
        return TRUE;
    }
    // Cut last, so the record naming pNew follows the one that creates it. The record holds just
    // the count and page id; redo repeats the deletions on the old page's own contents.
    return logged_change(
        aXid, pOld, byLogging,
        [&] {
            return LRWriteRedoLog(aXid, LR_IBLOCK_REMOVE_HALF_IN_SPLIT, pOld, wMoved, pipNew.wFileId,
                                  pipNew.dwPageId);
        },
        [&] { return iblock_remove_half(pOld, aXid, wMoved, pipNew); });
}

void IBlockDump(PageP_t p)
{
    const Uint8_t *b = (const Uint8_t *)p;
    PageIdPart_t self = acc_page_id(p);
    printf("\n\n----------------------------------------------------------------------\nDump IBlock Info:\n");
    // The casts to int make a page number of 2^31 or more print as negative.
    printf("fileId: %d, pageId: %d\n", (int)self.wFileId, (int)self.dwPageId);
    printf("pfs page - fileId: %d, pageId: %d\n", (int)kv_get_le16(b + 28), (int)kv_get_le32(b + 24));
    printf("segmeng-fileId: %d, pageId: %d\n", (int)kv_get_le16(b + 20), (int)kv_get_le32(b + 16));
    printf("PLBlockHeader Info:\n");
    PageIdPart_t prev = get_pid(p, kPrev), next = get_pid(p, kNext);
    printf("\tPrevious Sibling in file %d, page %d\n", (int)prev.wFileId, (int)prev.dwPageId);
    printf("\tNext Sibling in file %d, page %d\n", (int)next.wFileId, (int)next.dwPageId);
    printf("\tItem Count: %d\n", (int)count(p));
    printf("\tTotal Free Size: %d\n", (int)get16(p, kFree));
    printf("\tLast SMO AcXid: %d\n", (int)kv_get_le32(hp(p) + kSmo));
    printf("\tFree watermark: %d\n", (int)get16(p, kMark));
}

// ---- redo appliers

namespace {

// Finds a record field by name and reports corruption when it is absent. The appliers below fetch
// every field they need before touching the page, so an incomplete record changes nothing.
bool field(const LRDecoded_t *pDec, const char *szName, const LRValue_t **ppv)
{
    const LRValue_t *pv = LRDecodedField(pDec, szName);
    if (pv == nullptr || !pv->bPresent) {
        return corrupt("non-leaf redo record without a field it needs");
    }
    *ppv = pv;
    return true;
}

} // namespace

Bool_t iblock_init_redo(AcXid_t aXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pHdr, *pContent;
    if (!field(pDec, "sHeader", &pHdr) || !field(pDec, "sContent", &pContent)) {
        return FALSE;
    }
    Size_t dwHdr = pHdr->dwLen, dwContent = pContent->dwLen;
    // The minimum header length must be confirmed before the count and watermark are read from it,
    // and the sum keeps both copies below inside the page.
    if (dwHdr < IBLOCK_HEADER_SIZE || dwHdr + dwContent > IBLOCK_END) {
        return corrupt("non-leaf split record larger than a page");
    }
    Size_t dwCount = kv_get_le16(pHdr->p + kCount);
    Size_t dwMark = kv_get_le16(pHdr->p + kMark);
    // The directory length must match the item count and the content length must match the
    // watermark; otherwise the restored offsets would point at the wrong bytes.
    if (dwHdr != IBLOCK_HEADER_SIZE + 2 * dwCount || dwMark != IBLOCK_END - dwContent) {
        return corrupt("non-leaf split record header disagrees with its sizes");
    }
    Uint8_t *b = (Uint8_t *)p;
    // These three fields lie before the logged header, so they are set here the way
    // iblock_format() sets them.
    b[44] = PAGE_TYPE_IBLOCK;
    kv_put_le32(b + 40, aXid.dwQuadPart);
    b[45] = IBLOCK_PFS_LEVEL;
    memcpy(hp(p), pHdr->p, dwHdr);
    // The content goes against the end of the page, where the directory offsets expect it. The gap
    // between directory and items keeps its former bytes, which nothing refers to.
    memcpy(b + PAGE_SIZE_DATA - dwContent, pContent->p, dwContent);
    return TRUE;
}

Bool_t iblock_remove_half_redo(AcXid_t aXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pMoved, *pFile, *pPage;
    if (!field(pDec, "wToBeMoved", &pMoved) || !field(pDec, "wFileId", &pFile) ||
        !field(pDec, "dwPageId", &pPage)) {
        return FALSE;
    }
    PageIdPart_t pip;
    // Cleared first so that bits of the packed id outside the file and page numbers are zero.
    pip.QuadPart = 0;
    pip.dwPageId = (Uint32_t)pPage->v;
    pip.wFileId = (Uint16_t)pFile->v;
    return iblock_remove_half(p, aXid, (Count16_t)pMoved->v, pip);
}

Bool_t iblock_insert_item_redo(AcXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pItem, *pPip;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "sItem", &pItem) ||
        !field(pDec, "lwPipQuadpart", &pPip)) {
        return FALSE;
    }
    // Repeats the change through the same function as the original operation, including any
    // compaction, so the page gets the same layout.
    return iblock_insert_item(p, (Count16_t)pId->v, pItem->p, (Size16_t)pItem->dwLen, pid_packed(pPip->v));
}

Bool_t iblock_delete_item_redo(AcXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId;
    if (!field(pDec, "wItemId", &pId)) {
        return FALSE;
    }
    return iblock_delete_item(p, (Count16_t)pId->v);
}

Bool_t iblock_revise_item_redo(AcXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pItem, *pPip, *pNew;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "sItem", &pItem) ||
        !field(pDec, "lwPipQuadpart", &pPip) || !field(pDec, "lwPipNewQuadpart", &pNew)) {
        return FALSE;
    }
    // The insert and the change of child id travel in one record, so redo never has to handle one
    // without the other.
    return iblock_revise_item(p, (Count16_t)pId->v, pItem->p, (Size16_t)pItem->dwLen, pid_packed(pPip->v),
                              pid_packed(pNew->v));
}

Bool_t iblock_set_prev_sibling_redo(AcXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pPip;
    if (!field(pDec, "lwPipQuadpart", &pPip)) {
        return FALSE;
    }
    put_pid(p, kPrev, pid_packed(pPip->v));
    return TRUE;
}
