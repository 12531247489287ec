// Large-object index page: a randomized sequence of changes by a series of
// transactions, each checked by a reader written from the page layout
// alone; every redo record replayed onto the image before it gives the image
// after it byte for byte; every undo record, applied to a copy, gives back
// the page as it was before its change; a rollback on the page writes
// compensation records that replay to the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "access/lob_liblock.h"
#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "tests/access/index/txn_standin.h"
#include "tests/access/lob/liblock_fixture.h"

namespace {

// ---- the reader, from the layout alone
struct Parsed {
    int type = 0, level = 0, itsNum = 0, deleted = 0;
    Uint64_t parent = 0, next = 0, prev = 0;
    int floor = 0;
    std::vector<std::pair<Uint64_t, Uint64_t>> items; // 6-byte page id, size
    Uint64_t slotXid = 0;
    int slotState = 0;
    Uint32_t slotBase = 0;
};

bool ParsePage(const Uint8_t *b, Parsed *out, std::string *why)
{
    out->type = b[44];
    out->level = b[45];
    out->itsNum = b[64];
    out->deleted = b[65];
    out->slotXid = kv_get_le64(b + 72);
    out->slotBase = kv_get_le32(b + 80);
    out->slotState = kv_get_le16(b + 86);
    out->parent = kv_get_le64(b + 96);
    out->next = kv_get_le64(b + 104);
    out->prev = kv_get_le64(b + 112);
    out->floor = kv_get_le16(b + 120);
    int n = kv_get_le16(b + 122);
    if (out->type != 13 || out->itsNum != 1) {
        *why = "not a large-object index page with one slot";
        return false;
    }
    if (n > 504 || 128 + 16 * n > 8192) {
        *why = "item count " + std::to_string(n) + " past the page";
        return false;
    }
    out->items.clear();
    for (int i = 0; i < n; i++) {
        const Uint8_t *p = b + 128 + 16 * i;
        out->items.push_back({kv_get_le64(p) & 0xFFFFFFFFFFFFull, kv_get_le64(p + 8)});
    }
    return true;
}

// ---- what the page must hold
struct Model {
    std::vector<std::pair<Uint64_t, Uint64_t>> items;
    Uint64_t parent = ~0ull, next = ~0ull, prev = ~0ull;
    int floor = 0;
    int level = 6;
    int deleted = 0;
};

std::vector<Uint8_t> ItemBytes(const std::vector<std::pair<Uint64_t, Uint64_t>> &v)
{
    std::vector<Uint8_t> out(16 * v.size());
    for (size_t i = 0; i < v.size(); i++) {
        kv_put_le64(out.data() + 16 * i, v[i].first);
        kv_put_le64(out.data() + 16 * i + 8, v[i].second);
    }
    return out;
}

class LobIndexPage : public LobIndexPageEnv {
protected:
    void SetUp() override { StartPage(0x0003000000000101ull & 0xFFFFFFFFFFFFull, 0xA5, 4096); }

    void Check(const Model &m, const char *szWhen)
    {
        Parsed got;
        std::string why;
        ASSERT_TRUE(ParsePage(pg.b, &got, &why)) << szWhen << ": " << why;
        EXPECT_EQ(got.level, m.level) << szWhen;
        EXPECT_EQ(got.deleted, m.deleted) << szWhen;
        EXPECT_EQ(got.parent, m.parent) << szWhen;
        EXPECT_EQ(got.next, m.next) << szWhen;
        EXPECT_EQ(got.prev, m.prev) << szWhen;
        EXPECT_EQ(got.floor, m.floor) << szWhen;
        EXPECT_EQ(got.items, m.items) << szWhen;
    }

    // Replays records [from, to) of the redo log onto an image, as the
    // replay does: the applier, then the sequence step and the type byte.
    void Replay(Page &img, size_t from, size_t to)
    {
        for (size_t i = from; i < to; i++) {
            const auto &r = w.redo[i];
            LRDecoded_t dec;
            ASSERT_TRUE(LRDecodeRedo(r.type, (Size16_t)r.content.size(), r.content.data(), &dec))
                << (int)r.type;
            ASSERT_EQ(dec.lwPageSeq, kv_get_le64(img.b + 8)) << "record " << i << " type " << (int)r.type;
            LRRedoApplierFn_t fn = liblock_redo_applier(r.type);
            ASSERT_NE(fn, nullptr) << (int)r.type;
            PhyXid_t pXid = w.txns[r.aXid.dwQuadPart].snap.pXid;
            ASSERT_TRUE(fn(r.aXid, pXid, img.p(), &dec)) << "type " << (int)r.type;
            kv_put_le64(img.b + 8, kv_get_le64(img.b + 8) + 1);
            img.b[47] = (Uint8_t)r.type;
        }
    }

