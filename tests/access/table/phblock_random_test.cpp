// Heap data page under random work: several transactions insert, update
// (growing and shrinking), delete, mark, commit and roll back on one page,
// with compactions between. After every step the page passes the layout
// checker and holds the model's current items; the step's redo replayed on
// its before-image gives the page; single changes are rolled back on a copy
// and on the page; and readers at past change numbers see, through item
// visibility and through a rolled-back copy, what the model says they saw.
#include <gtest/gtest.h>

#include <random>

#include "tests/access/table/heap_harness.h"

using namespace heap;

namespace {

struct Version {
    Uint32_t xid;
    bool del;
    Bytes data;
};

struct Txn {
    AcXid_t a;
    Uint64_t phy;
    bool active = true;
    bool committed = false;
    Scn_t commit{};
};

struct World : ::testing::TestWithParam<unsigned> {
    Env env;
    standin::World &w = env.w;
    Page &pg = env.pg;
    std::mt19937 rng{12345};
    std::map<Uint32_t, Txn> txns;
    std::map<Uint16_t, std::vector<Version>> hist;
    Uint32_t nextXid = 1;
    int nMatched = 0;

    void SetUp() override
    {
        env.install();
        rng.seed(GetParam());
    }

    int rnd(int n) { return (int)(rng() % (unsigned)n); }
    Bytes bytes_of(size_t n)
    {
        Bytes b(n);
        for (auto &c : b) {
            c = (Uint8_t)rng();
        }
        return b;
    }
    Txn *begin()
    {
        Uint32_t x = (nextXid++ << 16) | 1;
        Txn t;
        t.phy = 0x100000 + nextXid;
        t.a = w.begin(x, t.phy, w.sysScn);
        return &(txns[x] = t);
    }
    Txn *any_active()
    {
        std::vector<Txn *> v;
        for (auto &kv : txns) {
            if (kv.second.active) {
                v.push_back(&kv.second);
            }
        }
        return v.empty() ? nullptr : v[rnd((int)v.size())];
    }
    // The newest version of an item that is not rolled back.
    const Version *latest(Uint16_t i)
    {
        auto it = hist.find(i);
        return it == hist.end() || it->second.empty() ? nullptr : &it->second.back();
    }
    // A live item that t may change: its last changer is t or has ended.
    int pick_item(const Txn &t)
    {
        std::vector<Uint16_t> v;
        for (auto &kv : hist) {
            const Version *l = latest(kv.first);
            if (l != nullptr && !l->del && (l->xid == t.a.dwQuadPart || !txns[l->xid].active)) {
                v.push_back(kv.first);
            }
        }
        return v.empty() ? -1 : v[rnd((int)v.size())];
    }
    std::map<Uint16_t, Bytes> current()
    {
        std::map<Uint16_t, Bytes> m;
        for (auto &kv : hist) {
            const Version *l = latest(kv.first);
            if (l != nullptr && !l->del) {
                m[kv.first] = l->data;
            }
        }
        return m;
    }
    std::map<Uint16_t, Bytes> visible_at(Scn_t s)
    {
        std::map<Uint16_t, Bytes> m;
        for (auto &kv : hist) {
            for (auto it = kv.second.rbegin(); it != kv.second.rend(); ++it) {
                const Txn &t = txns[it->xid];
                if (t.committed && scn_key(t.commit) <= scn_key(s)) {
                    if (!it->del) {
                        m[kv.first] = it->data;
                    }
                    break;
                }
            }
        }
        return m;
    }

