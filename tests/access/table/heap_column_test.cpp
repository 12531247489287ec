// Column changes over the real engine, against a model of the table: rows
// on many pages, rows moved behind links and chained rows, rows with
// missing columns; add (with and without rewriting the rows), alter and
// drop through the table layer, one segment and two; a change rolled
// back; the rows after a reopen.
#include "src/access/table/hot_internal.h"
#include "src/storage/buffer/buf.h"
#include "tests/access/table/heap_env.h"

using namespace heaptest;

namespace {

using Model = std::map<TupId_t, Row>;
constexpr int kRows = 120;
constexpr Id32_t kTypeInt4 = 23;

// How the stored rows look: rows, links, chains, and the attribute counts
// of the rows that are not chained.
struct Shapes {
    int nRows = 0, nLinks = 0, nChains = 0;
    std::map<Count16_t, int> counts;
};

class HeapColumns : public HeapSuiteEnv {
protected:
    Shapes ShapesOf(AcXid_t a, SegInfo_t *ps, std::vector<AttrDesc_t> desc)
    {
        Shapes sh;
        Handle_t h = HeapBeginRangeScan(a, TMGetSnapshotDesc(a), ps->segId, ps, (Count16_t)desc.size(),
                                        desc.data(), FALSE);
        EXPECT_NE(h, nullptr);
        while (h != nullptr && HeapFetchNext(h, 1)) {
            HeapScanHandleP_t hh = HeapScanHandleP_t(h);
            sh.nRows++;
            if (hh->bChain) {
                sh.nChains++;
                continue;
            }
            sh.nLinks += hh->ppCurLinkPage != nullptr ? 1 : 0;
            sh.counts[hh->wCurCols]++;
        }
        HeapEndScan(h);
        return sh;
    }

    // Updates column c of every row with f(id) != nullopt, in transaction a.
    template <typename F>
    void UpdateEach(AcXid_t a, TableInfoP_t pTb, SegmentInfoP_t pSeg, Model &m, Off16_t c, F f)
    {
        Handle_t h = HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), pTb, pSeg, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        for (auto &[id, row] : m) {
            std::optional<Value> v = f(row);
            if (!v)
                continue;
            ASSERT_TRUE(HOTFetchByTupleId(h, id));
            Row nv{*v};
            Values vals(nv);
            ASSERT_TRUE(HOTUpdateTuple(h, 1, &c, vals.ptrs.data()))
                << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
            row[c] = *v;
        }
        HOTEndScan(h);
    }

    void Expect(TableInfoP_t pTb, SegmentInfoP_t pSeg, const Model &m, const char *szWhen)
    {
        AcXid_t r = Begin();
        EXPECT_EQ(ScanTable(r, pTb, pSeg), m) << szWhen;
        ASSERT_TRUE(TMCommitTransactionFunc(r));
    }
};

// Inserts a column value into every row of the model at position p.
void InsertColumn(Model &m, size_t p, const Value &v)
{
    for (auto &[id, row] : m)
        row.insert(row.begin() + (long)p, v);
}

void EraseColumn(Model &m, size_t p)
{
    for (auto &[id, row] : m)
        row.erase(row.begin() + (long)p);
}

} // namespace

