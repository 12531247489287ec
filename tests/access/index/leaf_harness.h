// Test harness of the leaf index page: pages in memory, a checker written
// from the page layout alone, redo replay onto before-images, and the
// B-tree's part of undo (finding an item again by its key) as a stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "access/plblock.h"
#include "os/bytes.h"
#include "tests/access/index/txn_standin.h"

namespace leaf {

using Bytes = std::vector<Uint8_t>;

// Holds one 8192-byte page image, aligned to 8 because the slots and header carry 64-bit fields.
// p() hands out the same bytes under the access code's page type, without copying, so the pointer
// lasts only as long as the Page.
struct alignas(8) Page {
    Uint8_t b[8192];
    PageP_t p() { return (PageP_t)b; }
};

inline Uint16_t u16(const Uint8_t *b, size_t off)
{
    return kv_get_le16(b + off);
}

// The page as a reader of its layout sees it: items (bytes, deleted),
// counters, keys and the slot array.
struct Shape {
    std::vector<std::pair<Bytes, bool>> items;
    std::vector<Id8_t> slotIds;
    Uint16_t count, valid, freeSz, avail;
    Bytes slots, low, high;
    // slotIds takes no part in equality, and item offsets are not kept in Shape at all. Two pages
    // with the same content therefore compare equal even when compaction has placed their items
    // differently.
    bool operator==(const Shape &o) const
    {
        return items == o.items && count == o.count && valid == o.valid && freeSz == o.freeSz &&
               avail == o.avail && slots == o.slots && low == o.low && high == o.high;
    }
};

// Checks the layout and answers the page's shape.
inline Shape check(const Uint8_t *b)
{
    Shape s{};
    // Byte 64 holds the slot count n, the 24-byte slots start at 72, and the 40-byte leaf header
    // follows at P. E is what an empty page can offer after that header: with n = 1, P is 96 and E
    // is 8104 - 48 = 8056, which equals 8192 - 96 - 40.
    size_t n = b[64], P = 72 + 24 * n, E = 8104 - 24 * (n + 1);
    s.count = u16(b, P + 20), s.valid = u16(b, P + 22), s.freeSz = u16(b, P + 24), s.avail = u16(b, P + 26);
    size_t mark = u16(b, P + 28), low = u16(b, P + 34), high = u16(b, P + 36);
    EXPECT_LE(P + 40 + 4 * s.count, mark);
    EXPECT_LE(mark, 8192u);
    std::vector<std::pair<size_t, size_t>> used;
    size_t live = 0, keys = 0, valid = 0;
    // The second condition stops the walk at the page end, so a damaged item count can't make the
    // checker read past the 8192 bytes.
    for (size_t i = 0; i < s.count && P + 40 + 4 * i + 4 <= 8192; i++) {
        Uint16_t w = u16(b, P + 40 + 4 * i);
        size_t off = w & 0x1FFF;
        bool del = w & 0x2000, ref = w & 0x4000;
        EXPECT_GE(off, mark);
        // The length is read through this offset next, so a bad one ends the check here; slots,
        // low and high then stay empty.
        if (off < mark || off + 2 > 8192) {
            return s;
        }
        size_t sz = u16(b, off), rb = 0;
        if (ref) {
            // The refresh size follows the item's data in one byte when below 128, otherwise in
            // two with the low seven bits first. For example 200 is stored as 0xC8, 0x01: (0xC8 &
            // 127) | (1 << 7) = 72 + 128.
            rb = b[off + 2 + sz] < 128 ? 1 : 2;
            size_t r = rb == 1 ? b[off + 2 + sz] : (b[off + 2 + sz] & 127) | (b[off + 3 + sz] << 7);
            EXPECT_NE(r, 0u) << "a refresh flag with no refresh size";
        }
        EXPECT_LE(off + 2 + sz + rb, 8192u);
        used.push_back({off, off + 2 + sz + rb});
        s.items.push_back({Bytes(b + off + 2, b + off + 2 + sz), del});
        Id8_t its = b[P + 40 + 4 * i + 2];
        EXPECT_TRUE(its == 255 || its < n) << "item names slot " << (int)its;
        s.slotIds.push_back(its);
        // A live item costs its data plus 6 bytes, 2 for the length and 4 for its directory entry.
        // A deleted item already counts as free, yet its bytes stay in the used list because they
        // must not be overlapped. Refresh bytes are not charged.
        if (!del) {
            live += sz + 6;
            valid++;
        }
    }
    // Offset 65535 means the page has no such key. A stored key is charged only 2 bytes over its
    // data, since it has no directory entry.
    for (size_t k : {low, high}) {
        if (k != 65535) {
            size_t sz = u16(b, k);
            EXPECT_GE(k, mark);
            used.push_back({k, k + 2 + sz});
            keys += sz + 2;
            (k == low ? s.low : s.high) = Bytes(b + k + 2, b + k + 2 + sz);
        }
    }
    EXPECT_EQ(s.valid, valid);
    EXPECT_EQ(s.freeSz, E - live - keys) << "free-space arithmetic";
    // Bytes 12 and 13 of a slot are a reservation only in states 2 and up; in states 0 and 1 they
    // hold the wrap of the commit number, which must not be summed.
    size_t res = 0;
    for (size_t i = 0; i < n; i++) {
        Uint16_t st = u16(b, 72 + 24 * i + 14);
        EXPECT_LE(st, 4) << "slot state";
        if (st >= 2) {
            res += u16(b, 72 + 24 * i + 12);
        }
    }
    EXPECT_EQ((size_t)s.avail + res, (size_t)s.freeSz) << "available = free less the slots' reservations";
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); i++) {
        EXPECT_LE(used[i - 1].second, used[i].first) << "stored items overlap";
    }
    s.slots = Bytes(b + 72, b + 72 + 24 * n);
    return s;
}

