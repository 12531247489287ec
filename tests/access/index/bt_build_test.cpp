// Building an index by appending rows in key order through the index
// facade, and bulk loads onto the right edge of an index, checked with the
// raw walker and scans; the facade's own refusals.
#include "src/access/index/hsi_facade.h"
#include "tests/access/index/bt_env.h"

using namespace bttest;

namespace {

// Builds B-tree indexes by two routes and compares what is stored with the rows put in. The facade
// route describes an index with a Layout and a SegmentInfo_t, then calls HSICreateIndexBegin,
// HSIAppendIndex for the rows in key order, and HSICreateIndexEnd; Begin writes the new segment id
// into the SegmentInfo_t, so later inserts and scans take that same object. The bulk-load route
// makes the index with CreateIndex and feeds rows to BTBulkLoadNext between BTBeginBulkLoad and
// BTEndBulkLoad. StartBt comes first in each test because the other helpers read the fixture's
// shape, w_.shape.
Shape IntKey(Count16_t wKeyNum = 1, Count16_t wUnique = 1)
{
    Shape s;
    s.attrs = {Key(23, 0), Key(23, 1), Col(20, 2)};
    s.wKeyNum = wKeyNum;
    s.wUniqueKeyNum = wUnique;
    return s;
}

// An index layout over the shape, in memory the facade reads.
struct Layout {
    std::vector<Uint8_t> mem;
    IndexInfoP_t p;
    // The block holds the header up to aAttrDesc plus wCols + 1 zeroed descriptors. p points into
    // mem, so it is valid as long as this object lives, and a copied Layout would still point at
    // the source's memory.
    Layout(const Shape &sh, Count16_t wCols, Mode8_t byType = INDEX_TYPE_ORDINARY)
    {
        mem.assign(offsetof(IndexInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (wCols + 1), 0);
        p = (IndexInfoP_t)mem.data();
        p->byIndexType = byType;
        p->byKeyNum = (Count8_t)sh.wKeyNum;
        p->byUniqueKeyNum = (Count8_t)sh.wUniqueKeyNum;
        p->wAttrNum = wCols;
        for (Count16_t i = 0; i < wCols; i++) {
            // The shape's attributes repeat when wCols is larger than the shape: with three
            // attributes, column 3 takes attribute 0 again and column 66 does too. That lets a
            // test ask for more columns than the shape has.
            p->aAttrDesc[i] = sh.attrs[i % sh.attrs.size()];
        }
    }
};

class BTreeBuild : public BtEnv {
protected:
    // Returns a fresh one-segment description by value, so a test can spoil a field or add a
    // second segment without touching another build.
    SegmentInfo_t Segments()
    {
        SegmentInfo_t si{};
        si.wSegNum = 1;
        si.aSegInfo[0] = Info(4, 8);
        si.aSegInfo[0].byItsNum = 2;
        si.aSegInfo[0].byPctFree = 10;
        si.aSegInfo[0].byPctUsed = 40;
        si.aSegInfo[0].byNeedLogging = 1;
        return si;
    }
    // Every row of the index in key order, through a full scan of the facade.
    std::vector<Row> All(IndexInfoP_t pi, SegmentInfoP_t ps, SnapshotDescP_t pss)
    {
        AcXid_t a = Begin();
        Handle_t h = HSIBeginFullScan(a, pss, pi, ps, nullptr, nullptr, FALSE);
        EXPECT_NE(h, nullptr);
        std::vector<Row> v;
        while (HSIFetchNext(h, 1)) {
            v.push_back(ReadRow(((HSIScanHandleP_t)h)->btreeScanHandle, w_.shape));
        }
        // The loop ends the same way for the end of the index and for a failed fetch; the error
        // code tells them apart, and it is read before HSIEndScan can change it.
        EXPECT_EQ(ELOGGetLastError(), BT_ERR_NO_MORE);
        EXPECT_TRUE(HSIEndScan(h));
        Commit(a);
        return v;
    }
    // The second column repeats and the other two follow k: RowOf(10) is (10, 3, 30). A negative k
    // keeps its sign through the remainder, so RowOf(-5) is (-5, -5, -15).
    Row RowOf(int k) { return {Int4(k), Int4(k % 7), Int8(k * 3)}; }
};

TEST_F(BTreeBuild, AppendBuildMakesAValidTreeOfEveryRow)
{
    StartBt(IntKey(), 512, 512);
    Layout lay(w_.shape, 3);
    SegmentInfo_t si = Segments();
    AcXid_t a = Begin();
    RelId_t rel = 0;
    Handle_t h = HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY);
    ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
    EXPECT_EQ(si.aSegInfo[0].segId, rel);
    const int n = 30000;
    for (int k = 0; k < n; k++) {
        Row r = RowOf(k);
        std::vector<Caddr_t> v = Addrs(r);
        ASSERT_TRUE(HSIAppendIndex(h, v.data())) << k << " " << std::hex << ELOGGetLastError();
    }
    ASSERT_TRUE(HSICreateIndexEnd(h));
    Commit(a);
    // This index was made by the facade and not by CreateIndex, so the fixture's segment is set by
    // hand before the walk.
    w_.seg = si.aSegInfo[0];
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, rel, &wk), "");
    EXPECT_EQ(wk.items.size(), (size_t)n);
    EXPECT_GE(wk.levels, 2u);
    std::vector<Row> all = All(lay.p, &si, nullptr);
    ASSERT_EQ(all.size(), (size_t)n);
    // A sample of 31 rows, from 0 to 29910. The size check above must stop the test on a mismatch,
    // or all[k] could run past the end.
    for (int k = 0; k < n; k += 997) {
        EXPECT_TRUE(SameRow(all[k], RowOf(k))) << k;
    }
    // The built index takes ordinary inserts and finds them.
    a = Begin();
    // Key -5 lies outside the built range 0 to 29999, so the unique key has no reason to refuse
    // it.
    Row extra = RowOf(-5);
    std::vector<Caddr_t> v = Addrs(extra);
    EXPECT_NE(HSIInsertTuple(a, lay.p, &si, v.data()).QuadPart, BT_NO_ROOT);
    Commit(a);
    EXPECT_EQ(All(lay.p, &si, nullptr).size(), (size_t)n + 1);
}