TEST_F(HeapColumns, AddAlterAndDropKeepEveryRowAcrossPagesLinksAndChains)
{
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapDesc(3);
    std::vector<Id32_t> types{kTypeInt8, kTypeText, kTypeText};
    auto layout = [&] { return Layout(types); };
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE) << ELOGGetLastErrorMsg();
    Model m;
    {
        Layout lay = layout();
        for (int i = 0; i < kRows; i++) {
            Row r{Int8(i), Text(Letters((size_t)(i * 37 % 2500), i)),
                  i % 5 == 0 ? Value() : Text(Letters(100 + (size_t)(i * 13 % 500), i + 1))};
            Values v(r);
            const TupId_t id = HOTInsertTuple(a.dwQuadPart, lay.p, &seg, v.ptrs.data());
            ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
            m[id] = r;
        }
        // Rows that outgrow their page move; rows above 8020 bytes chain.
        UpdateEach(a, lay.p, &seg, m, 1, [](const Row &r) -> std::optional<Value> {
            const Int64_t i = (Int64_t)kv_get_le64((const Uint8_t *)r[0]->data());
            if (i % 11 == 0)
                return Value(Text(Letters(6000, (int)i)));
            if (i % 7 == 0)
                return Value(Text(Letters(3500, (int)i)));
            return std::nullopt;
        });
        UpdateEach(a, lay.p, &seg, m, 2, [](const Row &r) -> std::optional<Value> {
            const Int64_t i = (Int64_t)kv_get_le64((const Uint8_t *)r[0]->data());
            return i % 11 == 0 ? std::optional<Value>(Text(Letters(6000, (int)i + 3))) : std::nullopt;
        });
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    std::vector<AttrDesc_t> desc{{kTypeInt8}, {kTypeText}, {kTypeText}};
    a = Begin();
    Shapes sh = ShapesOf(a, &seg.aSegInfo[0], desc);
    EXPECT_EQ(sh.nRows, kRows);
    EXPECT_GT(sh.nLinks, 0);
    EXPECT_GT(sh.nChains, 0);

    // 1. A column at the end without rewriting: the rows read it as null,
    // the segment counts it, and rows updated later carry it.
    {
        Layout lay = layout();
        ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, lay.p, &seg, 2, kTypeInt8, FALSE));
    }
    EXPECT_EQ(seg.aSegInfo[0].wAttrNum, 4);
    types.push_back(kTypeInt8);
    InsertColumn(m, 3, Value());
    {
        Layout lay = layout();
        Expect(lay.p, &seg, m, "after adding a column without a rewrite");
        UpdateEach(a, lay.p, &seg, m, 3, [](const Row &r) -> std::optional<Value> {
            const Int64_t i = (Int64_t)kv_get_le64((const Uint8_t *)r[0]->data());
            return i % 3 == 0 ? std::optional<Value>(Int8(-i)) : std::nullopt;
        });
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    desc.push_back({kTypeInt8});
    a = Begin();
    sh = ShapesOf(a, &seg.aSegInfo[0], desc);
    EXPECT_GT(sh.counts[3], 0) << "no row kept its old count";
    EXPECT_GT(sh.counts[4], 0) << "no updated row carries the new count";

    // 2. A column after the first, written into every row: rows with
    // missing columns are completed first, every row carries five.
    {
        Layout lay = layout();
        ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, lay.p, &seg, 0, kTypeInt4, TRUE))
            << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_EQ(seg.aSegInfo[0].wAttrNum, 5);
    types.insert(types.begin() + 1, kTypeInt4);
    desc.insert(desc.begin() + 1, {kTypeInt4});
    InsertColumn(m, 1, Value());
    Expect(Layout(types).p, &seg, m, "after adding a column with a rewrite");
    a = Begin();
    sh = ShapesOf(a, &seg.aSegInfo[0], desc);
    EXPECT_EQ(sh.nRows, kRows);
    EXPECT_EQ(sh.counts.size(), 1u);
    EXPECT_EQ(sh.counts.begin()->first, 5);

    // 3. Altered: the added column to 8 bytes with a value; the last text
    // to a 5000-byte default (rows move and chain).
    {
        std::string s77 = Int8(77);
        ASSERT_TRUE(HOTAlterColumn(a.dwQuadPart, Layout(types).p, &seg, 2, kTypeInt8, (Caddr_t)s77.data()))
            << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        types[1] = kTypeInt8;
        desc[1] = {kTypeInt8};
        std::string sText = Text(Letters(5000, 9));
        ASSERT_TRUE(HOTAlterColumn(a.dwQuadPart, Layout(types).p, &seg, 4, kTypeText, (Caddr_t)sText.data()))
            << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        for (auto &[id, row] : m) {
            row[1] = s77;
            row[3] = sText;
        }
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Expect(Layout(types).p, &seg, m, "after altering two columns");
    a = Begin();
    sh = ShapesOf(a, &seg.aSegInfo[0], desc);
    EXPECT_GT(sh.nLinks, 0);
    EXPECT_GT(sh.nChains, 0);

    // Both texts near their largest: every row a chain, pieces too long
    // for one image split, pieces without room on their page move.
    for (const auto &[wCol, n] : {std::pair<Id16_t, size_t>{3, 8000}, {4, 7000}}) {
        std::string sText = Text(Letters(n, (int)n));
        ASSERT_TRUE(
            HOTAlterColumn(a.dwQuadPart, Layout(types).p, &seg, wCol, kTypeText, (Caddr_t)sText.data()))
            << wCol << " " << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        for (auto &[id, row] : m)
            row[wCol - 1] = sText;
    }
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after altering both texts";
    sh = ShapesOf(a, &seg.aSegInfo[0], desc);
    EXPECT_EQ(sh.nChains, kRows);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    a = Begin();

    // 4. A drop rolled back leaves every row as it was.
    {
        Layout lay = layout();
        ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, lay.p, &seg, 2))
            << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        Model dropped = m;
        EraseColumn(dropped, 2);
        std::vector<Id32_t> t4 = types;
        t4.erase(t4.begin() + 2);
        EXPECT_EQ(ScanTable(a, Layout(t4).p, &seg), dropped) << "inside the dropping transaction";
        RowIdPart_t none;
        none.QuadPart = 0;
        ASSERT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE)) << ELOGGetLastErrorMsg();
        seg.aSegInfo[0].wAttrNum = 5; // the catalog's part of the rollback
    }
    Expect(Layout(types).p, &seg, m, "after a drop rolled back");

    // 5. Both texts dropped, the chained rows' among them.
    a = Begin();
    for (Id16_t c : {2, 2}) {
        Layout lay = layout();
        ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, lay.p, &seg, c))
            << c << " " << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        types.erase(types.begin() + c);
        EraseColumn(m, c);
        EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after dropping column " << c;
    }
    // The first column: some chain heads held it alone.
    ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, Layout(types).p, &seg, 0))
        << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    types.erase(types.begin());
    EraseColumn(m, 0);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_EQ(seg.aSegInfo[0].wAttrNum, 2);

    // Wrong column numbers are refused.
    a = Begin();
    {
        Layout lay = layout();
        EXPECT_FALSE(HOTAlterColumn(a.dwQuadPart, lay.p, &seg, 0, kTypeInt8, nullptr));
        EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_BAD_COLUMN);
        EXPECT_FALSE(HOTDropColumn(a.dwQuadPart, lay.p, &seg, 2));
        EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_BAD_COLUMN);
        Layout wide(std::vector<Id32_t>(1600, kTypeInt8));
        EXPECT_FALSE(HOTDropColumn(a.dwQuadPart, wide.p, &seg, 0));
        EXPECT_EQ(ELOGGetLastError(), HOT_ERR_TOO_MANY_COLS);
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Reopen();
    Expect(Layout(types).p, &seg, m, "after reopening");
}

