// Heap data page: layout, formatting, placement, compaction, slot growth
// and shrinking, space tests and free-space levels (see heap_page.h).
#include <array>

#include "access/ur_update.h"
#include "os/kv_assert.h"
#include "src/access/table/phblock_internal.h"
#include "src/storage/segment/seg.h"

using namespace phb;

namespace phb {

// Checks an entry in two stages before its item is used: first that the two length bytes lie on
// the page, then that the length read there keeps the whole item on it. Directory offsets count
// from H(p), but pOff receives an offset from the start of the page, and it points at the length,
// not at the row bytes. Both outputs are set only on success.
bool item_at(PageP_t p, Count16_t i, Size_t *pOff, Size16_t *pLen)
{
    if (i >= count(p)) {
        return corrupt("heap item number past the directory");
    }
    Size_t h = H(p), off = dir_off(p, i);
    if (off < get(p, kInsPos) || h + off + 2 > PAGE_SIZE_DATA) {
        return corrupt("heap item offset outside the item area");
    }
    Size16_t wLen = kv_get_le16(bytes(p) + h + off);
    if (h + off + item_space(wLen) > PAGE_SIZE_DATA) {
        return corrupt("heap item reaches past the end of the page");
    }
    *pOff = h + off;
    *pLen = wLen;
    return true;
}

bool live_item(PageP_t p, Count16_t i, Size_t *pOff, Size16_t *pLen)
{
    if (i >= count(p) || !type_is_item(dir_type(p, i))) {
        return corrupt("heap change of an entry without a live item");
    }
    return item_at(p, i, pOff, pLen);
}

// Closes a logged change: the page sequence is bumped before the page information is updated. An
// unlogged change does neither and simply succeeds.
Bool_t finish(AcXid_t aXid, PageP_t p, bool bUnlogged)
{
    if (bUnlogged) {
        return TRUE;
    }
    bump_sequence(p);
    return acc_update_page_info(aXid, p, 2);
}

Bool_t set_pfs(AcXid_t aXid, PageP_t p, Mode8_t byPfs)
{
    if (p->byPagePfs == byPfs) {
        return TRUE;
    }
    p->byPagePfs = byPfs;
    return acc_update_page_info(aXid, p, 1);
}

} // namespace phb

// ---- reading

Bool_t phblock_header_ok(PageP_t p)
{
    if (p->byPageType != PAGE_TYPE_PHBLOCK) {
        return corrupt("heap page of another page type");
    }
    Size_t h = H(p), n = count(p), ins = get(p, kInsPos);
    Size_t room = PAGE_SIZE_DATA - h - PHBLOCK_HEADER_SIZE;
    // The directory grows up from kDir while the items fill the page from kInsPos to its end, so
    // the two must not cross. This also bounds n before it is used in the subtraction below.
    if (h + ins > PAGE_SIZE_DATA || kDir + 4 * n > ins) {
        return corrupt("heap directory reaches into the items");
    }
    // wTotalAvail is not bounded here: a consistent-read rollback, which
    // takes transactions back in commit order rather than in the order of
    // their changes, may pass through states where it is short (16-bit
    // arithmetic that comes right at the end).
    if (get(p, kValid) > n || get(p, kFree) > room - 4 * n) {
        return corrupt("heap page counters exceed the page");
    }
    return TRUE;
}

Count16_t PHBlockGetItemCount(PageP_t p)
{
    return count(p);
}

Size16_t PHBlockGetAvailSpace(AcXid_t, PageP_t p)
{
    return get(p, kAvail);
}

Size16_t phblock_get_header_size(PageP_t p)
{
    return (Size16_t)(H(p) + PHBLOCK_HEADER_SIZE);
}

Bool_t phblock_verify_space(PageP_t)
{
    return TRUE;
}

Scn_t PHBlockGetLastReusedScn(PageP_t p)
{
    Scn_t s;
    s.QuadPart = kv_get_le64(bytes(p) + PHBLOCK_REUSED_SCN_OFF);
    return s;
}

Bool_t PHBlockIsInvalidated(PageP_t p)
{
    return bytes(p)[PHBLOCK_INVALID_FLAG_OFF] != 0 ? TRUE : FALSE;
}