    // Rolls the step's change back, first on a copy, then on the page; the
    // page before the change is the step's before-image with the step's
    // other records replayed.
    void roll_back_last(Txn &t, const Page &before, size_t redoFrom)
    {
        ASSERT_GT(w.redo.size(), redoFrom);
        Page pre = before;
        size_t last = w.redo.size() - 1;
        {
            standin::Redo keep = w.redo[last];
            w.redo.pop_back();
            replay(w, redoFrom, pre, pg.p());
            w.redo.push_back(keep);
        }
        take_fast_cleanouts(pre, pg);
        Shape sPre = check(pre.b);
        RowIdPart_t ula;
        ula.QuadPart = w.undo.size();
        const auto rec = w.undo.back().record;
        Page copy = pg;
        ASSERT_TRUE(LRUndo(t.a, its_xid_of(t), ula, copy.p(), (Size32_t)rec.size(), rec.data()));
        expect_restored(sPre, check(copy.b), "undo on a copy", true);
        Page beforeUndo = pg;
        size_t from = w.redo.size();
        ASSERT_TRUE(LRUndo(t.a, its_xid_of(t), ula, nullptr, (Size32_t)rec.size(), rec.data()));
        expect_restored(sPre, check(pg.b), "rollback on the page");
        expect_redo_rebuilds(w, from, beforeUndo, pg);
        Page once = pg;
        ASSERT_TRUE(LRUndo(t.a, its_xid_of(t), ula, nullptr, (Size32_t)rec.size(), rec.data()));
        EXPECT_EQ(memcmp(once.b, pg.b, 8192), 0) << "an undo applied twice changed the page";
        // The transaction's snapshot goes back to its previous record.
        w.txns[t.a.dwQuadPart].snap.snapUla = its_ula(pg.b + 72 + 24 * slot_of(t));
    }
    PhyXid_t its_xid_of(const Txn &t)
    {
        PhyXid_t x;
        x.QuadPart = t.phy;
        return x;
    }
    Id8_t slot_of(const Txn &t)
    {
        for (Id8_t i = 0; i < pg.b[64]; i++) {
            if (kv_get_le64(pg.b + 72 + 24 * i) == t.phy) {
                return i;
            }
        }
        return 0;
    }
    RowIdPart_t its_ula(const Uint8_t *p)
    {
        RowIdPart_t r;
        r.QuadPart = kv_get_le64(p + 16);
        return r;
    }

    void abort(Txn &t)
    {
        std::vector<size_t> mine;
        for (size_t k = 0; k < w.undo.size(); k++) {
            if (w.undo[k].aXid.dwQuadPart == t.a.dwQuadPart) {
                mine.push_back(k);
            }
        }
        Page before = pg;
        size_t from = w.redo.size();
        for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
            RowIdPart_t ula;
            ula.QuadPart = *it + 1;
            const auto &rec = w.undo[*it].record;
            ASSERT_TRUE(LRUndo(t.a, its_xid_of(t), ula, nullptr, (Size32_t)rec.size(), rec.data()));
        }
        expect_redo_rebuilds(w, from, before, pg);
        for (Id8_t i = 0; i < pg.b[64]; i++) {
            EXPECT_NE(kv_get_le64(pg.b + 72 + 24 * i), t.phy)
                << "a rolled-back transaction still holds a slot";
        }
        t.active = false;
        for (auto &kv : hist) {
            auto &v = kv.second;
            v.erase(
                std::remove_if(v.begin(), v.end(), [&](const Version &x) { return x.xid == t.a.dwQuadPart; }),
                v.end());
        }
    }

    // A fast cleanout writes no redo: it is made on pAlso (the step's
    // before-image) too, as a later reader would make it.
    void commit(Txn &t, Page *pAlso)
    {
        w.sysScn.dwScnBase += 1 + rnd(3);
        t.commit = w.sysScn;
        t.active = false;
        t.committed = true;
        w.commit(t.a.dwQuadPart, t.commit);
        // The transaction manager fast-cleans the pages the transaction
        // changed; sometimes it is left to readers and cleanouts.
        if (rnd(3) != 0) {
            PHBlockFastCleanout(t.a, its_xid_of(t), t.commit, pg.p());
            PHBlockFastCleanout(t.a, its_xid_of(t), t.commit, pAlso->p());
        }
    }