TEST_F(HeapColumns, TwoSegmentTableChangesTheSegmentThatHoldsTheColumn)
{
    // m = 2 columns in the main segment, r = 2 in the second.
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 2;
    seg.aSegInfo[0] = HeapDesc(2);
    seg.aSegInfo[1] = HeapDesc(2);
    std::vector<Id32_t> types{kTypeInt8, kTypeText, kTypeText, kTypeInt8};
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE) << ELOGGetLastErrorMsg();
    Model m;
    for (int i = 0; i < 60; i++) {
        Row r{Int8(i), Text(Letters((size_t)(i * 41 % 900), i)), i % 4 == 0 ? Value() : Text("second"),
              Int8(i * 2)};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, Layout(types).p, &seg, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        m[id] = r;
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    a = Begin();
    // Column 2 (counting from 1) lives in the main segment, behind the
    // second row's id; column 4 in the second segment.
    std::string sMain = Text("main default");
    ASSERT_TRUE(HOTAlterColumn(a.dwQuadPart, Layout(types).p, &seg, 2, kTypeText, (Caddr_t)sMain.data()))
        << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    std::string sFive = Int8(5);
    ASSERT_TRUE(HOTAlterColumn(a.dwQuadPart, Layout(types).p, &seg, 4, kTypeInt8, (Caddr_t)sFive.data()));
    for (auto &[id, row] : m) {
        row[1] = sMain;
        row[3] = sFive;
    }
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after the alters";
    // A main-segment column with a rewrite, after column 0.
    ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, Layout(types).p, &seg, 0, kTypeInt8, TRUE))
        << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    EXPECT_EQ(seg.aSegInfo[0].wAttrNum, 3);
    types.insert(types.begin() + 1, kTypeInt8);
    InsertColumn(m, 1, Value());
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after adding to the main segment";
    // A main-segment column at its end without a rewrite: the main rows
    // hold one attribute fewer than the scan reads and show it as null.
    ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, Layout(types).p, &seg, 2, kTypeInt8, FALSE));
    EXPECT_EQ(seg.aSegInfo[0].wAttrNum, 4);
    types.insert(types.begin() + 3, kTypeInt8);
    InsertColumn(m, 3, Value());
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after adding to the main segment without a rewrite";
    // The second segment's text column goes.
    ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, Layout(types).p, &seg, 4))
        << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    EXPECT_EQ(seg.aSegInfo[1].wAttrNum, 1);
    types.erase(types.begin() + 4);
    EraseColumn(m, 4);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Expect(Layout(types).p, &seg, m, "after the changes");
    Reopen();
    Expect(Layout(types).p, &seg, m, "after reopening");
}