// The pointer handed back leads into the page itself, past the two length bytes, so it holds only
// while the page stays in place and unchanged. pItemSize is written only when an item is found;
// pStatus is set on every path. Either may be null.
Caddr_t PHBlockSelectItem(PageP_t p, Count16_t wItemId, Size16_t *pItemSize, Mode8_t *pStatus)
{
    Mode8_t byStatus = PHB_STAT_NONE;
    Caddr_t s = nullptr;
    if (!phblock_header_ok(p)) {
        byStatus = PHB_STAT_NONE;
    } else if (wItemId >= count(p)) {
        byStatus = PHB_STAT_NO_ITEM;
    } else {
        // Indexed by directory type, so the order must follow the PHB_ITEM values up to
        // PHB_ITEM_CHAIN_PIECE. A larger value read from the page becomes PHB_STAT_NONE instead of
        // an index past the table.
        static const Mode8_t kStatus[] = {PHB_STAT_NONE,       PHB_STAT_ROW,   PHB_STAT_DELETED,
                                          PHB_STAT_LINK,       PHB_STAT_MOVED, PHB_STAT_CHAIN_HEAD,
                                          PHB_STAT_CHAIN_PIECE};
        Mode8_t t = dir_type(p, wItemId);
        byStatus = t <= PHB_ITEM_CHAIN_PIECE ? kStatus[t] : PHB_STAT_NONE;
        Size_t off;
        Size16_t wLen;
        if (type_is_item(t)) {
            if (item_at(p, wItemId, &off, &wLen)) {
                s = (Caddr_t)(bytes(p) + off + 2);
                if (pItemSize != nullptr) {
                    *pItemSize = wLen;
                }
            } else {
                // Replaces the status already taken from the table, so that it does not promise an
                // item while the pointer is null.
                byStatus = PHB_STAT_NONE;
            }
        }
    }
    if (pStatus != nullptr) {
        *pStatus = byStatus;
    }
    return s;
}

// ---- formatting

void phblock_init_block(PageP_t p, Count8_t n, Scn_t wDeleteScn)
{
    KV_ASSERT(n >= 1);
    Uint8_t *b = bytes(p);
    p->byPageType = PAGE_TYPE_PHBLOCK;
    p->byPagePfs = 1;
    // The slot header comes before the counters, because put() finds them through H(p), which
    // moves with the number of slots.
    block_init_txn_header(txn(p), n);
    kv_put_le64(b + PHBLOCK_REUSED_SCN_OFF, wDeleteScn.QuadPart);
    b[PHBLOCK_INVALID_FLAG_OFF] = 0;
    // With n = 2 both space counters start at 8134 - 72 = 8062 and kInsPos at 8144 - 72 = 8072.
    put(p, kAvail, (Uint16_t)(8134 - 24 * ((Size_t)n + 1)));
    put(p, kFree, (Uint16_t)(8134 - 24 * ((Size_t)n + 1)));
    put(p, kInsPos, (Uint16_t)(8144 - 24 * ((Size_t)n + 1)));
    put(p, kCount, 0);
    put(p, kValid, 0);
}

// ---- placement and compaction

Bool_t phblock_compress(PageP_t p)
{
    const Size_t h = H(p), n = count(p);
    // Items are gathered in a scratch copy because packing them in place, in directory order,
    // could overwrite one not yet moved. The page is written only after the loop has passed, so a
    // FALSE return leaves it as it was.
    std::array<Uint8_t, PAGE_SIZE_DATA> scratch;
    std::array<Uint16_t, PAGE_SIZE_DATA / 4> offs;
    Size_t top = PAGE_SIZE_DATA;
    Uint8_t *b = bytes(p);
    for (Size_t i = 0; i < n; i++) {
        // A deleted entry stays in the directory but its bytes are dropped here, and its stored
        // offset is not corrected.
        if (dir_type(p, i) == PHB_ITEM_DELETED || dir_is_empty(p, i)) {
            continue;
        }
        Size_t off;
        Size16_t wLen;
        if (!item_at(p, (Count16_t)i, &off, &wLen)) {
            return FALSE;
        }
        Size16_t s = item_space(wLen);
        // Entries that overlap can each pass item_at and still add up to more than the page holds.
        // Testing before top is lowered keeps the copy clear of the directory.
        if (top < h + kDir + 4 * n + s) {
            return corrupt("heap items exceed the page");
        }
        // Items are stacked down from the page end: spaces of 12 and 20 bytes put the first at
        // PAGE_SIZE_DATA - 12 and the second at PAGE_SIZE_DATA - 32.
        top -= s;
        memcpy(scratch.data() + top, b + off, s);
        offs[i] = (Uint16_t)(top - h);
    }
    memcpy(b + top, scratch.data() + top, PAGE_SIZE_DATA - top);
    for (Size_t i = 0; i < n; i++) {
        if (dir_type(p, i) != PHB_ITEM_DELETED && !dir_is_empty(p, i)) {
            set_dir_off(p, i, offs[i]);
        }
    }
    put(p, kInsPos, (Uint16_t)(top - h));
    return TRUE;
}

