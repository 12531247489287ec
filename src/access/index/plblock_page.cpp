// Leaf index page: layout, item placement and removal, keys, compaction and
// the insert pattern (see plblock.h).
#include <cstdio>

#include "os/kv_assert.h"
#include "src/access/index/plblock_internal.h"

using namespace plb;

// Room left for items, keys and directory entries on a fresh page: 8104 bytes less 24 for each ITS
// slot and 24 more, so two slots give 8104 - 72 = 8032. plblock_format loads both free counters
// with this value and PLBlockGetSpaceUsage measures against it, so the two must keep using the
// same formula.
Size16_t plblock_empty_size(Count8_t byItsNum)
{
    return (Size16_t)(8104 - 24 * ((Size_t)byItsNum + 1));
}
Size_t plblock_header_off(PageP_t p)
{
    return P(p);
}
Count16_t PLBlockGetItemCount(PageP_t p)
{
    return count(p);
}
// Counts room as if deleted items were gone: only items that are not deleted, and the keys, are
// charged here.
Size16_t plblock_total_free(PageP_t p)
{
    return get(p, kFree);
}
// Counts room with deleted items still charged. Neither counter says how much of the room is
// contiguous; that is what gap() is compared for in place().
Size16_t plblock_total_avail(PageP_t p)
{
    return get(p, kAvail);
}
PageIdPart_t PLBlockGetNextSibling(PageP_t p)
{
    return get_pid(p, kNext);
}
PageIdPart_t PLBlockGetPrevSibling(PageP_t p)
{
    return get_pid(p, kPrev);
}
Mode8_t plblock_tidy_stat(PageP_t p)
{
    return bytes(p)[P(p) + kTidy];
}
Scn_t PLBlockGetCsc(PageP_t p)
{
    return txn_clean_scn(txn(p));
}

// Checks that the directory ends at or below the low-water mark of the item area and that the mark
// lies within the page. Code that moves directory entries or writes below the mark relies on this
// order.
bool plb::header_ok(PageP_t p)
{
    // The counters of free space are accounting, not bounds: only what a
    // reader follows is checked here.
    if (dir_end(p) > get(p, kMark) || get(p, kMark) > PAGE_SIZE_DATA || get(p, kValid) > count(p)) {
        return corrupt("leaf page header outside its page");
    }
    return true;
}

// Reads the two-byte length in front of a key and checks that the key ends inside the page.
// *pwSize is written only on success. The caller must rule out PLBLOCK_NO_KEY first, as it is not
// treated specially here.
bool plb::key_at(PageP_t p, Size_t off, Size16_t *pwSize)
{
    if (off < dir_end(p) || off + 2 > PAGE_SIZE_DATA) {
        return corrupt("leaf page key offset outside the item area");
    }
    Size16_t w = kv_get_le16(bytes(p) + off);
    if (off + 2 + w > PAGE_SIZE_DATA) {
        return corrupt("leaf page key size past the page end");
    }
    *pwSize = w;
    return true;
}