TEST_F(HeapColumns, DroppingTheOnlyAttributeOfAChainItem)
{
    // A full page of small rows; one of them grown past 8020 bytes splits
    // with almost no room: its head keeps the id alone, a and b get a piece
    // each.
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapDesc(3);
    std::vector<Id32_t> types{kTypeInt8, kTypeText, kTypeText};
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE) << ELOGGetLastErrorMsg();
    Model m;
    for (int i = 0; i < 400; i++) {
        Row r{Int8(i), Text("a"), Text("b")};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, Layout(types).p, &seg, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        m[id] = r;
    }
    const TupId_t grown = m.begin()->first;
    Handle_t h =
        HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), Layout(types).p, &seg, nullptr, nullptr);
    ASSERT_TRUE(HOTFetchByTupleId(h, grown));
    Off16_t cols[2] = {1, 2};
    Row nv{Text(Letters(6000, 1)), Text(Letters(6000, 2))};
    Values v(nv);
    ASSERT_TRUE(HOTUpdateTuple(h, 2, cols, v.ptrs.data())) << ELOGGetLastErrorMsg();
    HOTEndScan(h);
    m[grown][1] = nv[0];
    m[grown][2] = nv[1];
    RowIdPart_t r;
    r.QuadPart = grown;
    auto headSize = [&] {
        PageP_t p = BUFLatch(r.wFileId, r.dwPageId, 1, nullptr);
        EXPECT_NE(p, nullptr);
        Size16_t w = 0;
        Mode8_t st = PHB_STAT_NONE;
        (void)PHBlockSelectItem(p, r.wItemId, &w, &st);
        BUFUnlatch(p);
        EXPECT_EQ(st, PHB_STAT_CHAIN_HEAD);
        return w;
    };
    ASSERT_LT(headSize(), 40) << "the head holds more than the id";
    // The id goes: the head keeps its next-row id alone.
    ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, Layout(types).p, &seg, 0)) << ELOGGetLastErrorMsg();
    types.erase(types.begin());
    EraseColumn(m, 0);
    EXPECT_EQ(headSize(), 8);
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after dropping the head's attribute";
    // a goes: its piece is deleted and the head points at b's.
    ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, Layout(types).p, &seg, 0)) << ELOGGetLastErrorMsg();
    types.erase(types.begin());
    EraseColumn(m, 0);
    EXPECT_EQ(ScanTable(a, Layout(types).p, &seg), m) << "after dropping a piece's attribute";
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Expect(Layout(types).p, &seg, m, "after the commit");
}