Bool_t phblock_insert_item(PageP_t p, Id8_t bySlot, Count16_t wItemId, Size16_t wItemSize,
                           const Uint8_t *sItem, Mode8_t byType)
{
    return phblock_insert_item_parts(p, bySlot, wItemId, sItem, wItemSize, nullptr, 0, byType);
}

// Stores head and body as one item just below the existing ones and fills entry wItemId, which is
// either an existing entry or the one right past the end. Only kInsPos and kValid are adjusted;
// kCount, kFree and kAvail are left to other code, so a new entry is not yet counted on return.
Bool_t phblock_insert_item_parts(PageP_t p, Id8_t bySlot, Count16_t wItemId, const Uint8_t *sHead,
                                 Size16_t wHead, const Uint8_t *sBody, Size16_t wBody, Mode8_t byType)
{
    if ((Size_t)wHead + wBody > 0xFFFF) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
        return FALSE;
    }
    const Size16_t wItemSize = (Size16_t)(wHead + wBody);
    const Size_t n = count(p);
    KV_ASSERT(wItemId <= n);
    Size16_t s = item_space(wItemSize);
    // A new entry costs four directory bytes more than a reused one: with n = 5, entry 5 needs
    // kDir + 24 + s and entry 2 needs kDir + 20 + s.
    Size_t need = kDir + 4 * n + (wItemId == n ? 4 : 0) + s;
    // Compaction runs only when the gap is too small, and the test is repeated because packing may
    // not gain enough.
    if (get(p, kInsPos) < need && !phblock_compress(p)) {
        return FALSE;
    }
    if (get(p, kInsPos) < need) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
        return FALSE;
    }
    Uint16_t ins = (Uint16_t)(get(p, kInsPos) - s);
    put(p, kInsPos, ins);
    Uint8_t *q = bytes(p) + H(p) + ins;
    kv_put_le16(q, wItemSize);
    if (wHead > 0) {
        memmove(q + 2, sHead, wHead);
    }
    if (wBody > 0) {
        memmove(q + 2 + wHead, sBody, wBody);
    }
    // Zeroes the padding, which would otherwise keep old page bytes that compaction then copies
    // along with the item.
    if ((Size_t)wItemSize + 2 < s) {
        memset(q + 2 + wItemSize, 0, s - 2 - wItemSize);
    }
    static const Mode8_t kType[] = {PHB_ITEM_ROW, PHB_ITEM_MOVED, PHB_ITEM_CHAIN_HEAD, PHB_ITEM_CHAIN_PIECE};
    set_dir_off(p, wItemId, ins);
    set_dir_its(p, wItemId, bySlot);
    set_dir_type(p, wItemId, byType <= PHB_INS_CHAIN_PIECE ? kType[byType] : PHB_ITEM_EMPTY);
    add(p, kValid, 1);
    return TRUE;
}

// The entry keeps its offset and slot, unlike in phblock_empty_item, and
// phblock_insert_find_item_dir offers it again only once the visibility check allows it.
void phblock_delete_item(PageP_t p, Count16_t i)
{
    set_dir_type(p, i, PHB_ITEM_DELETED);
    add(p, kValid, -1);
}

void phblock_empty_item(PageP_t p, Count16_t i)
{
    set_dir_off(p, i, 0);
    set_dir_its(p, i, ITS_NONE);
    set_dir_type(p, i, PHB_ITEM_EMPTY);
    add(p, kValid, -1);
}

void phblock_cleanout_item(PageP_t p)
{
    // Only the tail can be trimmed, since removing an inner entry would renumber the items after
    // it. With five entries of which 1, 3 and 4 are empty, the count falls to 3, eight bytes are
    // given back and entry 1 stays.
    while (count(p) > 0 && dir_is_empty(p, count(p) - 1u)) {
        add(p, kCount, -1);
        add(p, kFree, 4);
        add(p, kAvail, 4);
    }
}