void plb::set_tidy_chaotic(PageP_t p)
{
    bytes(p)[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
    put(p, kTidyCnt, 0);
}

// Decodes one directory entry and the item it points to, checking each bound before the bytes
// behind it are read. sData points into the page, so the view goes stale once a compaction moves
// the items; copy_item gives one that does not. On failure *pItem is left untouched.
Bool_t plblock_select_item(PageP_t p, Count16_t wItemId, ItemHeaderP_t pItem)
{
    if (wItemId >= count(p) || dir_end(p) > PAGE_SIZE_DATA) {
        return corrupt("leaf item id past the directory");
    }
    Uint16_t w = dir_word(p, wItemId);
    Size_t off = w & kOffMask;
    if (off < dir_end(p) || off + 2 > PAGE_SIZE_DATA) {
        return corrupt("leaf item offset outside the item area");
    }
    Size16_t sz = kv_get_le16(bytes(p) + off);
    Size_t end = off + 2 + sz;
    if (end > PAGE_SIZE_DATA) {
        return corrupt("leaf item size past the page end");
    }
    Size16_t r = 0, rb = 0;
    if (w & kRefresh) {
        if (end + 1 > PAGE_SIZE_DATA) {
            return corrupt("leaf item refresh size past the page end");
        }
        Uint8_t r0 = bytes(p)[end];
        // The refresh size follows the item data in one byte below 128, else in two with the low
        // seven bits first. Bytes 172 and 2 decode as 44 + 2 * 128 = 300.
        if (r0 < 128) {
            r = r0, rb = 1;
        } else {
            if (end + 2 > PAGE_SIZE_DATA) {
                return corrupt("leaf item refresh size past the page end");
            }
            r = (Size16_t)((r0 & 127) | (bytes(p)[end + 1] << 7));
            rb = 2;
        }
    }
    pItem->sData = bytes(p) + off + 2;
    pItem->wItemSize = sz;
    pItem->wTotalOwnSize = (Size16_t)(sz + 2);
    pItem->wRefreshSize = r;
    pItem->wTotalSize = (Size16_t)(sz + 2 + rb);
    pItem->bIsDeleted = (w & kDeleted) ? TRUE : FALSE;
    pItem->bCanRefresh = (w & kRefresh) ? TRUE : FALSE;
    pItem->byItsId = dir_its(p, wItemId);
    return TRUE;
}

// Repoints the view at the private copy of the data, so it stays usable while the page is changed
// or compacted.
bool plb::copy_item(PageP_t p, Count16_t wPos, ItemCopy *pc)
{
    if (!plblock_select_item(p, wPos, &pc->view)) {
        return false;
    }
    memcpy(pc->aData, pc->view.sData, pc->view.wItemSize);
    pc->view.sData = pc->aData;
    return true;
}

// Serves both items and the two boundary keys, which have reserved ids instead of directory
// entries. On failure it returns null with a size of 0. *pbIsDeleted is set only for an item that
// was found, never for a key, so the caller should preset it.
Caddr_t PLBlockSelectItem(PageP_t p, Count16_t wItemId, Size16_t *pwItemSize, Bool_t *pbIsDeleted)
{
    *pwItemSize = 0;
    if (wItemId == PLBLOCK_LOW_KEY_ID || wItemId == PLBLOCK_HIGH_KEY_ID) {
        Uint16_t off = get(p, wItemId == PLBLOCK_LOW_KEY_ID ? kLow : kHigh);
        Size16_t w;
        if (off == PLBLOCK_NO_KEY || !key_at(p, off, &w)) {
            return nullptr;
        }
        *pwItemSize = w;
        return bytes(p) + off + 2;
    }
    ItemHeader_t it;
    if (!plblock_select_item(p, wItemId, &it)) {
        return nullptr;
    }
    *pwItemSize = it.wItemSize;
    if (pbIsDeleted != nullptr) {
        *pbIsDeleted = it.bIsDeleted;
    }
    return it.sData;
}

Bool_t PLBlockItemIsValid(PageP_t p, Count16_t wItemId)
{
    return wItemId < count(p) && (dir_word(p, wItemId) & kDeleted) == 0 ? TRUE : FALSE;
}

// Percentage of the empty size in use, rounded down; deleted items do not count as used. With E =
// 8032 and 2008 bytes free it gives 6024 * 100 / 8032 = 75. A page without items reports 0 even if
// it holds keys, and the test of f against E keeps the unsigned subtraction from wrapping.
Mode8_t PLBlockGetSpaceUsage(PageP_t p)
{
    if (count(p) == 0) {
        return 0;
    }
    Size_t E = plblock_empty_size(bytes(p)[64]);
    Size_t f = get(p, kFree);
    return f >= E ? 0 : (Mode8_t)((E - f) * 100 / E);
}

void plblock_format(PageP_t p, AcXid_t aXid, Count8_t byItsNum)
{
    Uint8_t *b = bytes(p);
    kv_put_le32(b + 40, aXid.dwQuadPart);
    b[44] = PAGE_TYPE_PLBLOCK;
    b[45] = PLBLOCK_PFS_LEVEL;
    block_init_txn_header(txn(p), byItsNum);
    PageIdPart_t none;
    none.QuadPart = INVALID_ID64;
    put_pid(p, kPrev, none);
    put_pid(p, kNext, none);
    kv_put_le32(b + P(p) + kSmo, aXid.dwQuadPart);
    put(p, kCount, 0);
    put(p, kValid, 0);
    put(p, kFree, plblock_empty_size(byItsNum));
    put(p, kAvail, plblock_empty_size(byItsNum));
    // The item area grows down from the page end while the directory grows up towards it, so an
    // empty page has its mark at the very end.
    put(p, kMark, PAGE_SIZE_DATA);
    put(p, kLastPos, PLBLOCK_NO_POS);
    put(p, kTidyCnt, 0);
    put(p, kLow, PLBLOCK_NO_KEY);
    put(p, kHigh, PLBLOCK_NO_KEY);
    b[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
    b[P(p) + 39] = 0;
}

// Puts an item below the mark and opens a directory slot at wPos, shifting later entries up.
// bAccount is false during compaction, where the counters already include the item; the item and
// valid counts go up either way. A failure may leave the page compacted, but the item is not
// added.
bool plb::place(PageP_t p, Count16_t wPos, const ItemHeader_t *pIn, bool bAccount)
{
    // The bytes may lie on this page and move in a compaction.
    Uint8_t aData[PAGE_SIZE_DATA];
    memcpy(aData, pIn->sData, pIn->wItemSize);
    Size16_t r = pIn->wRefreshSize;
    Size_t rb = refresh_bytes(r);
    Size_t total = (Size_t)pIn->wItemSize + 2 + rb;
    // The counters are charged for data, length and the four-byte directory entry, but not for
    // refresh bytes. A 100-byte item with refresh size 300 is charged 106 bytes, yet needs a gap
    // of 104 + 4 = 108.
    Size_t own4 = (Size_t)pIn->wItemSize + 6;
    if (wPos > count(p)) {
        return corrupt("leaf insert position past the directory");
    }
    // A deleted item takes room only from kAvail, so kFree is not tested for it.
    if (bAccount && (get(p, kAvail) < own4 || (!pIn->bIsDeleted && get(p, kFree) < own4))) {
        return no_room();
    }
    // The counters may show enough room while it is scattered in holes left by removed items;
    // compaction joins it into one gap. The second test is still needed, since refresh bytes are
    // not in the counters.
    if (gap(p) < total + 4 && !plblock_compress(p)) {
        return false;
    }
    if (gap(p) < total + 4) {
        return no_room();
    }
    Uint8_t *b = bytes(p);
    Size_t n = count(p);
    memmove(b + dir_off(p, wPos + 1), b + dir_off(p, wPos), 4 * (n - wPos));
    put(p, kCount, (Uint16_t)(n + 1));
    if (!pIn->bIsDeleted) {
        add(p, kValid, 1);
    }
    Size_t off = get(p, kMark) - total;
    kv_put_le16(b + off, pIn->wItemSize);
    memcpy(b + off + 2, aData, pIn->wItemSize);
    if (rb == 1) {
        b[off + 2 + pIn->wItemSize] = (Uint8_t)r;
    } else if (rb == 2) {
        b[off + 2 + pIn->wItemSize] = (Uint8_t)((r & 127) | 128);
        b[off + 3 + pIn->wItemSize] = (Uint8_t)(r >> 7);
    }
    // Bit 0x8000 is carried over from the word the slot held before; offset and flags are written
    // anew. In a compaction the target starts as a copy of the page, so slot i still holds its old
    // word and the bit survives.
    Uint16_t w = (Uint16_t)((dir_word(p, wPos) & 0x8000) | off | (pIn->bIsDeleted ? kDeleted : 0) |
                            (r != 0 ? kRefresh : 0));
    set_dir_word(p, wPos, w);
    set_dir_its(p, wPos, pIn->byItsId);
    put(p, kMark, (Uint16_t)off);
    if (bAccount) {
        add(p, kAvail, -(Int_t)own4);
        if (!pIn->bIsDeleted) {
            add(p, kFree, -(Int_t)own4);
        }
    }
    return true;
}

// The header is checked first because place() moves directory entries and computes offsets from
// the stored count and mark.
Bool_t plblock_insert_item(PageP_t p, Count16_t wPos, const ItemHeader_t *pItem)
{
    return header_ok(p) && place(p, wPos, pItem, true) ? TRUE : FALSE;
}

// Drops the directory entry and returns the item's room to the counters. The bytes stay where they
// are and the mark does not move, so the hole becomes usable only through plblock_compress. Later
// items move down by one position.
Bool_t plblock_remove_item_internal(PageP_t p, Count16_t wPos)
{
    ItemHeader_t it;
    if (!plblock_select_item(p, wPos, &it)) {
        return FALSE;
    }
    Size_t own4 = (Size_t)it.wItemSize + 6;
    add(p, kAvail, (Int_t)own4);
    Uint8_t *b = bytes(p);
    Size_t n = count(p);
    memmove(b + dir_off(p, wPos), b + dir_off(p, wPos + 1), 4 * (n - wPos - 1));
    put(p, kCount, (Uint16_t)(n - 1));
    // A deleted item is in neither kValid nor the charge on kFree, so giving its size back there
    // would count it twice.
    if (!it.bIsDeleted) {
        add(p, kValid, -1);
        add(p, kFree, (Int_t)own4);
    }
    return TRUE;
}

namespace {

// Stores a length and key below the mark and points the given header field at them. A key has no
// directory entry, so the charge is its size plus 2. Room held by an earlier key in the same field
// is not returned here; the caller has to do that before the call.
bool write_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize, Size_t field)
{
    if (gap(p) < (Size_t)wSize + 2) {
        return corrupt("leaf page without room for its own key");
    }
    Size_t off = get(p, kMark) - wSize - 2;
    kv_put_le16(bytes(p) + off, wSize);
    memmove(bytes(p) + off + 2, sKey, wSize);
    put(p, field, (Uint16_t)off);
    put(p, kMark, (Uint16_t)off);
    add(p, kFree, -(Int_t)(wSize + 2));
    add(p, kAvail, -(Int_t)(wSize + 2));
    return true;
}

} // namespace

// Rebuilds the page without holes in a scratch copy: low key, items in directory order, then high
// key. The real page is overwritten only by the last copy, so a failure on the way leaves it as it
// was. Pointers into the item area are stale after success.
Bool_t plblock_compress(PageP_t p)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    alignas(8) Uint8_t aOld[PAGE_SIZE_DATA], aNew[PAGE_SIZE_DATA];
    memcpy(aOld, p, PAGE_SIZE_DATA);
    memcpy(aNew, p, PAGE_SIZE_DATA);
    PageP_t o = (PageP_t)aOld, n = (PageP_t)aNew;
    // Only the counts and the mark are reset. The free counters keep their copied values, because
    // closing holes does not change the amount of room, only where it lies.
    put(n, kCount, 0);
    put(n, kValid, 0);
    put(n, kMark, PAGE_SIZE_DATA);
    Size16_t w;
    Uint16_t low = get(o, kLow);
    if (low != PLBLOCK_NO_KEY) {
        if (!key_at(o, low, &w)) {
            return FALSE;
        }
        // write_key charges for the key again, so its size is credited first and the counters end
        // up unchanged.
        add(n, kFree, w + 2);
        add(n, kAvail, w + 2);
        if (!write_key(n, aOld + low + 2, w, kLow)) {
            return FALSE;
        }
    }
    for (Count16_t i = 0; i < count(o); i++) {
        ItemHeader_t it;
        if (!plblock_select_item(o, i, &it)) {
            return FALSE;
        }
        if (!it.bCanRefresh) {
            it.wRefreshSize = 0;
        }
        if (!place(n, i, &it, false)) {
            return corrupt("leaf page items larger than the page");
        }
    }
    Uint16_t high = get(o, kHigh);
    if (high != PLBLOCK_NO_KEY) {
        if (!key_at(o, high, &w)) {
            return FALSE;
        }
        add(n, kFree, w + 2);
        add(n, kAvail, w + 2);
        if (!write_key(n, aOld + high + 2, w, kHigh)) {
            return FALSE;
        }
    }
    memcpy(p, aNew, PAGE_SIZE_DATA);
    return TRUE;
}