    // Readers at past change numbers.
    void read_back(Scn_t s)
    {
        SnapshotDesc_t ss{};
        ss.snapScn = s;
        ss.pXid.QuadPart = INVALID_ID64;
        Page copy = pg;
        CRStat_t cr{};
        cr.CRScn = w.sysScn;
        ASSERT_TRUE(PHBlockRollback(acxid_none(), copy.p(), &ss, &cr)) << "snapshot " << s.dwScnBase;
        Shape sh = check(copy.b);
        EXPECT_EQ(live_items(sh), visible_at(s)) << "rolled-back copy at " << s.dwScnBase;
        // A page the match test passes shows what the snapshot saw.
        Page whole = pg;
        if (PHBlockIsBlkConsistent(whole.p(), nullptr, &ss)) {
            EXPECT_EQ(live_items(check(whole.b)), visible_at(s)) << "page matched at " << s.dwScnBase;
            nMatched++;
        }

        Page look = pg;
        Shape cur = check(look.b);
        for (size_t i = 0; i < cur.entries.size(); i++) {
            const Version *l = latest((Uint16_t)i);
            if (l == nullptr || cur.entries[i].type == 0) {
                continue;
            }
            const Txn &t = txns[l->xid];
            Mode_t expect = t.active                          ? PHB_VIS_ACTIVE
                            : scn_key(t.commit) <= scn_key(s) ? PHB_VIS_VISIBLE
                                                              : PHB_VIS_INVISIBLE;
            Bool_t bDone = TRUE;
            AcXid_t waiting;
            Mode_t got =
                PHBlockGetItemVisibility(acxid_none(), &ss, look.p(), (Id16_t)i, 0, &bDone, TRUE, &waiting);
            EXPECT_EQ(got, expect) << "item " << i << " at " << s.dwScnBase;
            if (got == PHB_VIS_ACTIVE) {
                EXPECT_EQ(waiting.dwQuadPart, t.a.dwQuadPart);
            }
            Uint16_t id = (Uint16_t)i;
            EXPECT_EQ(PHBlockIsItemConsistent(look.p(), &id, &ss), expect == PHB_VIS_VISIBLE ? TRUE : FALSE);
        }
    }

