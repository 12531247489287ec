// The table layer over the real engine: a table split over two segments
// routes each column to its segment (insert, read, update, delete, load);
// a column added without rewriting rows reads as null in the old rows and
// their other columns stay; an update of such a row writes it with the
// table's full count; the argument checks of creation and column addition.
#include "access/hot.h"
#include "src/access/table/hot_internal.h"
#include "tests/access/table/heap_env.h"

using namespace heaptest;

namespace {

class HotTable : public HeapEnv {
protected:
    std::map<TupId_t, Row> Scan(AcXid_t a, TableInfoP_t pTb, SegmentInfoP_t pSeg)
    {
        return ScanTable(a, pTb, pSeg);
    }
};

} // namespace

TEST_F(HotTable, TwoSegmentsRouteEachColumnToItsSegment)
{
    // m = 2 columns in the main segment, r = 3 in the second.
    Layout lay({kTypeInt8, kTypeText, kTypeText, kTypeInt8, kTypeText});
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 2;
    seg.aSegInfo[0] = HeapDesc(2);
    seg.aSegInfo[1] = HeapDesc(3);
    AcXid_t a = Begin();
    const RelId_t rel = HOTCreateTable(a.dwQuadPart, &seg);
    ASSERT_NE(rel, SEG_ID_NONE) << ELOGGetLastErrorMsg();
    EXPECT_EQ(seg.aSegInfo[0].subsId, seg.aSegInfo[1].segId);
    std::map<TupId_t, Row> model;
    for (int i = 0; i < 30; i++) {
        Row r{Int8(i), Text(std::string(10 + i * 50, 'a' + i % 26)),
              (i % 3 == 0) ? Value() : Text("second" + std::to_string(i)), Int8(1000 + i),
              Text(std::string(i * 70, 'x'))};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, lay.p, &seg, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        model[id] = r;
    }
    // The main rows hold 3 attributes, the first the second row's id.
    std::vector<AttrDesc_t> vMain{{HEAP_ROWID_TYPE}, {kTypeInt8}, {kTypeText}};
    Handle_t hm = HeapBeginRangeScan(a, TMGetSnapshotDesc(a), seg.aSegInfo[0].segId, &seg.aSegInfo[0], 3,
                                     vMain.data(), FALSE);
    ASSERT_NE(hm, nullptr);
    int nMain = 0;
    while (HeapFetchNext(hm, 1)) {
        ++nMain;
        EXPECT_EQ(HeapScanHandleP_t(hm)->wCurCols, 3);
        EXPECT_NE(HeapGetTupleAttr(hm, 0), nullptr);
    }
    HeapEndScan(hm);
    EXPECT_EQ(nMain, 30);
    ASSERT_EQ(Scan(a, lay.p, &seg), model);
    std::vector<TupId_t> ids;
    for (const auto &[id, row] : model)
        ids.push_back(id);
    EXPECT_TRUE(HOTPrefetchByTupleIds(nullptr, (Count16_t)ids.size(), ids.data()));

    // Columns 1 and 4: one in each segment; column 1 alone: the main one.
    Handle_t h = HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), lay.p, &seg, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    int k = 0;
    for (auto &[id, row] : model) {
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        Off16_t cols[2] = {1, 4};
        Row nv{Text("changed" + std::to_string(k)), Text(std::string((size_t)(k * 37 % 900), 'z'))};
        Values v(nv);
        const Count16_t n = k % 2 == 0 ? 2 : 1;
        ASSERT_TRUE(HOTUpdateTuple(h, n, cols, v.ptrs.data())) << ELOGGetLastErrorMsg();
        row[1] = nv[0];
        if (n == 2)
            row[4] = nv[1];
        k++;
    }
    HOTEndScan(h);
    ASSERT_EQ(Scan(a, lay.p, &seg), model);

    // Deleting a table row deletes both rows.
    h = HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), lay.p, &seg, nullptr, nullptr);
    const TupId_t gone = model.begin()->first;
    ASSERT_TRUE(HOTFetchByTupleId(h, gone));
    ASSERT_TRUE(HOTDeleteTuple(h)) << ELOGGetLastErrorMsg();
    HOTEndScan(h);
    model.erase(gone);
    Handle_t hs = HeapBeginRangeScan(a, TMGetSnapshotDesc(a), seg.aSegInfo[1].segId, &seg.aSegInfo[1], 3,
                                     lay.p->aAttrDesc + 2, FALSE);
    int nSecond = 0;
    while (HeapFetchNext(hs, 1))
        ++nSecond;
    HeapEndScan(hs);
    EXPECT_EQ(nSecond, 29);

    // A load writes both rows of each table row.
    Handle_t hl = HOTBeginBulkLoad(a.dwQuadPart, TMGetSysScn(), lay.p, &seg, TRUE);
    ASSERT_NE(hl, nullptr);
    for (int i = 0; i < 20; i++) {
        Row r{Int8(500 + i), Text("load" + std::to_string(i)), Text("l2"), Int8(i), Value()};
        Values v(r);
        TupId_t id = HEAP_ROWID_NONE;
        ASSERT_TRUE(HOTBulkLoadNext(hl, v.ptrs.data(), &id)) << ELOGGetLastErrorMsg();
        model[id] = r;
    }
    ASSERT_TRUE(HOTEndBulkLoad(hl));
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    a = Begin();
    EXPECT_EQ(Scan(a, lay.p, &seg), model);
    // A filter that refuses every row runs the scan to its end.
    h = HOTBeginTableScan(
        a.dwQuadPart, TMGetSnapshotDesc(a), lay.p, &seg, nullptr,
        [](Handle_t, Handle_t) -> Bool_t { return FALSE; }, FALSE);
    EXPECT_FALSE(HOTFetchNext(h, 1));
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SCAN_END);
    EXPECT_TRUE(HOTSkipPages(h, 0));
    HOTEndScan(h);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
}