// Neither compacts nor credits an earlier low key, unlike plblock_init_high_key, so it expects a
// page that has no low key yet and a large enough gap.
Bool_t plblock_init_low_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize)
{
    return write_key(p, sKey, wSize, kLow) ? TRUE : FALSE;
}

// Having no high key counts as success. The key's bytes stay behind as a hole until the next
// compaction.
Bool_t plblock_remove_high_key(PageP_t p)
{
    Uint16_t high = get(p, kHigh);
    if (high == PLBLOCK_NO_KEY) {
        return TRUE;
    }
    Size16_t w;
    if (!key_at(p, high, &w)) {
        return FALSE;
    }
    add(p, kFree, w + 2);
    add(p, kAvail, w + 2);
    put(p, kHigh, PLBLOCK_NO_KEY);
    return TRUE;
}

// The key is copied first because it may lie on this page and be moved by the compaction. That
// runs after the old key is dropped, so the old bytes are reclaimed too. If a later step fails,
// the page is left without a high key.
Bool_t plblock_init_high_key(PageP_t p, const Uint8_t *sKey, Size16_t wSize)
{
    // An old high key gives its room back first, so the counters stay exact.
    Uint8_t aKey[PAGE_SIZE_DATA];
    memcpy(aKey, sKey, wSize);
    if (!plblock_remove_high_key(p)) {
        return FALSE;
    }
    if (gap(p) < (Size_t)wSize + 2 && !plblock_compress(p)) {
        return FALSE;
    }
    return write_key(p, aKey, wSize, kHigh) ? TRUE : FALSE;
}

