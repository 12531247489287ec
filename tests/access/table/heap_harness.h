// Test harness of the heap data page: pages in memory, a checker written
// from the page layout alone, redo replay onto before-images as the redo
// dispatcher does it, and the rollback of one undo record through the
// log-record codec.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "access/heap_page.h"
#include "os/bytes.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "tests/access/index/leaf_harness.h"

namespace heap {

using leaf::Bytes;
using leaf::Page;
using leaf::u16;

struct Entry {
    Uint8_t type = 0;
    Uint8_t its = 255;
    Bytes data; // live items only
    bool operator==(const Entry &o) const { return type == o.type && its == o.its && data == o.data; }
};

// The page as a reader of its layout sees it.
struct Shape {
    size_t n = 0, H = 0;
    Uint16_t avail = 0, free = 0, ins = 0, count = 0, valid = 0;
    std::vector<Entry> entries;
    Bytes slots;
    Uint8_t pfs = 0;
};

// The services of one page's tests: the stand-in transaction manager and
// buffer pool, rollback latching this page, each transaction's snapshot
// following its newest undo record, and the heap's log operations.
struct Env {
    standin::World w;
    Page pg;
    static Env *&cur()
    {
        static Env *s = nullptr;
        return s;
    }
    void install(Count8_t byItsNum = 2)
    {
        w.install();
        cur() = this;
        w.pageId.dwPageId = 77;
        w.pageId.wFileId = 3;
        PHBlockRegisterLogOps();
        LRHooks_t h = *LRGetHooks();
        h.pfnLatch = [](Id16_t, Id32_t) { return cur()->pg.p(); };
        h.pfnUnlatch = [](PageP_t) {};
        h.pfnWriteUndo = [](AcXid_t aXid, Size_t dw, const Uint8_t *s) -> RowIdPart_t {
            auto &ww = cur()->w;
            ww.undo.push_back({aXid, std::vector<Uint8_t>(s, s + dw)});
            RowIdPart_t r;
            r.QuadPart = ww.undo.size();
            auto it = ww.txns.find(aXid.dwQuadPart);
            if (it != ww.txns.end()) {
                it->second.snap.snapUla = r;
            }
            return r;
        };
        LRSetHooks(&h);
        memset(pg.b, 0, sizeof(pg.b));
        phblock_init_block(pg.p(), byItsNum, scn_make(0, 0));
    }
    ~Env() { cur() = nullptr; }
    // The undo record at address u (1-based) applied: on a copy (given
    // page) or as a rollback of the page.
    Bool_t undo(Uint64_t u, PageP_t ppCopy)
    {
        const auto &r = w.undo[u - 1];
        RowIdPart_t ula;
        ula.QuadPart = u;
        return LRUndo(r.aXid, w.txns[r.aXid.dwQuadPart].snap.pXid, ula, ppCopy, (Size32_t)r.record.size(),
                      r.record.data());
    }
};

// Checks the layout and the space arithmetic; answers the page's shape.
inline Shape check(const Uint8_t *b)
{
    Shape s;
    s.n = b[64];
    s.H = 48 + 24 * (s.n + 1);
    const size_t H = s.H;
    EXPECT_EQ(b[44], 19) << "page type";
    s.avail = u16(b, H), s.free = u16(b, H + 2), s.ins = u16(b, H + 4), s.count = u16(b, H + 6),
    s.valid = u16(b, H + 8);
    s.pfs = b[45];
    EXPECT_LE(H + s.ins, 8192u) << "lowest item past the page";
    EXPECT_LE(10 + 4 * (size_t)s.count, (size_t)s.ins) << "directory reaches into the items";
    if (H + s.ins > 8192 || 10 + 4 * (size_t)s.count > s.ins) {
        return s;
    }
    std::vector<std::pair<size_t, size_t>> used;
    size_t spaces = 0, live = 0;
    for (size_t i = 0; i < s.count; i++) {
        size_t at = H + 10 + 4 * i;
        Entry e;
        size_t off = u16(b, at);
        e.its = b[at + 2];
        e.type = b[at + 3];
        EXPECT_LE(e.type, 6) << "entry " << i << " type";
        EXPECT_TRUE(e.its == 255 || e.its < s.n) << "entry " << i << " names slot " << (int)e.its;
        if (e.type == 0) {
            EXPECT_EQ(off, 0u) << "empty entry " << i << " with an offset";
            EXPECT_EQ(e.its, 255) << "empty entry " << i << " tied to a slot";
        } else if (e.type != 2) {
            EXPECT_GE(off, (size_t)s.ins) << "entry " << i << " below the lowest item";
            if (H + off + 2 > 8192) {
                ADD_FAILURE() << "entry " << i << " past the page";
                return s;
            }
            size_t len = u16(b, H + off), sp = std::max<size_t>(len + 2, 10);
            EXPECT_LE(H + off + sp, 8192u) << "item " << i << " past the page";
            if (H + off + sp > 8192) {
                return s;
            }
            e.data.assign(b + H + off + 2, b + H + off + 2 + len);
            used.push_back({off, off + sp});
            spaces += sp;
            live++;
        }
        s.entries.push_back(e);
    }
    EXPECT_EQ(s.valid, live) << "valid item count";
    EXPECT_EQ((size_t)s.free, 8192 - H - 10 - 4 * (size_t)s.count - spaces) << "free-space arithmetic";
    size_t res = 0;
    for (size_t i = 0; i < s.n; i++) {
        Uint16_t st = u16(b, 72 + 24 * i + 14);
        EXPECT_LE(st, 4) << "slot " << i << " state";
        if (st >= 2 && st <= 4) {
            res += u16(b, 72 + 24 * i + 12);
        }
    }
    EXPECT_EQ((size_t)s.avail + res, (size_t)s.free) << "available = free less the slots' reservations";
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); i++) {
        EXPECT_LE(used[i - 1].second, used[i].first) << "stored items overlap";
    }
    s.slots.assign(b + 72, b + 72 + 24 * s.n);
    return s;
}