void phblock_clean_its_pointer(PageP_t p, Id8_t byItsId)
{
    for (Size_t i = 0; i < count(p); i++) {
        if (dir_its(p, i) == byItsId) {
            set_dir_its(p, i, ITS_NONE);
        }
    }
}

Count16_t phblock_insert_find_item_dir(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Bool_t *pbNewDir)
{
    const Count16_t n = count(p);
    *pbNewDir = TRUE;
    // When kValid reaches n there is no empty or deleted entry to find, so the scan is skipped and
    // the new entry n is chosen.
    if (get(p, kValid) >= n || n == 0) {
        return n;
    }
    for (Count16_t i = 0; i < n; i++) {
        if (dir_is_empty(p, i)) {
            *pbNewDir = FALSE;
            return i;
        }
        if (dir_type(p, i) == PHB_ITEM_DELETED) {
            Bool_t bDone = TRUE;
            if (phblock_get_item_visibility(aXid, pss, p, i, 0, &bDone, TRUE, nullptr) == PHB_VIS_VISIBLE) {
                *pbNewDir = FALSE;
                return i;
            }
        }
    }
    return n;
}

// ---- space and slots

Bool_t phblock_is_space_enough(AcXid_t aXid, Scn_t snapScn, PageP_t p, Size16_t wNeedSize,
                               Size16_t wNeedAvailSize, Mode8_t byNeedLogging, Bool_t *pbIsCleanout)
{
    if (wNeedSize == 0) {
        return TRUE;
    }
    if (get(p, kFree) < wNeedSize) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
        return FALSE;
    }
    // The part of wNeedSize above wNeedAvailSize may be paid from what the transaction's own slot
    // has reserved. For sizes 100 and 30, r is 70; a reservation of 50 leaves 20, so need is 50. A
    // reservation of 80 leaves 0, so need is 30.
    Size_t r = wNeedSize > wNeedAvailSize ? (Size_t)(wNeedSize - wNeedAvailSize) : 0;
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    if (pss != nullptr) {
        for (Count8_t i = 0; i < nits(p); i++) {
            if (its_xid(slot(p, i)).QuadPart == pss->pXid.QuadPart) {
                Size_t res = its_reservation(slot(p, i));
                r = res > r ? 0 : r - res;
                break;
            }
        }
    }
    Size_t need = r + wNeedAvailSize;
    if (need == 0) {
        return TRUE;
    }
    // Tested before the space itself, so from isolation level 2 up a snapshot older than the
    // page's clean SCN fails even on a page with room.
    if (acc_iso_level(aXid) >= 2 && scn_key(snapScn) < scn_key(txn_clean_scn(txn(p)))) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_SNAPSHOT_TOO_OLD);
        return FALSE;
    }
    if (get(p, kAvail) >= need) {
        return TRUE;
    }
    // The flag passes between calls so that one operation cleans the page at most once; a null
    // pointer means it is cleaned here without telling the caller.
    if (pbIsCleanout == nullptr || !*pbIsCleanout) {
        if (!phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE)) {
            return FALSE;
        }
        if (pbIsCleanout != nullptr) {
            *pbIsCleanout = TRUE;
        }
        if (get(p, kAvail) >= need) {
            return TRUE;
        }
    }
    ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
    return FALSE;
}

// Tries the cheapest way first: a slot available now, then one gained by cleanout, and last a new
// slot. pbIsCleanout and pbReused must not be null here.
Id8_t phblock_find_avail_its(AcXid_t aXid, Scn_t snapScn, PageP_t p, Size16_t wNeedSize,
                             Size16_t wNeedAvailSize, Bool_t *pbIsCleanout, Mode8_t byNeedLogging,
                             Bool_t *pbReused)
{
    Id8_t s = block_find_avail_its(aXid, txn(p), snapScn);
    if (s == ITS_NONE && !*pbIsCleanout) {
        if (!phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE)) {
            return ITS_NONE;
        }
        *pbIsCleanout = TRUE;
        s = block_find_avail_its(aXid, txn(p), snapScn);
    }
    if (s == ITS_NONE) {
        if (nits(p) >= ITS_MAX) {
            report_concurrent(p, "并发修改堆页面的事务太多，ITS达到上限");
            return ITS_NONE;
        }
        // The slot's own size is added to both needs, so that growing the array does not use up
        // the room wanted for the row.
        if (!phblock_is_space_enough(aXid, snapScn, p, (Size16_t)(wNeedSize + ITS_SIZE),
                                     (Size16_t)(wNeedAvailSize + ITS_SIZE), byNeedLogging, pbIsCleanout)) {
            return ITS_NONE;
        }
        const bool bUnlogged = unlogged(byNeedLogging);
        if (!acc_pre_update(aXid, p)) {
            return ITS_NONE;
        }
        // The redo record is written before the array grows. Redo repeats the step by calling
        // phblock_expand_its on the page, so that function must depend on nothing but the page.
        if (bUnlogged ? !acc_mark_dirty_nolog(p) : !LRWriteRedoLog(aXid, LR_PHBLOCK_EXPAND_ITS, p)) {
            return ITS_NONE;
        }
        s = phblock_expand_its(p);
        if (s == ITS_NONE) {
            return ITS_NONE;
        }
        if (!bUnlogged && !finish(aXid, p, false)) {
            return ITS_NONE;
        }
    }
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    PhyXid_t x = its_xid(slot(p, s));
    *pbReused =
        (x.QuadPart != INVALID_ID64 && pss != nullptr && x.QuadPart == pss->pXid.QuadPart) ? FALSE : TRUE;
    return s;
}