// Detaches every item, deleted or not, that refers to this ITS slot, so none is tied to the slot's
// next content. A directory running past the page is left alone, without an error.
void plblock_clean_its_pointer(PageP_t p, Id8_t byItsId)
{
    if (dir_end(p) > PAGE_SIZE_DATA) {
        return;
    }
    for (Count16_t i = 0; i < count(p); i++) {
        if (dir_its(p, i) == byItsId) {
            set_dir_its(p, i, ITS_NONE);
        }
    }
}

// A slot number beyond the page's ITS count is ignored silently.
void plblock_change_its(PageP_t p, Off8_t byItsOff, const IntTxnSlot_t *pIts)
{
    if (byItsOff < txn_its_num(txn(p))) {
        its_store(txn_its(txn(p), byItsOff), pIts);
    }
}

// Classifies the insert pattern from successive positions. Repeating a position means each new
// item lands before the last one (backward); one position higher means after it (forward).
// Starting chaotic with a count of 0, inserts at 8, 9, 10 and 11 following one at 7 raise the
// count to 4 and turn the page forward.
void plblock_update_tidy_stat_after_insert(PageP_t p, Count16_t wPos)
{
    Uint8_t *b = bytes(p);
    Mode8_t st = b[P(p) + kTidy];
    // Held in 32 bits so that last + 1 cannot wrap to 0 and make position 0 look like a successor
    // of 65535.
    Uint32_t last = get(p, kLastPos);
    bool same = wPos == last, next = (Uint32_t)wPos == last + 1;
    if (st == PLB_TIDY_BACKWARD || st == PLB_TIDY_FORWARD) {
        if ((st == PLB_TIDY_BACKWARD && same) || (st == PLB_TIDY_FORWARD && next)) {
            add(p, kTidyCnt, 1);
        } else {
            set_tidy_chaotic(p);
        }
    } else if (st == PLB_TIDY_CHAOTIC) {
        // Both kinds of step feed one counter while the page is chaotic, so the fourth step alone
        // decides the direction.
        if (same || next) {
            add(p, kTidyCnt, 1);
            if (get(p, kTidyCnt) >= 4) {
                b[P(p) + kTidy] = same ? PLB_TIDY_BACKWARD : PLB_TIDY_FORWARD;
            }
        } else {
            put(p, kTidyCnt, 0);
        }
    }
    put(p, kLastPos, wPos);
}