    // The first byte where two images differ past the check word, 8192 when
    // none; bytes 8-15 (sequence) and 47 (last redo type) skipped on request.
    // An undo compares the page up to the end of the items b holds: the
    // bytes past the last item are no part of the page's content.
    static size_t FirstDiff(const Page &a, const Page &b, bool bSkipStamps)
    {
        size_t end = PAGE_SIZE_DATA;
        if (bSkipStamps)
            end = 128 + 16 * (size_t)kv_get_le16(b.b + 122);
        for (size_t i = 8; i < end; i++) {
            if (bSkipStamps && (i < 16 || i == 47))
                continue;
            if (a.b[i] != b.b[i])
                return i;
        }
        return end < PAGE_SIZE_DATA && a.b[122] == b.b[122] && a.b[123] == b.b[123] ? PAGE_SIZE_DATA : end;
    }
};

TEST_F(LobIndexPage, AFormattedPageIsEmptyWithNoLinks)
{
    liblock_init(pg.p(), scn_make(77, 1));
    EXPECT_EQ(LIBlockGetFloor(pg.p()), 65535);
    EXPECT_EQ(LIBlockGetItemNum(pg.p()), 0);
    EXPECT_EQ(LIBlockGetParentSibling(pg.p()).QuadPart, ~0ull);
    EXPECT_EQ(LIBlockGetNextSibling(pg.p()).QuadPart, ~0ull);
    EXPECT_EQ(LIBlockGetPrevSibling(pg.p()).QuadPart, ~0ull);
    EXPECT_EQ(LIBlockGetItemId(pg.p(), Pid(0)), 65535);
    EXPECT_EQ(pg.b[44], 13);
    EXPECT_EQ(pg.b[45], 1);
    EXPECT_EQ(kv_get_le64(pg.b + 56), scn_make(77, 1).QuadPart);
    EXPECT_EQ(kv_get_le64(pg.b + 72), ~0ull) << "slot 0 never used";
    EXPECT_EQ(pg.b[200], 0xA5) << "the item area is left as it was";
}

TEST_F(LobIndexPage, ItemReadersStayWithinTheItems)
{
    AcXid_t a = Begin();
    auto bytes = ItemBytes({{0x10001, 100}, {0x10002, 200}, {0x20001, 300}});
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(0, 0), (Caddr_t)bytes.data(),
                                    (Size16_t)bytes.size(), 0, TRUE));
    EXPECT_EQ(LIBlockGetItemSize(pg.p(), 0, 2), 600u);
    EXPECT_EQ(LIBlockGetItemSize(pg.p(), 1, 1), 200u);
    EXPECT_EQ(LIBlockGetItemSize(pg.p(), 2, 1), 0u) << "end below start";
    EXPECT_EQ(LIBlockGetItemSize(pg.p(), 1, 400), 500u) << "clipped to the items";
    // Page ids compare on page number and file id only.
    EXPECT_EQ(LIBlockGetItemId(pg.p(), Pid(0xFFFF000000020001ull)), 2);
    EXPECT_EQ(LIBlockGetItemId(pg.p(), Pid(0x30001)), 65535);
    IndexItem_t it;
    EXPECT_TRUE(LIBlockGetItem(pg.p(), 2, &it));
    EXPECT_EQ(it.wSize, 300u);
    EXPECT_FALSE(LIBlockGetItem(pg.p(), 3, &it));
    EXPECT_EQ(LIBlockSelectItem(pg.p(), 3), (Caddr_t)pg.b + 128 + 48);
    EXPECT_EQ(LIBlockSelectItem(pg.p(), 504), nullptr);
}