Id8_t phblock_expand_its(PageP_t p)
{
    const Count8_t n = nits(p);
    if (n >= ITS_MAX || get(p, kFree) < ITS_SIZE || get(p, kAvail) < ITS_SIZE) {
        corrupt("heap slot array cannot grow");
        return ITS_NONE;
    }
    if (get(p, kInsPos) < 4 * (Size_t)count(p) + kDir + ITS_SIZE && !phblock_compress(p)) {
        return ITS_NONE;
    }
    if (get(p, kInsPos) < 4 * (Size_t)count(p) + kDir + ITS_SIZE) {
        corrupt("heap page counts more free space than it has");
        return ITS_NONE;
    }
    Uint8_t *b = bytes(p);
    const Size_t h = H(p), len = kDir + 4 * (Size_t)count(p);
    // Header and directory move up by one slot while the items stay put. h was taken before b[64]
    // changes, since H(p) moves with the slot count, and the counters below are then found at
    // their new place.
    memmove(b + h + ITS_SIZE, b + h, len);
    b[64] = (Uint8_t)(n + 1);
    ItsBytesP_t s = slot(p, n);
    kv_put_le64(s, INVALID_ID64);
    kv_put_le64(s + 8, 0);
    kv_put_le64(s + 16, 0);
    add(p, kAvail, -ITS_SIZE);
    add(p, kFree, -ITS_SIZE);
    add(p, kInsPos, -ITS_SIZE);
    for (Size_t i = 0; i < count(p); i++) {
        if (dir_holds_bytes(p, i)) {
            // Offsets count from H(p), which is now ITS_SIZE higher, so they shrink by as much to
            // name the same page byte.
            set_dir_off(p, i, (Uint16_t)(dir_off(p, i) - ITS_SIZE));
        }
    }
    return n;
}

void phblock_shrink_its_multi(PageP_t p, Count8_t k)
{
    if (k == 0) {
        return;
    }
    // At least one slot must remain. The last k slots are overwritten without a look at their
    // state, so the caller has to know that they are unused.
    KV_ASSERT(k < nits(p));
    Uint8_t *b = bytes(p);
    const Size_t h = H(p), len = kDir + 4 * (Size_t)count(p);
    memmove(b + h - ITS_SIZE * (Size_t)k, b + h, len);
    b[64] = (Uint8_t)(nits(p) - k);
    add(p, kAvail, ITS_SIZE * k);
    add(p, kFree, ITS_SIZE * k);
    add(p, kInsPos, ITS_SIZE * k);
    for (Size_t i = 0; i < count(p); i++) {
        if (dir_holds_bytes(p, i)) {
            set_dir_off(p, i, (Uint16_t)(dir_off(p, i) + ITS_SIZE * k));
        }
    }
}

Bool_t phblock_shrink_its_for_size(PageP_t p, Size16_t wExtraSize)
{
    if (wExtraSize == 0) {
        return TRUE;
    }
    const Count8_t n = nits(p);
    if (n <= 1 || !never_used(slot(p, (Id8_t)(n - 1)))) {
        return FALSE;
    }
    Count8_t k = 0;
    // Counts unused slots from the end and never takes slot 0. With three slots, the last two
    // unused and ITS_SIZE 24, a request for 30 gives k = 2, while 50 fails and leaves the page
    // unchanged.
    while ((Size_t)ITS_SIZE * k < wExtraSize && k + 1 < n && never_used(slot(p, (Id8_t)(n - 1 - k)))) {
        k++;
    }
    if ((Size_t)ITS_SIZE * k < wExtraSize) {
        return FALSE;
    }
    phblock_shrink_its_multi(p, k);
    return TRUE;
}