// Items that fail to decode are skipped, so the sum covers only the readable ones.
Size16_t plblock_compute_totalrefsize(PageP_t p)
{
    Size_t n = 0;
    for (Count16_t i = 0; i < count(p); i++) {
        ItemHeader_t it;
        if (plblock_select_item(p, i, &it) && it.bCanRefresh) {
            n += it.wRefreshSize;
        }
    }
    return (Size16_t)n;
}

void PLBlockDump(PageP_t p)
{
    // Indexed by the stored tidy status, so the order must match the values of the PLB_TIDY
    // constants.
    static const char *const kTidyName[] = {"CHAOTIC", "FORWARD", "BACKWARD"};
    const Uint8_t *b = bytes(p);
    PageIdPart_t self = acc_page_id(p);
    printf(
        "\n\n----------------------------------------------------------------------\nDump Plblock Info:\n");
    printf("fileId: %d, pageId: %d\n", (int)self.wFileId, (int)self.dwPageId);
    printf("pfs page - fileId: %d, pageId: %d\n", (int)kv_get_le16(b + 28), (int)kv_get_le32(b + 24));
    printf("segment-fileId: %d, pageId: %d\n", (int)kv_get_le16(b + 20), (int)kv_get_le32(b + 16));
    printf("TXN Header Info:\n");
    printf("\tCSC: %lld\n", (long long)kv_get_le64(b + 48));
    printf("\tLRSC: %lld\n", (long long)kv_get_le64(b + 56));
    printf("\tIts Number: %d\n", (int)b[64]);
    printf("\tITS Info:\n");
    for (Count8_t i = 0; i < b[64]; i++) {
        const Uint8_t *s = txn_its(txn(p), i);
        Mode16_t st = its_state(s);
        printf("\t\tSlot:%d, Status: %s, Ula:%lld, PhyXid:%lld,", (int)i, its_state_name(st),
               (long long)its_ula(s).QuadPart, (long long)its_xid(s).QuadPart);
        // The slot state decides what base and wrap mean. In the fast states wrap holds a
        // reservation, so the SCN wrap is taken from the page's clean SCN; in the committed and
        // upper-bound states it is the SCN wrap itself; in an active slot base is the transaction
        // id.
        if (st == ITS_STATE_FASTCLEANOUT || st == ITS_STATE_FASTUPPERBOUND) {
            printf(" Reservation: %d, Commit SCN base: %lld, Commit Scn WrapL %d", (int)its_wrap(s),
                   (long long)its_base(s), (int)txn_clean_scn(txn(p)).wScnWrap);
        } else if (st == ITS_STATE_COMMITTED || st == ITS_STATE_UPPERBOUND) {
            printf(" Commit SCN base: %lld, Commit Scn WrapL %d", (long long)its_base(s), (int)its_wrap(s));
        } else if (st == ITS_STATE_ACTIVE) {
            printf(" AcXid: %d, Reservation: %d, ", (int)its_base(s), (int)its_wrap(s));
        }
        printf("\n");
    }
    PageIdPart_t prev = get_pid(p, kPrev), next = get_pid(p, kNext);
    Mode8_t st = b[P(p) + kTidy];
    printf("PLBlockHeader Info:\n");
    printf("\tPrevious Sibling in file %d, page %d\n", (int)prev.wFileId, (int)prev.dwPageId);
    printf("\tNext Sibling in file %d, page %d\n", (int)next.wFileId, (int)next.dwPageId);
    printf("\tItem Count: %d\n", (int)count(p));
    printf("\tValidItem Count: %d\n", (int)get(p, kValid));
    printf("\tTotal Free Size: %d\n", (int)get(p, kFree));
    printf("\tTotal Avail Size: %d\n", (int)get(p, kAvail));
    printf("\tLast SMO AcXid: %d\n", (int)kv_get_le32(b + P(p) + kSmo));
    printf("\tFree watermark: %d\n", (int)get(p, kMark));
    printf("\tLast Insert Item: %d\n", (int)get(p, kLastPos));
    printf("\tTidy Status: %s\n", st < 3 ? kTidyName[st] : "UNKNOWN");
    printf("\tTidy Insert Count: %d\n", (int)get(p, kTidyCnt));
}