TEST_F(HotTable, AnAddedColumnReadsNullUntilARowIsUpdated)
{
    Layout two({kTypeInt8, kTypeText});
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapDesc(2);
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE);
    std::map<TupId_t, Row> model;
    for (int i = 0; i < 40; i++) {
        Row r{Int8(i), Text(std::string(100 + 150 * (i % 7), 'q'))};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, two.p, &seg, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE);
        model[id] = r;
    }
    ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, two.p, &seg, 1, kTypeText, FALSE));
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    // The catalog now describes three columns.
    Layout three({kTypeInt8, kTypeText, kTypeText});
    seg.aSegInfo[0].wAttrNum = 3;
    for (auto &[id, row] : model)
        row.push_back(std::nullopt);
    a = Begin();
    ASSERT_EQ(Scan(a, three.p, &seg), model);
    // Updating the new column (and, for some, an old one) of every other row.
    Handle_t h = HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), three.p, &seg, nullptr, nullptr);
    int k = 0;
    for (auto &[id, row] : model) {
        if (k++ % 2 != 0)
            continue;
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        EXPECT_TRUE(HOTIsTupleAttrNull(h, 2));
        Off16_t cols[2] = {1, 2};
        Row nv{Text(std::string(2000, 'g')), Text("new" + std::to_string(k))};
        Values v(nv);
        const bool bBoth = k % 4 == 1;
        ASSERT_TRUE(bBoth ? HOTUpdateTuple(h, 2, cols, v.ptrs.data())
                          : HOTUpdateTuple(h, 1, cols + 1, v.ptrs.data() + 1))
            << ELOGGetLastErrorMsg();
        if (bBoth)
            row[1] = nv[0];
        row[2] = nv[1];
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        // The updated row holds the table's full count.
        HeapScanHandleP_t hh = HeapScanHandleP_t(hoti::S(h)->hHeapScanHandle[0]);
        EXPECT_FALSE(hh->bMissingCol);
        EXPECT_TRUE(hh->bChain || hh->wCurCols == 3) << hh->wCurCols;
    }
    HOTEndScan(h);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    a = Begin();
    EXPECT_EQ(Scan(a, three.p, &seg), model);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Reopen();
    a = Begin();
    EXPECT_EQ(Scan(a, three.p, &seg), model);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
}

TEST_F(HotTable, ArgumentChecksOfCreationAndColumnAddition)
{
    AcXid_t a = Begin();
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapDesc(2);
    seg.aSegInfo[0].byPctFree = 60;
    seg.aSegInfo[0].byPctUsed = 41;
    EXPECT_EQ(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE);
    EXPECT_EQ(ELOGGetLastError(), HOT_ERR_PCT);
    seg.aSegInfo[0].byPctUsed = 40;
    EXPECT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE);
    SegmentInfo_t seg2;
    memset((void *)&seg2, 0, sizeof seg2);
    seg2.wSegNum = 2;
    seg2.aSegInfo[0] = HeapDesc(1);
    seg2.aSegInfo[1] = HeapDesc(1);
    seg2.aSegInfo[1].bQUTab = TRUE;
    EXPECT_EQ(HOTCreateTable(a.dwQuadPart, &seg2), SEG_ID_NONE);
    EXPECT_EQ(ELOGGetLastError(), HOT_ERR_QU_SECOND);
    Layout wide(std::vector<Id32_t>(1600, kTypeInt8));
    EXPECT_FALSE(HOTAddColumn(a.dwQuadPart, wide.p, &seg, 0, kTypeInt8, FALSE));
    EXPECT_EQ(ELOGGetLastError(), HOT_ERR_TOO_MANY_COLS);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
}
