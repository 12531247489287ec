// Quick-update tables over the real engine, against a model: text stored
// as given and read back unchanged; quick updates through one scan, which
// keeps a template of the fixed-width update and reuses it for later rows,
// each row keeping its own null bits and each value going to its own
// attribute; an update naming a variable-length value goes through the row
// codec. Also: the split plan refuses a row that needs more pieces than it
// holds.
#include <random>

#include "src/access/table/hot_internal.h"
#include "tests/access/table/heap_env.h"

using namespace heaptest;

namespace {

using Model = std::map<TupId_t, Row>;
constexpr Id32_t kTypeInt4 = 23, kTypeInt2 = 21, kTypeBool = 16;

std::string Bytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(rng() % 256);
    return s;
}

// A fixed-width value of n bytes, or null about one time in three.
Value Fixed(std::mt19937 &rng, size_t n)
{
    return rng() % 3 == 0 ? Value() : Value(Bytes(rng, n));
}

// A text: null, short, or long enough for a two-byte directory entry.
Value AnyText(std::mt19937 &rng)
{
    const int k = (int)(rng() % 4);
    if (k == 0)
        return std::nullopt;
    std::string s(k == 1 ? rng() % 40 : 300 + rng() % 1200, ' ');
    for (char &c : s)
        c = (char)('A' + rng() % 26);
    return Text(s);
}

class HeapQuickUpdate : public HeapSuiteEnv {};

} // namespace