// The visible content: the bytes of the items not marked deleted.
inline std::vector<Bytes> visible(const Shape &s)
{
    std::vector<Bytes> v;
    for (auto &it : s.items) {
        if (!it.second) {
            v.push_back(it.first);
        }
    }
    return v;
}

// Position of the item whose first 4 bytes are the key's (the B-tree's
// lookup by key), or the position where it would go, with found = false.
inline Count16_t find_key(PageP_t p, const Uint8_t *key, bool *found)
{
    Count16_t n = PLBlockGetItemCount(p);
    for (Count16_t i = 0; i < n; i++) {
        Size16_t w;
        Bool_t del;
        Caddr_t s = PLBlockSelectItem(p, i, &w, &del);
        int c = memcmp(s, key, 4);
        if (c == 0) {
            *found = true;
            return i;
        }
        if (c > 0) {
            *found = false;
            return i;
        }
    }
    *found = false;
    return n;
}

// An undo record may leave out the previous physical transaction id. The page slot's current id
// then fills it in, which makes the id comparison in apply_undo hold by itself and leaves the undo
// address to decide.
inline IntTxnSlot_t slot_of(PageP_t p, const LRValue_t *pv, Off8_t off)
{
    IntTxnSlot_t its = pv->its;
    if (!pv->bHasXid) {
        its.upXid.QuadPart = kv_get_le64((Uint8_t *)p + 72 + 24 * off);
    }
    return its;
}