    void step()
    {
        Page before = pg;
        size_t from = w.redo.size();
        Txn *t = any_active();
        int op = rnd(100);
        if (t == nullptr || (op < 6 && txns.size() < 60)) {
            begin();
            return;
        }
        bool bChanged = false;
        if (op < 40) {
            size_t n = rnd(4) == 0 ? 200 + rnd(700) : rnd(24);
            Bytes d = bytes_of(n);
            RowId_t r = PHBlockInsertItem(t->a, &w.txns[t->a.dwQuadPart].snap, pg.p(), (Size16_t)n,
                                          (Caddr_t)d.data(), (Mode8_t)rnd(4), 1, 10, 40, FALSE);
            if (r.QuadPart != INVALID_ID64) {
                EXPECT_EQ(r.dwPageId, 77u);
                hist[r.wItemId].push_back({t->a.dwQuadPart, false, d});
                bChanged = true;
            } else {
                Uint32_t e = ELOGGetLastError();
                EXPECT_TRUE(e == HEAP_ERR_NO_SPACE || e == ACC_ERR_CONCURRENT) << std::hex << e;
            }
        } else if (op < 60) {
            int i = pick_item(*t);
            if (i < 0) {
                return;
            }
            Bytes old = latest((Uint16_t)i)->data;
            // One or two parts: a replacement, then possibly an insertion.
            size_t off = old.empty() ? 0 : rnd((int)old.size() + 1);
            size_t orig = rnd((int)(old.size() - off) + 1);
            Bytes nv = bytes_of(rnd(3) == 0 ? rnd(300) : rnd(12));
            URUpdatePart_t parts[2] = {};
            parts[0] = {(Caddr_t)nv.data(), (Off16_t)off, (Size16_t)orig, (Size16_t)nv.size(), TRUE};
            Count16_t np = 1;
            Bytes ins = bytes_of(3);
            size_t off2 = off + orig + 5;
            if (off2 <= old.size() && rnd(2) == 0) {
                parts[1] = {(Caddr_t)ins.data(), (Off16_t)off2, 0, 3, FALSE};
                np = 2;
            }
            URUpdateArea_t area = {parts, np};
            Bytes expect(old.begin(), old.begin() + off);
            expect.insert(expect.end(), nv.begin(), nv.end());
            if (np == 2) {
                expect.insert(expect.end(), old.begin() + off + orig, old.begin() + off2);
                expect.insert(expect.end(), ins.begin(), ins.end());
                expect.insert(expect.end(), old.begin() + off2, old.end());
            } else {
                expect.insert(expect.end(), old.begin() + off + orig, old.end());
            }
            if (PHBlockUpdateItem(t->a, w.txns[t->a.dwQuadPart].snap.snapScn, pg.p(), (Count16_t)i, &area,
                                  (Mode8_t)rnd(3), 1, 10, 40, TRUE)) {
                hist[(Uint16_t)i].push_back({t->a.dwQuadPart, false, expect});
                bChanged = true;
            } else {
                Uint32_t e = ELOGGetLastError();
                EXPECT_TRUE(e == HEAP_ERR_NO_ROOM_TO_GROW || e == ACC_ERR_CONCURRENT) << std::hex << e;
            }
        } else if (op < 72) {
            int i = pick_item(*t);
            if (i < 0) {
                return;
            }
            if (PHBlockDeleteItem(t->a, w.txns[t->a.dwQuadPart].snap.snapScn, pg.p(), (Count16_t)i, 1, 10,
                                  40)) {
                hist[(Uint16_t)i].push_back({t->a.dwQuadPart, true, {}});
                bChanged = true;
            }
        } else if (op < 78) {
            int i = pick_item(*t);
            if (i < 0) {
                return;
            }
            if (PHBlockMarkItem(t->a, w.txns[t->a.dwQuadPart].snap.snapScn, pg.p(), (Count16_t)i, 1, 10,
                                40)) {
                hist[(Uint16_t)i].push_back({t->a.dwQuadPart, false, latest((Uint16_t)i)->data});
                bChanged = true;
            }
        } else if (op < 90) {
            commit(*t, &before);
        } else if (op < 94) {
            abort(*t);
        } else {
            // Compaction writes no redo of its own: replay makes the same
            // one where the page needs it. The before-image is compacted too.
            ASSERT_TRUE(phblock_compress(pg.p()));
            EXPECT_EQ(live_items(check(pg.b)), live_items(check(before.b))) << "compaction lost items";
            Shape sh = check(pg.b);
            EXPECT_EQ((size_t)sh.ins + sh.H, 8192 - (8192 - sh.H - 10 - 4 * (size_t)sh.count - sh.free))
                << "compaction left a gap";
            ASSERT_TRUE(phblock_compress(before.p()));
        }
        check(pg.b);
        expect_redo_rebuilds(w, from, before, pg);
        if (bChanged && rnd(5) == 0) {
            roll_back_last(*t, before, from);
            popped(*t);
        }
        EXPECT_EQ(live_items(check(pg.b)), current()) << "page and model differ";
    }
    // Drops the version the last undo record made.
    void popped(Txn &t)
    {
        const auto &rec = w.undo.back().record;
        LRDecoded_t d;
        ASSERT_TRUE(LRDecodeUndo(rec.size(), rec.data(), &d));
        Uint16_t item = (Uint16_t)LRDecodedField(&d, "wItemId")->v;
        auto &v = hist[item];
        ASSERT_FALSE(v.empty());
        ASSERT_EQ(v.back().xid, t.a.dwQuadPart);
        v.pop_back();
        // The record stays in the undo store (its address stays valid) but
        // the transaction's rollback must not apply it twice: it is skipped
        // by the newest-record check.
    }
};

TEST_P(World, RandomWorkKeepsLayoutRedoUndoAndReadersRight)
{
    for (int k = 0; k < 500 && !HasFatalFailure(); k++) {
        step();
        if (HasFailure()) {
            FAIL() << "after step " << k;
        }
        if (k % 25 == 24) {
            Uint32_t lo = 1000, hi = w.sysScn.dwScnBase;
            for (int j = 0; j < 3; j++) {
                read_back(scn_make(lo + (Uint32_t)rnd((int)(hi - lo + 1)), 0));
            }
            read_back(w.sysScn);
        }
    }
    EXPECT_GT(nMatched, 0) << "no snapshot ever matched the current page";
}

INSTANTIATE_TEST_SUITE_P(Seeds, World, ::testing::Values(1u, 2u, 3u, 12345u));

} // namespace