TEST_F(BTreeBuild, AppendBuildEdgeCases)
{
    StartBt(IntKey(2, 1), 128, 128);
    // No rows: the empty first leaf is the root, at level 0.
    {
        Layout lay(w_.shape, 3);
        SegmentInfo_t si = Segments();
        AcXid_t a = Begin();
        RelId_t rel = 0;
        Handle_t h = HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(HSICreateIndexEnd(h));
        // The segment's private page value carries two things: the bits from 48 up are the root's
        // level, and masking with BT_PAGE_NONE leaves the page id that the walker reads.
        const Uint64_t root = SEGGetPrivPage(rel).QuadPart;
        EXPECT_EQ(root >> 48, 0u);
        Walker::Page pg = Walker::Read(root & BT_PAGE_NONE);
        EXPECT_EQ(pg.type(), 21);
        EXPECT_EQ(pg.count(), 0);
        Commit(a);
    }
    // A unique build: a repeated unique prefix is refused; all-null prefixes
    // pass when the other key attribute differs, and not when it repeats.
    {
        Layout lay(w_.shape, 3);
        SegmentInfo_t si = Segments();
        AcXid_t a = Begin();
        RelId_t rel = 0;
        Handle_t h = HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY);
        ASSERT_NE(h, nullptr);
        auto add = [&](Row r) {
            std::vector<Caddr_t> v = Addrs(r);
            return HSIAppendIndex(h, v.data());
        };
        EXPECT_TRUE(add({Int4(1), Int4(1), Int8(0)}));
        // Two attributes are key but one is unique, so (1, 2) collides with (1, 1) on the leading
        // 1 although the second attribute differs. The refusal must leave the handle usable, as
        // the same build takes more rows and ends normally.
        EXPECT_FALSE(add({Int4(1), Int4(2), Int8(0)}));
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_DUP_KEY);
        EXPECT_TRUE(add({Null(), Int4(1), Int8(0)}));
        EXPECT_TRUE(add({Null(), Int4(2), Int8(0)}));
        // (null, 1) and (null, 2) passed because 1 and 2 differ; this row equals the previous one
        // in both key attributes.
        EXPECT_FALSE(add({Null(), Int4(2), Int8(0)}));
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_DUP_KEY);
        EXPECT_TRUE(HSICreateIndexEnd(h));
        Commit(a);
    }
}