TEST_F(LobIndexPage, ChangesThatDoNotFitAreRefusedBeforeAnythingIsLogged)
{
    AcXid_t a = Begin();
    std::vector<std::pair<Uint64_t, Uint64_t>> full;
    for (Uint64_t i = 0; i < 504; i++)
        full.push_back({i + 1, i});
    auto bytes = ItemBytes(full);
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(0, 0), (Caddr_t)bytes.data(),
                                    (Size16_t)bytes.size(), 0, TRUE));
    Page before = pg;
    size_t nRedo = w.redo.size(), nUndo = w.undo.size();
    Uint8_t one[16] = {};
    struct Case {
        Size16_t wNew;
        Size_t wOri;
        Size16_t wOff;
        const char *szWhy;
    } cases[] = {
        {16, 0, 0, "a 505th item"},
        {0, 16, 8064, "an offset at the end of the items"},
        {0, 32, 8048, "old bytes past the items"},
        {8, 0, 16, "part of an item added"},
        {24, 16, 0, "an item and a half for one"},
    };
    for (const Case &c : cases) {
        ELOGClearLastError();
        EXPECT_FALSE(LIBlockUpdate(a, Snap(a), pg.p(), c.wNew, c.wOri, c.wOff, (Caddr_t)one, TRUE))
            << c.szWhy;
        EXPECT_EQ(ELOGGetLastError(), LIBERR_BAD_CHANGE) << c.szWhy;
    }
    EXPECT_EQ(w.redo.size(), nRedo);
    EXPECT_EQ(w.undo.size(), nUndo);
    EXPECT_EQ(FirstDiff(before, pg, false), (size_t)PAGE_SIZE_DATA);
    // A stored count past the limit is not read past the area.
    kv_put_le16(pg.b + 122, 600);
    EXPECT_EQ(LIBlockGetItemId(pg.p(), Pid(99999)), 65535);
    EXPECT_FALSE(LIBlockUpdate(a, Snap(a), pg.p(), 16, 0, 0, (Caddr_t)one, TRUE));
}