Mode8_t phblock_calculate_pfs(PageP_t p, Size16_t wTotalFree, Count8_t byPctFree, Count8_t byPctUsed,
                              Bool_t bSizeIncr)
{
    const Size_t usable = PAGE_SIZE_DATA - phblock_get_header_size(p);
    // Two thresholds keep a page from flipping in and out of the full state. With usable 8000,
    // byPctFree 10 and byPctUsed 40, it becomes full at 800 free bytes or less and leaves that
    // state only above 4800.
    if (p->byPagePfs != PHBLOCK_PFS_FULL) {
        if (wTotalFree <= usable * byPctFree / 100) {
            return PHBLOCK_PFS_FULL;
        }
    } else if (byPctUsed <= 100 && wTotalFree <= usable * (100 - byPctUsed) / 100) {
        return PHBLOCK_PFS_FULL;
    }
    return SEGCalcPfsLevel(wTotalFree, bSizeIncr);
}

Mode8_t PHBlockDPCalculatePFS(PageP_t p, SegInfoP_t pSegInfo, Count16_t wPctFreeSize)
{
    if (get(p, kAvail) < wPctFreeSize) {
        return PHBLOCK_PFS_FULL;
    }
    return phblock_calculate_pfs(p, get(p, kFree), pSegInfo->byPctFree, pSegInfo->byPctUsed, FALSE);
}

// ---- update areas

void phblock_update_get_updatearea_size(const URUpdateArea_t *pUArea, Size16_t *pwOrigSize,
                                        Size16_t *pwNewSize)
{
    Size_t o = 0, n = 0;
    for (Count16_t i = 0; i < pUArea->wPartToUpdate; i++) {
        o += pUArea->pURUpdatePart[i].wOrigSize;
        n += pUArea->pURUpdatePart[i].wNewSize;
    }
    *pwOrigSize = (Size16_t)o;
    *pwNewSize = (Size16_t)n;
}

Bool_t phblock_update_form_item(Uint8_t *szTmp, const URUpdateArea_t *pUArea, const Uint8_t *sItem,
                                Size16_t wItemSize, Size16_t *pwNewSize)
{
    // PAGE_SIZE_DATA is passed as the room in szTmp, so the caller's buffer must be that large.
    return ur_uarea_apply(sItem, wItemSize, pUArea, szTmp, PAGE_SIZE_DATA, pwNewSize);
}

Bool_t ur_updatearea_verify(const URUpdateArea_t *pUArea, Count16_t totalSize)
{
    for (Count16_t i = 0; i < pUArea->wPartToUpdate; i++) {
        if (pUArea->pURUpdatePart[i].wValOff > totalSize) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- space and slot after an undo

void phblock_log_rollback_space_and_its(PageP_t p, Id8_t byItsId, const IntTxnSlot_t *pOrig,
                                        Size16_t wItemFact, Size16_t wOrigItemFact, Bool8_t bIsItsReuse)
{
    ItsBytesP_t s = slot(p, byItsId);
    add(p, kFree, (Int_t)wItemFact - (Int_t)wOrigItemFact);
    // Available space must count reservations as well as item bytes, and the slot is read here
    // before it is overwritten below. With item sizes 40 now and 24 before, a reservation of 10
    // and a logged one of 6 for the same transaction, kFree gains 16 and kAvail gains 50 - 30 =
    // 20.
    Uint16_t x = (Uint16_t)(wItemFact + its_reservation(s));
    Uint16_t y = wOrigItemFact;
    if (pOrig->upXid.QuadPart == its_xid(s).QuadPart) {
        y = (Uint16_t)(y + pOrig->lwScn.wScnWrap);
    }
    put(p, kAvail, (Uint16_t)(get(p, kAvail) + x - y));
    // A slot taken over from another owner is restored whole; otherwise only its undo address,
    // wrap and state go back.
    if (bIsItsReuse) {
        its_store(s, pOrig);
    } else {
        kv_put_le64(s + 16, pOrig->ripUla.QuadPart);
        its_set_wrap(s, pOrig->lwScn.wScnWrap);
        its_set_state(s, pOrig->lwScn.wReserved);
    }
}