TEST_F(BTreeBuild, FacadeRefusesBadLayoutsAndFiltersRows)
{
    StartBt(IntKey(), 128, 128);
    AcXid_t a = Begin();
    RelId_t rel = 0;
    {
        Layout lay(w_.shape, 67);
        SegmentInfo_t si = Segments();
        EXPECT_EQ(HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY), nullptr);
        EXPECT_EQ(ELOGGetLastError(), 0x33F0009Fu);
    }
    {
        Layout lay(w_.shape, 3);
        SegmentInfo_t si = Segments();
        // Everything else matches the build accepted further down, so the zero byPctUsed alone
        // causes the refusal. That later build runs in the same transaction, which therefore has
        // to survive both refusals.
        si.aSegInfo[0].byPctUsed = 0;
        EXPECT_EQ(HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY), nullptr);
        EXPECT_EQ(ELOGGetLastError(), 0x2BF00061u);
    }
    Layout lay(w_.shape, 3);
    SegmentInfo_t si = Segments();
    Handle_t h = HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY);
    ASSERT_NE(h, nullptr);
    for (int k = 0; k < 50; k++) {
        Row r = RowOf(k);
        std::vector<Caddr_t> v = Addrs(r);
        ASSERT_TRUE(HSIAppendIndex(h, v.data()));
    }
    ASSERT_TRUE(HSICreateIndexEnd(h));
    Commit(a);
    a = Begin();
    // A filter that keeps only even keys; one that keeps none ends the scan.
    struct Filter {
        // The first argument is the scan handle, already standing on the candidate row, so the
        // filter can read its attributes; TRUE keeps the row.
        static Bool_t even(Handle_t hs, Handle_t)
        {
            return (kv_get_le32(HSIGetTupleAttr(hs, 0)) % 2) == 0 ? TRUE : FALSE;
        }
        static Bool_t none(Handle_t, Handle_t) { return FALSE; }
    };
    Handle_t hs = HSIBeginFullScan(a, nullptr, lay.p, &si, nullptr, Filter::even, FALSE);
    ASSERT_NE(hs, nullptr);
    int n = 0;
    while (HSIFetchNext(hs, 1)) {
        EXPECT_EQ(kv_get_le32(HSIGetTupleAttr(hs, 0)) % 2, 0u);
        n++;
    }
    // Of keys 0 to 49, the even ones 0, 2, up to 48 make 25. Refused rows are skipped inside
    // HSIFetchNext and never reach the loop.
    EXPECT_EQ(n, 25);
    EXPECT_TRUE(HSIEndScan(hs));
    hs = HSIBeginFullScan(a, nullptr, lay.p, &si, nullptr, Filter::none, FALSE);
    // One call has to pass over all 50 rows before it reports the end.
    EXPECT_FALSE(HSIFetchNext(hs, 1));
    EXPECT_EQ(ELOGGetLastError(), BT_ERR_NO_MORE);
    EXPECT_TRUE(HSIEndScan(hs));
    Commit(a);
}