// The live items by entry number.
inline std::map<Uint16_t, Bytes> live_items(const Shape &s)
{
    std::map<Uint16_t, Bytes> m;
    for (size_t i = 0; i < s.entries.size(); i++) {
        if (s.entries[i].type != 0 && s.entries[i].type != 2) {
            m[(Uint16_t)i] = s.entries[i].data;
        }
    }
    return m;
}

// An undo restored the page the change was made on: the same entries
// (trailing empty ones aside), items, types and slots (slots added by the
// change aside, which must be unused); an entry may lose its tie to a slot
// that was not ACTIVE before. An entry whose delete was settled may come
// back empty, and on a consistent-read copy any deleted one: the undo of
// the delete, when a reader needs it, refills the entry.
inline void expect_restored(const Shape &before, const Shape &after, const char *what, bool bCopy = false)
{
    SCOPED_TRACE(what);
    size_t n = std::max(before.entries.size(), after.entries.size());
    for (size_t i = 0; i < n; i++) {
        Entry e0 = i < before.entries.size() ? before.entries[i] : Entry{};
        Entry e1 = i < after.entries.size() ? after.entries[i] : Entry{};
        const bool bSettled0 =
            e0.its == 255 || (e0.its < before.n && u16(before.slots.data(), 24 * e0.its + 14) != 3);
        if (e0.type == 2 && e1.type == 0 && e1.its == 255 && (bCopy || bSettled0)) {
            continue; // a settled delete is as good as an empty entry
        }
        EXPECT_EQ(e0.type, e1.type) << "entry " << i;
        EXPECT_EQ(e0.data, e1.data) << "entry " << i;
        if (e0.its != e1.its) {
            bool bSettled = e0.its < before.n && u16(before.slots.data(), 24 * e0.its + 14) != 3;
            EXPECT_TRUE(e1.its == 255 && bSettled)
                << "entry " << i << " slot " << (int)e0.its << " became " << (int)e1.its;
        }
    }
    ASSERT_GE(after.n, before.n);
    EXPECT_TRUE(std::equal(before.slots.begin(), before.slots.end(), after.slots.begin())) << "slots";
    for (size_t i = before.n; i < after.n; i++) {
        EXPECT_EQ(kv_get_le64(after.slots.data() + 24 * i), INVALID_ID64) << "added slot " << i << " used";
    }
    EXPECT_EQ(before.valid, after.valid);
    EXPECT_EQ(before.pfs, after.pfs);
}

