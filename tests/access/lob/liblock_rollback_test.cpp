// Large-object index page, consistent read: a private copy rolled back for a
// reader's snapshot shows the items and links that snapshot may see, taking
// back an active transaction's changes, a settled transaction newer than
// the snapshot, and a reader's own changes made after its statement began;
// a page formatted after the snapshot cannot be rolled back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "access/lob_liblock.h"
#include "os/bytes.h"
#include "tests/access/index/txn_standin.h"
#include "tests/access/lob/liblock_fixture.h"

namespace {

// What a reader sees, from the layout alone: links and items.
struct View {
    Uint64_t parent, next, prev;
    std::vector<std::pair<Uint64_t, Uint64_t>> items;
    bool operator==(const View &o) const
    {
        return parent == o.parent && next == o.next && prev == o.prev && items == o.items;
    }
};
View ViewOf(const Page &pg)
{
    View v;
    v.parent = kv_get_le64(pg.b + 96);
    v.next = kv_get_le64(pg.b + 104);
    v.prev = kv_get_le64(pg.b + 112);
    const int n = std::min<int>(kv_get_le16(pg.b + 122), 504);
    for (int i = 0; i < n; i++)
        v.items.push_back(
            {kv_get_le64(pg.b + 128 + 16 * i) & 0xFFFFFFFFFFFFull, kv_get_le64(pg.b + 136 + 16 * i)});
    return v;
}

class LobIndexRollback : public LobIndexPageEnv {
protected:
    void SetUp() override { StartPage(0x0003000000000101ull, 0, 100); }
    RowIdPart_t LastUla()
    {
        RowIdPart_t r;
        r.QuadPart = w.undo.size();
        return r;
    }
    // A copy of the page rolled back for the snapshot.
    bool RollBack(SnapshotDesc_t snap, AcXid_t reader, Page *out, CRStat_t *pcr)
    {
        *out = pg;
        memset(pcr, 0, sizeof(*pcr));
        pcr->CRScn = w.sysScn;
        pcr->CRRXid.QuadPart = INVALID_PHYXID;
        pcr->byCRFlg = 1;
        return LIBlockRollback(reader, out->p(), &snap, pcr) != FALSE;
    }
    void SetSize(AcXid_t a, int k, Uint64_t v)
    {
        Uint8_t b[8];
        kv_put_le64(b, v);
        ASSERT_TRUE(LIBlockUpdate(a, Snap(a), pg.p(), 8, 8, (Size16_t)(16 * k + 8), b, TRUE));
    }
};

TEST_F(LobIndexRollback, ACopyShowsWhatTheSnapshotMaySee)
{
    // A fills the page and commits.
    AcXid_t a = Begin();
    std::vector<Uint8_t> items(48);
    for (int i = 0; i < 3; i++) {
        kv_put_le64(items.data() + 16 * i, 0xFFFF000500000010ull + i);
        kv_put_le64(items.data() + 16 * i + 8, 8000);
    }
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(50, 0), (Caddr_t)items.data(), 48, 0, TRUE));
    Commit(a);
    const View afterA = ViewOf(pg);
    const AcXid_t early = Begin(); // a reader between A and B
    SnapshotDesc_t sEarly = *Snap(early);

    // B changes a size and a link and stays active.
    AcXid_t b = Begin();
    SetSize(b, 1, 5000);
    ASSERT_TRUE(LIBlockSetNextSibling(b, Snap(b), pg.p(), Pid(0xFFFF000500000099ull), TRUE));
    const View afterB = ViewOf(pg);
    ASSERT_FALSE(afterB == afterA);

    Page copy;
    CRStat_t cr;
    EXPECT_FALSE(LIBlockIsBlkConsistent(pg.p(), nullptr, &sEarly));
    ASSERT_TRUE(RollBack(sEarly, early, &copy, &cr));
    EXPECT_TRUE(ViewOf(copy) == afterA) << "the active transaction's changes are taken back";
    EXPECT_EQ(cr.CRRXid.QuadPart, Snap(b)->pXid.QuadPart);
    EXPECT_FALSE(scn_above(cr.CRScn, scn_minus_one(w.sysScn)));
    EXPECT_TRUE(ViewOf(pg) == afterB) << "the page itself is untouched";

    // B's own reader whose statement began after the size change sees that
    // change but not the link.
    SnapshotDesc_t sOwn = *Snap(b);
    sOwn.snapUla.QuadPart = LastUla().QuadPart - 1;
    ASSERT_TRUE(RollBack(sOwn, b, &copy, &cr));
    View own = ViewOf(copy);
    EXPECT_EQ(own.items, afterB.items);
    EXPECT_EQ(own.next, afterA.next);

    // Once B has committed, a snapshot taken before its commit still gets A's
    // page; one taken after needs no rollback.
    Commit(b);
    const Scn_t bCommit = w.txns[b.dwQuadPart].commit;
    ASSERT_TRUE(RollBack(sEarly, early, &copy, &cr));
    EXPECT_TRUE(ViewOf(copy) == afterA) << "the settled change newer than the snapshot is taken back";
    EXPECT_EQ(scn_key(cr.CRScn), scn_key(scn_minus_one(bCommit)));
    AcXid_t late = Begin();
    EXPECT_TRUE(LIBlockIsBlkConsistent(pg.p(), nullptr, Snap(late)));
    ASSERT_TRUE(RollBack(*Snap(late), late, &copy, &cr));
    EXPECT_TRUE(ViewOf(copy) == afterB);
}

TEST_F(LobIndexRollback, APageFormattedAfterTheSnapshotCannotBeRolledBack)
{
    AcXid_t a = Begin();
    Uint8_t item[16];
    kv_put_le64(item, 0xFFFF000500000010ull);
    kv_put_le64(item + 8, 10);
    // The page's reuse number (the delete it was reused after) is 2000.
    ASSERT_TRUE(liblock_format_fill(a, Snap(a), pg.p(), scn_make(2000, 0), (Caddr_t)item, 16, 0, TRUE));
    SnapshotDesc_t old = *Snap(a);
    old.snapScn = scn_make(1500, 0);
    old.pXid.QuadPart = 0x999;
    Page copy;
    CRStat_t cr;
    EXPECT_FALSE(RollBack(old, acxid_of(0x990001), &copy, &cr));
}

} // namespace