// An index over five columns whose first two live in the B-tree with the
// tuple id and the other three in a heap segment.
TEST_F(BTreeBuild, TwoSegmentIndexKeepsItsOtherColumnsInTheHeap)
{
    Shape sh;
    sh.attrs = {Key(23, 0), Col(23, 1), Col(20, 2), Col(21, 3), Col(23, 4)};
    sh.wKeyNum = 1;
    sh.wUniqueKeyNum = 1;
    StartBt(sh, 256, 256);
    Layout lay(w_.shape, 5);
    SegmentInfo_t si = Segments();
    si.wSegNum = 2;
    // The attribute counts divide the five columns in order: 0 and 1 go to the first segment, 2 to
    // 4 to the second. Index column c from 2 up is thus heap column c - 2, and the two counts must
    // add up to the layout's five.
    si.aSegInfo[0].wAttrNum = 2;
    si.aSegInfo[1] = Info(2, 4);
    si.aSegInfo[1].byItsNum = 2;
    si.aSegInfo[1].byPctFree = 10;
    si.aSegInfo[1].byPctUsed = 40;
    si.aSegInfo[1].byNeedLogging = 1;
    si.aSegInfo[1].wAttrNum = 3;
    si.aSegInfo[1].TOASTSID = SEG_ID_NONE;
    AcXid_t a = Begin();
    RelId_t rel = 0;
    Handle_t h = HSICreateIndexBegin(a, lay.p, &si, &rel, INDEX_TYPE_ORDINARY);
    ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
    EXPECT_NE(si.aSegInfo[0].subsId, SEG_ID_NONE);
    auto row = [](int k) { return Row{Int4(k), Int4(k + 1), Int8(k * 10), Int2((Int16_t)k), Int4(-k)}; };
    // Even keys alone are built, 100 rows, which leaves 7 free for the insert below.
    for (int k = 0; k < 200; k += 2) {
        Row r = row(k);
        std::vector<Caddr_t> v = Addrs(r);
        ASSERT_TRUE(HSIAppendIndex(h, v.data())) << k << " " << std::hex << ELOGGetLastError();
    }
    ASSERT_TRUE(HSICreateIndexEnd(h));
    // An insert gives the caller's value array back unchanged.
    Row r7 = row(7);
    std::vector<Caddr_t> v7 = Addrs(r7), copy = v7;
    ASSERT_NE(HSIInsertTuple(a, lay.p, &si, v7.data()).QuadPart, BT_NO_ROOT)
        << std::hex << ELOGGetLastError();
    EXPECT_EQ(v7, copy);
    Commit(a);

    a = Begin();
    // Taken after the commit, so that the scan sees row 7.
    SnapshotDesc_t now = Snapshot();
    Handle_t hs = HSIBeginUniqueScan(a, &now, lay.p, &si);
    ASSERT_NE(hs, nullptr) << std::hex << ELOGGetLastError();
    Val key = Int4(7);
    // kv points into key's bytes and serves the second scan as well, so key has to stay alive and
    // unchanged until then.
    Caddr_t kv = key.b.data();
    ASSERT_TRUE(HSIFetchByKey(hs, &kv, nullptr)) << std::hex << ELOGGetLastError();
    EXPECT_EQ(kv_get_le32(HSIGetTupleAttr(hs, 1)), 8u) << "column 1 from the B-tree";
    EXPECT_EQ(kv_get_le64(HSIGetTupleAttr(hs, 2)), 70u) << "column 2 from the heap";
    EXPECT_EQ((Int32_t)kv_get_le32(HSIGetTupleAttr(hs, 4)), -7);
    // Columns 1 and 3: the B-tree's column 1 and the heap's column 1.
    ASSERT_TRUE(HSIUnLatchScan(hs));
    Val c1 = Int4(111), c3 = Int2(333);
    // Columns are numbered as in the index, not within a segment: 3 becomes heap column 3 - 2 = 1.
    // The update goes through the scan handle, so it must happen before HSIEndScan.
    Off16_t cols[2] = {1, 3};
    Caddr_t vals[2] = {c1.b.data(), c3.b.data()};
    ASSERT_TRUE(HSIUpdateTuple(hs, 2, cols, vals)) << std::hex << ELOGGetLastError();
    EXPECT_TRUE(HSIEndScan(hs));
    Commit(a);

    a = Begin();
    // The earlier snapshot predates the update's commit, so a new one is needed to see 111 and
    // 333.
    now = Snapshot();
    hs = HSIBeginUniqueScan(a, &now, lay.p, &si);
    ASSERT_TRUE(HSIFetchByKey(hs, &kv, nullptr));
    EXPECT_EQ(kv_get_le32(HSIGetTupleAttr(hs, 1)), 111u);
    EXPECT_EQ(kv_get_le16(HSIGetTupleAttr(hs, 3)), 333u);
    // Column 2 shares the heap tuple with the changed column 3 and must keep its 70.
    EXPECT_EQ(kv_get_le64(HSIGetTupleAttr(hs, 2)), 70u);
    EXPECT_TRUE(HSIEndScan(hs));
    Commit(a);
    w_.seg = si.aSegInfo[0];
    // The walker needs the shape of what the B-tree pages really hold, two columns and the tuple
    // id, and not the five-column shape of the index.
    Shape btShape;
    btShape.attrs = {Key(23, 0), Col(23, 1), Col(8, 2)};
    btShape.wKeyNum = 1;
    btShape.wUniqueKeyNum = 1;
    Walker wk(&btShape);
    ASSERT_EQ(WalkTree(btShape, rel, &wk), "");
    // The 100 built rows plus key 7; updating columns outside the key must not add an entry.
    EXPECT_EQ(wk.items.size(), 101u);
}