// Applies one leaf undo record to a page, as the B-tree's undo functions do:
// the item found again by key. With bLog a compensation record is written
// first (the rollback of a live transaction).
inline Bool_t apply_undo(AcXid_t aXid, PageP_t p, const Uint8_t *rec, size_t len, Bool_t isRoll, bool bLog)
{
    LRDecoded_t d;
    if (!LRDecodeUndo(len, rec, &d)) {
        return FALSE;
    }
    auto f = [&](const char *n) { return LRDecodedField(&d, n); };
    if (d.dwType == LR_PLBLOCK_BULK_LOAD) {
        // Offset 88 is the undo address of slot 0. Zero there means that the load has already been
        // taken back, so repeating the undo succeeds without doing anything. This branch writes no
        // log record itself, whatever bLog says.
        return kv_get_le64((Uint8_t *)p + 88) != 0 ? plblock_bulk_load_undo(aXid, p, isRoll) : TRUE;
    }
    Off8_t off = (Off8_t)f("byItsOff")->v;
    IntTxnSlot_t its = slot_of(p, f("pIts"), off);
    const Uint8_t *pageSlot = (Uint8_t *)p + 72 + 24 * off;
    if (kv_get_le64(pageSlot) == its.upXid.QuadPart && kv_get_le64(pageSlot + 16) == its.ripUla.QuadPart) {
        return TRUE; // already taken back
    }
    const LRValue_t *item = f("sItem");
    bool found = false;
    Count16_t pos = find_key(p, item->p, &found);
    switch (d.dwType) {
    case LR_PLBLOCK_INSERT_ITEM: {
        // Only an insert that replaced an item deleted by the same transaction has old bytes to
        // restore; otherwise both sizes are passed as 0.
        Bool8_t self = (Bool8_t)f("isSelfDeleted")->v;
        Size16_t r = self ? (Size16_t)f("wRefreshSize")->v : 0;
        Size16_t o = self ? (Size16_t)item->dwLen : 0;
        if (bLog && !LRWriteRedoLog(aXid, LR_PLBLOCK_INSERT_ITEM_UNDO, p, pos, off, (const void *)&its, self,
                                    o, (const void *)item->p, r)) {
            return FALSE;
        }
        return plblock_insert_item_undo(p, pos, off, &its, self, o, item->p, r, isRoll);
    }
    case LR_PLBLOCK_DELETE_ITEM: {
        // found has to be tested first, because without a match pos may equal the item count and
        // name no item. eq is TRUE only when the key is still present and marked deleted.
        Bool_t eq = found && !PLBlockItemIsValid(p, pos);
        Size16_t r = (Size16_t)f("wRefreshSize")->v;
        Id8_t same = (Id8_t)f("byItsId")->v;
        if (bLog && !LRWriteRedoLog(aXid, LR_PLBLOCK_DELETE_ITEM_UNDO, p, pos, (Size16_t)item->dwLen,
                                    (const void *)item->p, r, off, (const void *)&its, (Uint8_t)eq, same)) {
            return FALSE;
        }
        return plblock_delete_item_undo(p, pos, (Size16_t)item->dwLen, item->p, r, off, &its, eq, same,
                                        isRoll);
    }
    case LR_PLBLOCK_UPDATE_ITEM: {
        const LRValue_t *a = f("pUArea");
        // area points into this vector, so the vector must live until both the log write and the
        // undo are done.
        std::vector<URUpdatePart_t> parts(a->v);
        for (Count_t i = 0; i < a->v; i++) {
            LRUpdateAreaPart(a, i, &parts[i]);
        }
        URUpdateArea_t area = {parts.data(), (Count16_t)parts.size()};
        Size16_t r = (Size16_t)f("wRefreshSize")->v;
        Id8_t same = (Id8_t)f("byItsId")->v;
        if (bLog && !LRWriteRedoLog(aXid, LR_PLBLOCK_UPDATE_ITEM_UNDO, p, pos, (const void *)&area, r, off,
                                    (const void *)&its, same)) {
            return FALSE;
        }
        return plblock_update_item_undo(p, pos, &area, r, off, &its, same, isRoll);
    }
    case LR_PLBLOCK_MAKE_UPDATE_ITEM: {
        Id8_t same = (Id8_t)f("byItsId")->v;
        if (bLog &&
            !LRWriteRedoLog(aXid, LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO, p, pos, off, (const void *)&its, same)) {
            return FALSE;
        }
        return plblock_makeupdate_item_undo(p, pos, off, &its, same, isRoll);
    }
    default:
        return FALSE;
    }
}

// Replays redo records onto before-images and compares with the pages.
struct Replayer {
    standin::World &w;
    // Changes the before-images in place. They must be copies taken before the first logged change
    // and stand in the same order as pages, since one index serves both. A failed ASSERT leaves
    // only this method, not the calling test.
    void replay(std::vector<Page> &before, const std::vector<Page *> &pages)
    {
        for (const auto &r : w.redo) {
            size_t i = 0;
            while (i < pages.size() && pages[i]->p() != r.page) {
                i++;
            }
            ASSERT_LT(i, pages.size());
            LRDecoded_t dec;
            ASSERT_TRUE(LRDecodeRedo(r.type, (Size16_t)r.content.size(), r.content.data(), &dec))
                << (int)r.type;
            // The record's sequence number must match the image before it is applied, which
            // catches a lost, repeated or reordered record.
            EXPECT_EQ(dec.lwPageSeq, kv_get_le64(before[i].b + 8));
            PLBlockRedoFn_t fn = plblock_redo_applier(r.type);
            ASSERT_NE(fn, nullptr) << (int)r.type;
            PhyXid_t pXid = w.txns[r.aXid.dwQuadPart].snap.pXid;
            ASSERT_TRUE(fn(r.aXid, pXid, before[i].p(), &dec)) << "type " << (int)r.type;
            // The applier is followed by the step to the next sequence number and the record type
            // in byte 47. Without them the next record for this page would fail the sequence
            // check, and the final comparison would differ.
            kv_put_le64(before[i].b + 8, kv_get_le64(before[i].b + 8) + 1);
            before[i].b[47] = (Uint8_t)r.type;
        }
        for (size_t i = 0; i < pages.size(); i++) {
            // The first 8 bytes are left out of the comparison. Equal pages give at = 8192 at
            // once; otherwise the scan finds the first differing byte for the message.
            size_t at = memcmp(before[i].b + 8, pages[i]->b + 8, 8184) == 0 ? 8192 : 8;
            while (at < 8192 && before[i].b[at] == pages[i]->b[at]) {
                at++;
            }
            EXPECT_EQ(at, 8192u) << "page " << i << " differs from its replay first at byte " << at;
        }
    }
};

} // namespace leaf