// The randomized run: every change by its own transaction (committed before
// the next, so each change first cleans slot 0 out), checked after each
// step; its redo replays onto the image before it, its undo gives back the
// image before the change.
TEST_F(LobIndexPage, ARandomizedSequenceKeepsTheLayoutAndReplaysAndUndoesByteForByte)
{
    std::mt19937 rng(20261217);
    Model m;
    {
        AcXid_t a = Begin();
        for (Uint64_t i = 0; i < 20; i++)
            m.items.push_back({0x50000 + i, 1000 + i});
        m.floor = 1;
        auto bytes = ItemBytes(m.items);
        Page before = pg;
        ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(0, 0), (Caddr_t)bytes.data(),
                                        (Size16_t)bytes.size(), 1, TRUE));
        Check(m, "filled");
        ASSERT_EQ(w.redo.size(), 2u);
        EXPECT_EQ(w.redo[0].type, LR_LIBLOCK_INIT);
        EXPECT_EQ(w.redo[1].type, LR_LIBLOCK_INSERT);
        Replay(before, 0, w.redo.size());
        EXPECT_EQ(FirstDiff(before, pg, false), (size_t)PAGE_SIZE_DATA);
        // Its undo leaves the page formatted and empty.
        Page copy = pg;
        const auto &u = w.undo.back().record;
        ASSERT_TRUE(LRUndo(a, Snap(a)->pXid, RowIdPart_t{}, copy.p(), (Size32_t)u.size(), u.data()));
        EXPECT_EQ(LIBlockGetItemNum(copy.p()), 0);
        EXPECT_EQ(LIBlockGetFloor(copy.p()), 65535);
        EXPECT_EQ(copy.b[45], 1);
        Commit(a);
    }
    Uint64_t nextPage = 0x60000;
    int changes = 0;
    for (int step = 0; step < 400; step++) {
        AcXid_t a = Begin();
        Page before = pg;
        size_t r0 = w.redo.size(), u0 = w.undo.size();
        Model next = m;
        int op = (int)(rng() % 6);
        bool ok = false;
        int n = (int)m.items.size();
        if (op == 0 || (op == 1 && n < 2)) { // insert 1 to 3 items
            int k = (int)(rng() % (n + 1)), cnt = 1 + (int)(rng() % 3);
            std::vector<std::pair<Uint64_t, Uint64_t>> add;
            for (int i = 0; i < cnt; i++)
                add.push_back({nextPage++, rng() % 100000});
            auto bytes = ItemBytes(add);
            bool fits = n + cnt <= 504;
            ok = LIBlockUpdate(a, Snap(a), pg.p(), (Size16_t)bytes.size(), 0, (Size16_t)(16 * k),
                               (Caddr_t)bytes.data(), TRUE) != FALSE;
            ASSERT_EQ(ok, fits);
            if (ok)
                next.items.insert(next.items.begin() + k, add.begin(), add.end());
        } else if (op == 1) { // remove 1 or 2 items
            int cnt = 1 + (int)(rng() % 2), k = (int)(rng() % (n - cnt + 1));
            ok = LIBlockUpdate(a, Snap(a), pg.p(), 0, (Size_t)(16 * cnt), (Size16_t)(16 * k), nullptr,
                               TRUE) != FALSE;
            ASSERT_TRUE(ok);
            next.items.erase(next.items.begin() + k, next.items.begin() + k + cnt);
        } else if (op == 2 && n > 0) { // one 8-byte field: the size beneath item k
            int k = (int)(rng() % n);
            Uint8_t sz[8];
            Uint64_t v = rng();
            kv_put_le64(sz, v);
            ok = LIBlockUpdate(a, Snap(a), pg.p(), 8, 8, (Size16_t)(16 * k + 8), (Caddr_t)sz, TRUE) != FALSE;
            ASSERT_TRUE(ok);
            next.items[k].second = v;
        } else if (op == 3 && n > 0) { // a whole item replaced
            int k = (int)(rng() % n);
            std::vector<std::pair<Uint64_t, Uint64_t>> one = {{nextPage++, rng() % 5000}};
            auto bytes = ItemBytes(one);
            ok = LIBlockUpdate(a, Snap(a), pg.p(), 16, 16, (Size16_t)(16 * k), (Caddr_t)bytes.data(), TRUE) !=
                 FALSE;
            ASSERT_TRUE(ok);
            next.items[k] = one[0];
        } else { // a link
            Uint64_t v = (rng() % 4 == 0) ? ~0ull : ((Uint64_t)(rng() % 8) << 32 | (rng() % 100000));
            int which = (int)(rng() % 3);
            if (which == 0) {
                ok = LIBlockSetParentSibling(a, Snap(a), pg.p(), Pid(v), TRUE) != FALSE;
                next.parent = v;
            } else if (which == 1) {
                ok = LIBlockSetNextSibling(a, Snap(a), pg.p(), Pid(v), TRUE) != FALSE;
                next.next = v;
            } else {
                ok = LIBlockSetPrevSibling(a, Snap(a), pg.p(), Pid(v), TRUE) != FALSE;
                next.prev = v;
            }
            ASSERT_TRUE(ok);
        }
        if (!ok) {
            EXPECT_EQ(w.redo.size(), r0) << "a refused change logs nothing";
            Commit(a);
            continue;
        }
        changes++;
        m = next;
        std::string when = "step " + std::to_string(step);
        Check(m, when.c_str());
        Parsed got;
        std::string why;
        ASSERT_TRUE(ParsePage(pg.b, &got, &why));
        EXPECT_EQ(got.slotState, 3) << "slot 0 taken by the change's transaction";
        EXPECT_EQ(got.slotBase, a.dwQuadPart);
        EXPECT_EQ(got.slotXid, Snap(a)->pXid.QuadPart);

        // Redo: the step's records replayed onto the image before it.
        ASSERT_GT(w.redo.size(), r0);
        Page replayed = before;
        Replay(replayed, r0, w.redo.size());
        EXPECT_EQ(FirstDiff(replayed, pg, false), (size_t)PAGE_SIZE_DATA) << when;

        // Undo: applied to a copy, the change is gone again; the page is as
        // the cleanout records left it (all the step's records but the last).
        ASSERT_EQ(w.undo.size(), u0 + 1);
        Page cleaned = before;
        Replay(cleaned, r0, w.redo.size() - 1);
        Page copy = pg;
        const auto &u = w.undo.back().record;
        RowIdPart_t ula;
        ula.QuadPart = w.undo.size();
        ASSERT_TRUE(LRUndo(a, Snap(a)->pXid, ula, copy.p(), (Size32_t)u.size(), u.data())) << when;
        EXPECT_EQ(FirstDiff(copy, cleaned, true), (size_t)PAGE_SIZE_DATA) << when;
        Commit(a);
    }
    EXPECT_GT(changes, 300);

    // Delete, then take the delete back.
    AcXid_t a = Begin();
    Page before = pg;
    size_t r0 = w.redo.size();
    ASSERT_TRUE(LIBlockDelete(a, Snap(a), pg.p(), TRUE));
    m.level = 1;
    m.deleted = 1;
    Check(m, "deleted");
    Page replayed = before;
    Replay(replayed, r0, w.redo.size());
    EXPECT_EQ(FirstDiff(replayed, pg, false), (size_t)PAGE_SIZE_DATA);
    Page copy = pg;
    const auto &u = w.undo.back().record;
    ASSERT_TRUE(LRUndo(a, Snap(a)->pXid, RowIdPart_t{}, copy.p(), (Size32_t)u.size(), u.data()));
    Page cleaned = before;
    Replay(cleaned, r0, w.redo.size() - 1);
    EXPECT_EQ(FirstDiff(copy, cleaned, true), (size_t)PAGE_SIZE_DATA);
}