TEST_F(BTreeBuild, BulkLoadOfAMillionSortedKeysBuildsAValidTree)
{
    Shape sh;
    sh.attrs = {Key(23, 0)};
    sh.wKeyNum = 1;
    sh.wUniqueKeyNum = 1;
    StartBt(sh, 4096, 1024);
    CreateIndex(4);
    AcXid_t a = Begin();
    Handle_t h =
        BTBeginBulkLoad(a, &w_.seg, 1, 1, 1, 0, w_.shape.attrs.data(), w_.seg.segId, TRUE, w_.sysScn);
    ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
    const int n = 1000000;
    Uint8_t v[4];
    // p stays on v while the loop overwrites v for the next key, so the checks below can pass only
    // if the load does not depend on v after a call returns.
    Caddr_t p = v;
    for (int k = 0; k < n; k++) {
        kv_put_le32(v, (Uint32_t)k);
        ASSERT_NE(BTBulkLoadNext(h, &p).QuadPart, BT_NO_ROOT) << k << " " << std::hex << ELOGGetLastError();
    }
    ASSERT_TRUE(BTEndBulkLoad(h));
    Commit(a);
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    ASSERT_EQ(wk.items.size(), (size_t)n);
    EXPECT_GE(wk.levels, 3u);
    Decoders d(w_.shape);
    // Keys run from 0 without gaps, so item k must hold key k. The step gives eleven samples, the
    // last at 999910.
    for (int k = 0; k < n; k += 99991) {
        Row r = wk.Decode(wk.items[k], d.row, 1);
        ASSERT_FALSE(r[0].null);
        EXPECT_EQ(kv_get_le32(r[0].b.data()), (Uint32_t)k) << k;
    }
}