// Replays the redo records written for the page from index `from` on
// through the redo dispatcher's steps on a page held exclusively: a record
// applies only at the page sequence it was written at, then the sequence
// steps. Answers how many applied. The empty record carries no sequence: it
// steps the page's once, on the first replay only.
inline size_t replay(standin::World &w, size_t from, Page &pg, PageP_t live, bool bAgain = false)
{
    size_t n = 0;
    for (size_t k = from; k < w.redo.size(); k++) {
        const auto &r = w.redo[k];
        if (r.page != live) {
            continue;
        }
        if (r.type == LR_EMPTY_LOG) {
            if (!bAgain) {
                pg.p()->lwPageSequence++;
                n++;
            }
            continue;
        }
        auto it = w.txns.find(r.aXid.dwQuadPart);
        PhyXid_t pXid;
        pXid.QuadPart = it == w.txns.end() ? INVALID_ID64 : it->second.snap.pXid.QuadPart;
        LRApply_t a = LRRedoApplyToPage(r.aXid, pXid, w.pageId, r.type, (Size16_t)r.content.size(),
                                        r.content.data(), pg.p());
        EXPECT_NE(a, LR_APPLY_FAIL) << "type " << (int)r.type << " error " << std::hex << ELOGGetLastError();
        n += a == LR_APPLY_DONE ? 1 : 0;
    }
    return n;
}

// The first byte where two pages differ (8192 when equal). Left out: the
// check word and the frame field (the buffer pool's), the last changer
// (replay stamps it all ones) and the last redo type (the writer's mark in
// memory).
inline size_t first_difference(const Page &a, const Page &b)
{
    for (size_t i = 8; i < 8192; i++) {
        if ((i < 32 || (i >= 44 && i != 47)) && a.b[i] != b.b[i]) {
            return i;
        }
    }
    return 8192;
}

// A fast cleanout writes no redo (any later reader can make it again): a
// slot ACTIVE on a replayed page and fast-cleaned on the live one, same
// transaction, reservation and undo address, takes the live slot's bytes.
inline void take_fast_cleanouts(Page &replayed, const Page &live)
{
    size_t n = std::min(replayed.b[64], live.b[64]);
    for (size_t i = 0; i < n; i++) {
        Uint8_t *a = replayed.b + 72 + 24 * i;
        const Uint8_t *b = live.b + 72 + 24 * i;
        Uint16_t sa = u16(a, 14), sb = u16(b, 14);
        if (sa == 3 && (sb == 2 || sb == 4) && memcmp(a, b, 8) == 0 && memcmp(a + 12, b + 12, 2) == 0 &&
            memcmp(a + 16, b + 16, 8) == 0) {
            memcpy(a, b, 24);
        }
    }
}

// Redo of the records written from index `from` on, applied to the
// before-image, gives the page; applied again, changes nothing.
inline void expect_redo_rebuilds(standin::World &w, size_t from, const Page &before, Page &live)
{
    Page pg = before;
    size_t applied = replay(w, from, pg, live.p());
    take_fast_cleanouts(pg, live);
    EXPECT_EQ(first_difference(pg, live), 8192u) << "replay of " << applied << " records differs";
    Page again = pg;
    replay(w, from, again, live.p(), true);
    EXPECT_EQ(memcmp(again.b, pg.b, 8192), 0) << "a second replay changed the page";
}

} // namespace heap
