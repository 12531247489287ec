// Undo segments on a real undo tablespace through the buffer pool: the
// layout of a new undo tablespace with its five segments, a randomized
// workload of undo transactions (records written, rolled back and read back
// newest first, committed) checked from the file's bytes by a reader of the
// page layouts, every undo page record replayed against the image it was
// written on, and the offline change number read back from the control
// page.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/storage/undoseg/useg_test_env.h"

using namespace ustest;

namespace {

class UndoSeg : public UndoEnv {
protected:
    // Replays every recorded undo page record on the image it was written
    // against: the result is the image the next record of the page met (or
    // the page as it is now), and a second replay changes nothing.
    void ExpectRedoReproducesEveryChange()
    {
        std::map<Uint64_t, std::vector<const Rec *>> byPage;
        for (const Rec &r : Redo()) {
            if (r.before.empty() || (!UndoPageType(r.before[44]) && !(r.byType >= 150 && r.byType <= 187)))
                continue;
            byPage[r.pip.QuadPart].push_back(&r);
        }
        size_t checked = 0;
        std::vector<Uint64_t> img(PAGE_SIZE_DATA / 8), again(PAGE_SIZE_DATA / 8);
        for (auto &[key, recs] : byPage) {
            for (size_t i = 0; i < recs.size(); i++) {
                const Rec &r = *recs[i];
                memcpy(img.data(), r.before.data(), PAGE_SIZE_DATA);
                PageP_t p = reinterpret_cast<PageP_t>(img.data());
                ASSERT_TRUE(Replay(p, r)) << LRGetPrintName(r.byType) << " on page " << r.pip.dwPageId;
                again = img;
                ASSERT_TRUE(Replay(reinterpret_cast<PageP_t>(again.data()), r));
                EXPECT_EQ(again, img) << "second replay of " << LRGetPrintName(r.byType);
                const Uint8_t *want = nullptr;
                std::vector<Uint8_t> now;
                if (i + 1 < recs.size()) {
                    // A page formatted again starts from whatever the frame
                    // held: only the records up to it are compared.
                    if (LRGetTypeInfo(recs[i + 1]->byType)->dwFlags & LR_TF_FORMATS)
                        continue;
                    want = recs[i + 1]->before.data();
                } else {
                    PageP_t cur = BUFLatch(r.pip.wFileId, r.pip.dwPageId, 0, nullptr);
                    ASSERT_NE(cur, nullptr);
                    now.assign((Uint8_t *)cur, (Uint8_t *)cur + PAGE_SIZE_DATA);
                    BUFUnlatch(cur);
                    want = now.data();
                }
                EXPECT_TRUE(SameContent(reinterpret_cast<Uint8_t *>(img.data()), want))
                    << LRGetPrintName(r.byType) << " on page " << r.pip.dwPageId << " record " << i;
                checked++;
            }
        }
        EXPECT_GT(checked, 0u);
    }
};

TEST_F(UndoSeg, NewUndoTablespaceHoldsFiveSegmentsOfTheDefaultShape)
{
    StartUndo();
    const UndoFile u = ReadUndo();
    std::map<Uint32_t, SegRead> segs;
    ASSERT_EQ(CheckUndoFile(u, &segs), "");
    EXPECT_EQ(u.u32(2, 68), 5u); // items handed out
    EXPECT_EQ(u.u32(2, 64), 5u); // live segments
    ASSERT_EQ(segs.size(), 5u);
    for (Uint32_t usn = 0; usn < 5; usn++) {
        const SegRead &s = segs.at(usn);
        EXPECT_EQ(s.name, "SYSTEM_MANAGED_" + std::to_string(usn));
        EXPECT_EQ(s.extents, 32u);
        EXPECT_EQ(s.curSize, 2097152u);
        EXPECT_EQ(s.live, 20);
        EXPECT_EQ(s.active, 0);
        // The extents after the header's follow it in reverse order of
        // allocation: item 0 -> item 31 -> ... -> item 1 -> item 0.
        EXPECT_EQ(s.items[0].nextList, Pos(s.header, kUndoTs, 31));
        for (Uint16_t i = 2; i < 32; i++)
            EXPECT_EQ(s.items[i].nextList, Pos(s.header, kUndoTs, (Uint16_t)(i - 1)));
        EXPECT_EQ(s.items[1].nextList, Pos(s.header, kUndoTs, 0));
    }
    // Every extent a segment lists is taken in the allocation map (page 1,
    // one bit per extent from offset 56), and no other beyond extent 0.
    std::set<Uint64_t> listed, taken;
    for (auto &[usn, s] : segs)
        for (const MapItem &it : s.items)
            listed.insert((it.page - (it.count == 7 ? 1 : 0)) / 8);
    for (Uint32_t e = 1; e < u.pages() / 8; e++)
        if (u.u32(1, 56 + (e / 32) * 4) >> (e % 32) & 1u)
            taken.insert(e);
    EXPECT_EQ(taken, listed);
}

TEST_F(UndoSeg, OfflineScnReadsBackFromTheControlPage)
{
    StartUndo();
    const AcXid_t x = Xid(0x20001);
    const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    const Uint8_t rec[20] = {132, 1, 2, 3};
    ASSERT_NE(USWriteUndoLog(x, px, sizeof rec, rec).QuadPart, 0u);
    Scn_t scn;
    scn.dwScnBase = 0x1234;
    scn.wScnWrap = 2;
    scn.wReserved = 0;
    ASSERT_TRUE(USEndTransaction(x, px, scn));
    EXPECT_EQ(USGetSysScn().QuadPart, scn.QuadPart);
    // Closing folds the online segments' last commit into the control page.
    ASSERT_TRUE(USClose());
    const UndoFile u = ReadUndo();
    std::vector<Uint64_t> page(PAGE_SIZE_DATA / 8);
    memcpy(page.data(), u.pg(2), PAGE_SIZE_DATA);
    EXPECT_EQ(USGetOfflineSysScn(reinterpret_cast<PageP_t>(page.data())).QuadPart, scn.QuadPart);
    EXPECT_EQ(u.u64(2, 56), scn.QuadPart);
    ASSERT_TRUE(USOpen());
}

TEST_F(UndoSeg, SegmentTakenOfflineRaisesTheOfflineScn)
{
    StartUndo();
    const AcXid_t x = Xid(0x20001);
    const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    Scn_t scn;
    scn.QuadPart = 777;
    ASSERT_TRUE(USEndTransaction(x, px, scn));
    // The thread still holds it: not offline while referenced.
    ELOGClearLastError();
    EXPECT_FALSE(USSetUSegStatus(x, px.dwUndoSegNo, 0));
    EXPECT_EQ(ELOGGetLastError(), USERR_NOT_OFFLINEABLE);
    USDetach();
    ASSERT_TRUE(USAttach());
    ASSERT_TRUE(USSetUSegStatus(x, px.dwUndoSegNo, 0));
    PageP_t ctl = BUFLatch(kUndoTs, 2, 0, nullptr);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(USGetOfflineSysScn(ctl).QuadPart, 777u);
    BUFUnlatch(ctl);
    USegDesc_t d;
    Bool_t bDel = TRUE;
    ASSERT_TRUE(USGetUndoInfo(px.dwUndoSegNo, &d, &bDel));
    EXPECT_FALSE(bDel);
    EXPECT_EQ(d.bOnline, 0);
}

// One undo transaction of the model.
struct Txn {
    AcXid_t aXid;
    PhyXid_t pXid;
    std::vector<std::vector<Uint8_t>> recs;
    std::vector<RowIdPart_t> ulas;
};

TEST_F(UndoSeg, RandomWorkloadKeepsChainsCountsAndSlots)
{
    // Three small segments (3 extents, growing by one): the workload wraps
    // their extent circles, reusing extents as soon as they are left, and
    // grows a segment when the next extent is the first of its own active
    // transaction.
    StartUndo(1024, false, 128, SmallSet(3, "SMALL", 3 * 65536));
    const Int_t savedRetention = DB_CFG_US_RETENTION;
    DB_CFG_US_RETENTION = -1;
    std::mt19937 rng(20261217);
    std::vector<Txn> open;
    Uint32_t nextXid = 0x10000;
    Uint64_t scn = 100;
    size_t commits = 0, rollbacks = 0, records = 0;
    std::map<Uint32_t, std::map<Uint16_t, Uint64_t>> committed; // usn -> slot -> commit scn
    for (int step = 0; step < 2000; step++) {
        // Step 0 begins a long transaction (more undo than a small segment
        // holds) that stays open for the first 400 steps.
        const int pick = step == 0 ? 0 : (int)(rng() % 100);
        if (open.size() < 3 && (open.empty() || (step >= 400 && pick < 8))) {
            Txn t;
            t.aXid.dwQuadPart = ++nextXid;
            t.pXid = USStartTransaction(t.aXid, INVALID_ID32);
            ASSERT_NE(t.pXid.QuadPart, INVALID_ID64) << step;
            // No other open transaction shares its segment.
            for (const Txn &o : open)
                ASSERT_NE(o.pXid.dwUndoSegNo, t.pXid.dwUndoSegNo);
            Scn_t st;
            EXPECT_EQ(USGetTxnState(t.pXid, nullptr, &st), 1);
            open.push_back(t);
            continue;
        }
        const bool bLong = step < 400;
        Txn &t = bLong ? open[0] : open[rng() % open.size()];
        if (bLong || pick < 85) {
            const size_t n = bLong             ? 1000 + rng() % 200
                             : rng() % 10 == 0 ? 2000 + rng() % 4000
                                               : 1 + rng() % 300;
            std::vector<Uint8_t> rec(n);
            for (Uint8_t &b : rec)
                b = (Uint8_t)rng();
            rec[0] = 132; // never the nested-top-action type
            const RowIdPart_t ula = USWriteUndoLog(t.aXid, t.pXid, (Size32_t)n, rec.data());
            ASSERT_NE(ula.QuadPart, 0u) << step;
            if (!t.ulas.empty()) {
                EXPECT_EQ(USCompareUla(t.ulas.back(), ula), -1);
            }
            std::vector<Uint8_t> back(PAGE_SIZE_DATA);
            Size32_t got = 0;
            ASSERT_TRUE(USReadUndoLog(t.pXid, ula, &got, back.data()));
            ASSERT_EQ(std::vector<Uint8_t>(back.begin(), back.begin() + got), rec);
            EXPECT_EQ(USGetCurrentUla(t.pXid).QuadPart, ula.QuadPart);
            t.recs.push_back(rec);
            t.ulas.push_back(ula);
            records++;
            continue;
        }
        Scn_t cs;
        cs.QuadPart = ++scn;
        if (pick < 93) {
            // Rollback: every record comes back, newest first, then the end.
            Handle_t h = USBeginRollback(t.aXid, t.pXid);
            ASSERT_NE(h, nullptr);
            for (size_t i = t.recs.size(); i-- > 0;) {
                Size16_t w = 0;
                const Caddr_t s = USRollbackNext(h, &w);
                ASSERT_NE(s, nullptr) << "record " << i << " of " << t.recs.size();
                ASSERT_EQ(std::vector<Uint8_t>(s, s + w), t.recs[i]);
                EXPECT_EQ(USGetRollbackUla(h).QuadPart, t.ulas[i].QuadPart);
            }
            Size16_t w = 0;
            EXPECT_EQ(USRollbackNext(h, &w), nullptr);
            USEndRollback(h);
            rollbacks++;
        } else {
            commits++;
        }
        ASSERT_TRUE(USEndTransaction(t.aXid, t.pXid, cs));
        Scn_t st;
        EXPECT_EQ(USGetTxnState(t.pXid, nullptr, &st), 0);
        EXPECT_EQ(st.QuadPart, cs.QuadPart);
        committed[t.pXid.dwUndoSegNo][t.pXid.wItemId] = cs.QuadPart;
        open.erase(open.begin() + (&t - open.data()));
    }
    DB_CFG_US_RETENTION = savedRetention;
    EXPECT_GT(commits, 50u);
    EXPECT_GT(rollbacks, 20u);

    const UndoFile u = ReadUndo();
    std::map<Uint32_t, SegRead> segs;
    ASSERT_EQ(CheckUndoFile(u, &segs), "");
    // Slots: the open transactions active with their records on the chain,
    // the ended ones with their commit number.
    for (const Txn &t : open) {
        const SegRead &s = segs.at(t.pXid.dwUndoSegNo);
        EXPECT_EQ(s.mode[t.pXid.wItemId], 1);
        EXPECT_EQ(s.wrap[t.pXid.wItemId], t.pXid.wWrapValue);
        EXPECT_EQ(s.active, 1);
        std::vector<std::vector<Uint8_t>> chain;
        ASSERT_EQ(ReadChain(u, s.header, t.pXid.wItemId, &chain), "");
        std::vector<std::vector<Uint8_t>> want(t.recs.rbegin(), t.recs.rend());
        EXPECT_EQ(chain, want);
    }
    for (auto &[usn, slots] : committed) {
        const SegRead &s = segs.at(usn);
        for (auto &[slot, cs] : slots) {
            if (s.mode[slot] == 1)
                continue; // taken again by an open transaction
            EXPECT_EQ(s.txnScn[slot], cs) << usn << "/" << slot;
        }
    }
    // The circles were wrapped (an extent entered more often than the
    // segment has extents) and a segment grew.
    Uint32_t maxUsed = 0, maxExtents = 0;
    for (auto &[usn, s] : segs) {
        maxExtents = std::max(maxExtents, s.extents);
        for (const MapItem &it : s.items)
            maxUsed = std::max(maxUsed, it.usedId);
    }
    EXPECT_GT(maxExtents, 3u);
    EXPECT_GT(maxUsed, maxExtents);
    ExpectRedoReproducesEveryChange();
}

} // namespace