// A pool far smaller than the index: between rows of a load the right-edge
// leaf is written out (so it is clean), then other pages push it out of the
// pool. Every row the load took is still there at its end.
TEST_F(BTreeBuild, BulkLoadKeepsItsRowsWhenThePoolEvictsItsLeafBetweenRows)
{
    StartBt(ShapeOf({Key(23, 0), Col(17, 1)}), 48, 1024);
    // The width w sets how fast pages fill: 800 bytes for the other index, 300 for the load. The
    // filler letter cycles with the key, so key 27 is filled with 'b'.
    auto row = [](int k, size_t w) { return Row{Int4(k), Bytea(std::string(w, (char)('a' + k % 26)))}; };
    // Another index of a few hundred pages, read through to make room.
    CreateIndex(4);
    // The second CreateIndex replaces w_.seg, so the first index's id is saved for the walks
    // during the load.
    const SegId_t other = w_.seg.segId;
    AcXid_t a = Begin();
    for (int k = 0; k < 800; k++) {
        ASSERT_NE(Insert(a, row(k, 800)).QuadPart, BT_NO_ROOT) << std::hex << ELOGGetLastError();
    }
    Commit(a);
    Walker wo(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, other, &wo), "");
    // With a pool of 48 pages, at least 80 leaves cannot all stay in memory. If the rows or page
    // counts change and this fails, the walks no longer force evictions.
    ASSERT_GE(wo.leaves, 80u) << "the other index outgrows the pool";
    CreateIndex(4);
    a = Begin();
    Handle_t h =
        BTBeginBulkLoad(a, &w_.seg, 2, 1, 1, 0, w_.shape.attrs.data(), w_.seg.segId, TRUE, w_.sysScn);
    ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
    const int n = 300;
    for (int k = 0; k < n; k++) {
        Row r = row(k, 300);
        std::vector<Caddr_t> v = Addrs(r);
        const PageIdPart_t leaf = BTBulkLoadNext(h, v.data());
        ASSERT_NE(leaf.QuadPart, BT_NO_ROOT) << k << " " << std::hex << ELOGGetLastError();
        // True 14 times in 300 rows, from k = 0 to k = 299.
        if (k % 23 == 0) {
            ASSERT_EQ(WalkTree(w_.shape, other), "");
            PageP_t p = BUFLatch(leaf.wFileId, leaf.dwPageId, kX, nullptr);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(BUFFlushPage(p));
            // The latch has to be released before the next row, which may go to this same leaf.
            BUFUnlatch(p);
        }
    }
    ASSERT_TRUE(BTEndBulkLoad(h));
    Commit(a);
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    EXPECT_EQ(wk.items.size(), (size_t)n);
}

TEST_F(BTreeBuild, BulkLoadKeepsExistingRowsWhenCommittedAndWhenRolledBack)
{
    StartBt(IntKey(), 512, 512);
    CreateIndex(4);
    AcXid_t a = Begin();
    for (int k = 0; k < 3000; k += 3) {
        ASSERT_NE(Insert(a, RowOf(k)).QuadPart, BT_NO_ROOT);
    }
    Commit(a);
    // Loads the keys from from up to but not including to, in a transaction of its own. The range
    // must lie above the keys already present, as rows go onto the right edge. It returns void
    // because the ASSERT macros need that, and a failed one leaves the lambda, not the test.
    auto load = [&](int from, int to, bool bCommit) {
        AcXid_t b = Begin();
        Handle_t h =
            BTBeginBulkLoad(b, &w_.seg, 3, 1, 1, 0, w_.shape.attrs.data(), w_.seg.segId, TRUE, w_.sysScn);
        ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
        for (int k = from; k < to; k++) {
            Row r = RowOf(k);
            std::vector<Caddr_t> v = Addrs(r);
            ASSERT_NE(BTBulkLoadNext(h, v.data()).QuadPart, BT_NO_ROOT) << k;
        }
        // The load is ended before its transaction is decided, in both the commit and the rollback
        // case.
        ASSERT_TRUE(BTEndBulkLoad(h));
        if (bCommit) {
            Commit(b);
        } else {
            ASSERT_TRUE(Rollback(b));
        }
    };
    load(5000, 9000, false);
    Walker w1(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &w1), "");
    EXPECT_EQ(w1.items.size(), 1000u) << "a rolled-back load keeps every existing row and adds none";
    // Starts above the existing maximum, 2997; the 4000 rows added to the 1000 kept give the 5000
    // expected below.
    load(10000, 14000, true);
    Walker w2(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &w2), "");
    EXPECT_EQ(w2.items.size(), 5000u);
    SnapshotDesc_t now = Snapshot();
    Range r;
    Handle_t hs = BeginRange(Begin(), &now, &r, nullptr, nullptr);
    std::vector<Row> rows = Drain(hs, 1);
    BTEndScan(hs);
    ASSERT_EQ(rows.size(), 5000u);
    // The seam between old and loaded rows: index 999 is the last old key, 999 * 3 = 2997, and the
    // next row must be the first loaded one.
    EXPECT_TRUE(SameRow(rows[999], RowOf(2997)));
    EXPECT_TRUE(SameRow(rows[1000], RowOf(10000)));
}

} // namespace