TEST_F(HeapQuickUpdate, TemplateReuseKeepsEachRowsNullBitsAndValues)
{
    // id, x (4 bytes), y (2), z (1), w (8), t (text): the null bits of x, y,
    // z, w and t share one byte.
    const std::vector<Id32_t> types{kTypeInt8, kTypeInt4, kTypeInt2, kTypeBool, kTypeInt8, kTypeText};
    Layout lay(types);
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapDesc((Count16_t)types.size());
    seg.aSegInfo[0].bQUTab = TRUE;
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg), SEG_ID_NONE) << ELOGGetLastErrorMsg();
    std::mt19937 rng(1217);
    Model m;
    for (int i = 0; i < 150; i++) {
        Row r{Int8(i), Fixed(rng, 4), Fixed(rng, 2), Fixed(rng, 1), Fixed(rng, 8), AnyText(rng)};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, lay.p, &seg, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        m[id] = r;
    }
    // A row too long for one image is refused: quick-update rows never chain.
    {
        Row r{Int8(-1), Value(), Value(), Value(), Value(), Text(std::string(8100, 'L'))};
        Values v(r);
        EXPECT_EQ(HOTInsertTuple(a.dwQuadPart, lay.p, &seg, v.ptrs.data()), HEAP_ROWID_NONE);
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
    }
    // Texts read back exactly as given: stored unpacked, never unpacked.
    ASSERT_EQ(ScanTable(a, lay.p, &seg), m);

    Handle_t h = HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), lay.p, &seg, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    HeapScanHandleP_t hh = HeapScanHandleP_t(hoti::S(h)->hHeapScanHandle[0]);
    // w (8 bytes) lies before x (4 bytes) in the fixed region: the values
    // are listed in another order than the template's parts.
    Off16_t colsFixed[2] = {1, 4};
    int nReused = 0, k = 0;
    for (auto &[id, row] : m) {
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        const URUpdatePartP_t pBefore = hh->quUpdateArea.pURUpdatePart;
        Row nv{Fixed(rng, 4), Fixed(rng, 8)};
        Values v(nv);
        ASSERT_TRUE(HOTQUUpdateTuple(h, 2, colsFixed, v.ptrs.data())) << ELOGGetLastErrorMsg();
        row[1] = nv[0];
        row[4] = nv[1];
        EXPECT_GT(hh->quUpdateArea.wPartToUpdate, 0) << "no template kept";
        EXPECT_GT(hh->bufSize, 0u);
        nReused += k > 0 && hh->quUpdateArea.pURUpdatePart == pBefore ? 1 : 0;
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        ASSERT_EQ(ReadTableRow(h, lay.p), row) << "row " << k;
        k++;
    }
    EXPECT_GT(nReused, k / 4) << "the template served too few rows";
    // A variable-length value goes through the row codec; no template is
    // kept for it.
    Off16_t colsVar[2] = {2, 5};
    for (auto &[id, row] : m) {
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        Row nv{Fixed(rng, 2), AnyText(rng)};
        Values v(nv);
        ASSERT_TRUE(HOTQUUpdateTuple(h, 2, colsVar, v.ptrs.data())) << ELOGGetLastErrorMsg();
        row[2] = nv[0];
        row[5] = nv[1];
        EXPECT_EQ(hh->quUpdateArea.wPartToUpdate, 0);
        ASSERT_TRUE(HOTFetchByTupleId(h, id));
        ASSERT_EQ(ReadTableRow(h, lay.p), row);
    }
    HOTEndScan(h);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    a = Begin();
    EXPECT_EQ(ScanTable(a, lay.p, &seg), m);

    // Column changes keep the quick-update layout: an added column is
    // written into every row (null), an altered text is stored as given,
    // a dropped one goes.
    ASSERT_TRUE(HOTAddColumn(a.dwQuadPart, lay.p, &seg, 3, kTypeInt4, FALSE)) << ELOGGetLastErrorMsg();
    std::vector<Id32_t> t2 = types;
    t2.insert(t2.begin() + 4, kTypeInt4);
    for (auto &[id, row] : m)
        row.insert(row.begin() + 4, Value());
    EXPECT_EQ(ScanTable(a, Layout(t2).p, &seg), m) << "after adding a column";
    {
        std::vector<AttrDesc_t> d2;
        for (Id32_t t : t2)
            d2.push_back({t});
        Handle_t hr = HeapBeginRangeScan(a, TMGetSnapshotDesc(a), seg.aSegInfo[0].segId, &seg.aSegInfo[0],
                                         (Count16_t)d2.size(), d2.data(), FALSE);
        ASSERT_NE(hr, nullptr);
        while (HeapFetchNext(hr, 1))
            EXPECT_EQ(HeapScanHandleP_t(hr)->wCurCols, 7) << "a row kept its old count";
        HeapEndScan(hr);
    }
    std::string sText = Text(std::string(900, 'Q') + "0");
    ASSERT_TRUE(HOTAlterColumn(a.dwQuadPart, Layout(t2).p, &seg, 7, kTypeText, (Caddr_t)sText.data()))
        << ELOGGetLastErrorMsg();
    ASSERT_TRUE(HOTDropColumn(a.dwQuadPart, Layout(t2).p, &seg, 2)) << ELOGGetLastErrorMsg();
    t2.erase(t2.begin() + 2);
    for (auto &[id, row] : m) {
        row[6] = sText;
        row.erase(row.begin() + 2);
    }
    EXPECT_EQ(ScanTable(a, Layout(t2).p, &seg), m) << "after altering and dropping";
    ASSERT_TRUE(TMCommitTransactionFunc(a));
}

TEST_F(HeapQuickUpdate, SplitPlanRefusesMorePiecesThanItHolds)
{
    // Every 7000-byte text needs a piece of its own.
    std::string s = Text(std::string(7000, 'p'));
    for (const Count16_t n : {(Count16_t)HEAP_SPLIT_MAX_PIECES, (Count16_t)(HEAP_SPLIT_MAX_PIECES + 1)}) {
        std::vector<AttrDesc_t> desc(n, AttrDesc_t{kTypeText});
        std::vector<Caddr_t> vals(n, (Caddr_t)s.data());
        URScanHandleP_t hSHB = ur_shb_create();
        ASSERT_NE(hSHB, nullptr);
        ChainSplitInfoP_t plan =
            heap_split_long_record(hSHB, n, desc.data(), vals.data(), HEAP_MAX_IMAGE, HEAP_MAX_IMAGE);
        if (n == HEAP_SPLIT_MAX_PIECES) {
            ASSERT_NE(plan, nullptr);
            EXPECT_EQ(plan->dwPieceCount, n);
            EXPECT_EQ(plan->awPieceStartAttrId[n - 1], n - 1);
            EXPECT_EQ(plan->awPieceAttrCount[n - 1], 1);
        } else {
            EXPECT_EQ(plan, nullptr);
            EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
        }
        ur_shb_drop(hSHB);
    }
}