// A rollback on the page itself: each undo applier writes its compensation
// record first, and that record replayed onto the image before the rollback
// gives the image after it.
TEST_F(LobIndexPage, ARollbackWritesCompensationThatReplaysToTheSameBytes)
{
    AcXid_t a = Begin();
    auto bytes = ItemBytes({{0x70001, 10}, {0x70002, 20}, {0x70003, 30}});
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(0, 0), (Caddr_t)bytes.data(),
                                    (Size16_t)bytes.size(), 0, TRUE));
    Commit(a);
    Page base = pg;

    // One transaction makes several changes; the rollback takes them back
    // newest first.
    AcXid_t b = Begin();
    Uint8_t add[16];
    kv_put_le64(add, 0x70009);
    kv_put_le64(add + 8, 99);
    size_t u0 = w.undo.size();
    ASSERT_TRUE(LIBlockUpdate(b, Snap(b), pg.p(), 16, 0, 16, (Caddr_t)add, TRUE));
    ASSERT_TRUE(LIBlockSetNextSibling(b, Snap(b), pg.p(), Pid(0x123), TRUE));
    ASSERT_TRUE(LIBlockUpdate(b, Snap(b), pg.p(), 0, 32, 32, nullptr, TRUE));
    ASSERT_TRUE(LIBlockSetParentSibling(b, Snap(b), pg.p(), Pid(0x456), TRUE));
    ASSERT_TRUE(LIBlockDelete(b, Snap(b), pg.p(), TRUE));
    ASSERT_EQ(w.undo.size(), u0 + 5);

    LRHooks_t h = *LRGetHooks();
    static PageP_t s_page;
    s_page = pg.p();
    h.pfnLatch = [](Id16_t, Id32_t) { return s_page; };
    h.pfnUnlatch = [](PageP_t) {};
    LRSetHooks(&h);
    for (size_t i = w.undo.size(); i > u0; i--) {
        Page before = pg;
        size_t r0 = w.redo.size();
        const auto &u = w.undo[i - 1].record;
        RowIdPart_t ula;
        ula.QuadPart = i;
        ASSERT_TRUE(LRUndo(b, Snap(b)->pXid, ula, nullptr, (Size32_t)u.size(), u.data())) << i;
        ASSERT_EQ(w.redo.size(), r0 + 1) << "one compensation record";
        EXPECT_GE(w.redo.back().type, LR_LIBLOCK_SET_PARENT_SIBLING_UNDO);
        EXPECT_LE(w.redo.back().type, LR_LIBLOCK_DELETE_UNDO);
        Replay(before, r0, w.redo.size());
        EXPECT_EQ(FirstDiff(before, pg, false), (size_t)PAGE_SIZE_DATA) << "undo record " << i;
    }
    // Every change taken back: items, links and level as committed.
    Parsed got, want;
    std::string why;
    ASSERT_TRUE(ParsePage(pg.b, &got, &why));
    ASSERT_TRUE(ParsePage(base.b, &want, &why));
    EXPECT_EQ(got.items, want.items);
    EXPECT_EQ(got.parent, want.parent);
    EXPECT_EQ(got.next, want.next);
    EXPECT_EQ(got.level, 6);
    EXPECT_EQ(got.deleted, 0);
}

TEST_F(LobIndexPage, TheMatchTestFollowsSlotZero)
{
    AcXid_t a = Begin();
    auto bytes = ItemBytes({{0x80001, 1}});
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(0, 0), (Caddr_t)bytes.data(),
                                    (Size16_t)bytes.size(), 0, TRUE));
    // A reader whose snapshot is older than the writer's commit, and one
    // after it.
    SnapshotDesc_t early = {};
    early.snapScn = w.sysScn;
    early.pXid.QuadPart = ~0ull;
    EXPECT_FALSE(LIBlockIsBlkConsistent(pg.p(), nullptr, &early)) << "the writer is still active";
    Commit(a);
    EXPECT_FALSE(LIBlockIsBlkConsistent(pg.p(), nullptr, &early)) << "committed after the snapshot";
    SnapshotDesc_t late = early;
    late.snapScn = w.sysScn;
    EXPECT_TRUE(LIBlockIsBlkConsistent(pg.p(), nullptr, &late));
}

} // namespace
