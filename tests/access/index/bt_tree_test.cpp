// The B-tree over a real segment and buffer pool: inserts, deletes, updates
// and range scans checked against a std::map model, for several index
// shapes (unique and non-unique, ascending and descending, keys of several
// storage kinds up to 920 bytes), readers holding snapshots while writers go
// on, and the raw walker's check of the tree after each workload.
#include "tests/access/index/bt_env.h"

#include <random>

using namespace bttest;

namespace {

// Index shapes: key attributes first, then the other columns.
Shape UniqueInt()
{
    Shape s;
    s.attrs = {Key(23, 0), Col(20, 1)};
    s.wKeyNum = 1;
    s.wUniqueKeyNum = 1;
    return s;
}
// Non-unique: a long byte key made unique by a row number.
Shape WideBytes()
{
    Shape s;
    s.attrs = {Key(17, 0), Key(20, 1), Col(21, 2)};
    s.wKeyNum = 2;
    s.wUniqueKeyNum = 2;
    return s;
}
// A descending 8-byte key, then a name, then a 2-byte and a 1-byte column.
Shape DescMixed()
{
    Shape s;
    s.attrs = {Key(20, 0, false), Key(19, 1), Key(21, 2), Col(18, 3)};
    s.wKeyNum = 3;
    s.wUniqueKeyNum = 2;
    return s;
}

struct Workload {
    const char *name;
    Shape (*shape)();
    Row (*make)(std::mt19937 &rnd, int k);
};

Row MakeUniqueInt(std::mt19937 &, int k)
{
    return {Int4(k * 7 - 5000), Int8(k)};
}
Row MakeWideBytes(std::mt19937 &, int k)
{
    // Keys from a few bytes up to the largest item the tree takes.
    size_t len = (k % 5 == 0) ? 880 + k % 20 : 1 + (k * 13) % 60;
    std::string s(len, 'a');
    for (size_t i = 0; i < len; i++) {
        s[i] = (char)('a' + (k * 31 + i * 7) % 26);
    }
    s[0] = (char)('a' + k % 7);
    return {Bytea(s), Int8(k), Int2((Int16_t)k)};
}
Row MakeDescMixed(std::mt19937 &, int k)
{
    const bool bNull = k % 11 == 0;
    return {bNull ? Null() : Int8(k / 3), Name(bNull ? "z" + std::to_string(k) : "n" + std::to_string(k % 3)),
            Int2((Int16_t)k), Char1((Uint8_t)k)};
}

class BTree : public BtEnv, public testing::WithParamInterface<Workload> {
protected:
    using Model = std::map<Row, Row, RowLess>;

    std::vector<Row> ModelRows(const Model &m, const Row *lo, const Row *hi)
    {
        std::vector<Row> v;
        for (const auto &e : m) {
            if ((lo != nullptr && CmpFirst(e.first, *lo) < 0) ||
                (hi != nullptr && CmpFirst(e.first, *hi) > 0)) {
                continue;
            }
            v.push_back(e.second);
        }
        return v;
    }
    // Index order of the first key attribute alone (the range modes bound it).
    int CmpFirst(const Row &a, const Row &b)
    {
        Shape one = w_.shape;
        one.wKeyNum = 1;
        one.wUniqueKeyNum = 1;
        return RowLess{&one}.cmp(a, b);
    }
    void ExpectRows(const std::vector<Row> &got, const std::vector<Row> &want, const char *what)
    {
        if (getenv("BT_DEBUG") && got.size() != want.size()) {
            RowLess l{&w_.shape};
            size_t j = 0;
            for (size_t i = 0; i < got.size() && j < want.size(); i++) {
                if (l.cmp(got[i], want[j]) != 0) {
                    printf("extra row: first attr size %zu\n", got[i][0].b.size());
                } else {
                    j++;
                }
            }
        }
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_TRUE(SameRow(got[i], want[i])) << what << " row " << i;
        }
    }
    void CheckScans(const Model &m, SnapshotDescP_t pss, const char *what)
    {
        AcXid_t a = Begin();
        Range r;
        Handle_t h = BeginRange(a, pss, &r, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        std::vector<Row> fwd = Drain(h, 1);
        BTEndScan(h);
        ExpectRows(fwd, ModelRows(m, nullptr, nullptr), what);
        Range r2;
        h = BeginRange(a, pss, &r2, nullptr, nullptr);
        std::vector<Row> back = Drain(h, -1);
        BTEndScan(h);
        std::reverse(back.begin(), back.end());
        ExpectRows(back, ModelRows(m, nullptr, nullptr), what);
        // Ranges between two rows' first key attribute, both directions.
        std::vector<Row> all;
        for (const auto &e : m) {
            if (!e.first[0].null) {
                all.push_back(e.first);
            }
        }
        std::mt19937 rnd(all.size());
        for (int i = 0; i < 6 && !all.empty(); i++) {
            Row lo = all[rnd() % all.size()], hi = all[rnd() % all.size()];
            if (CmpFirst(lo, hi) > 0) {
                std::swap(lo, hi);
            }
            const bool bOpenLo = i == 4, bOpenHi = i == 5;
            for (Int_t dir : {1, -1}) {
                Range rr;
                h = BeginRange(a, pss, &rr, bOpenLo ? nullptr : &lo, bOpenHi ? nullptr : &hi);
                ASSERT_NE(h, nullptr);
                std::vector<Row> got = Drain(h, dir);
                BTEndScan(h);
                if (dir == -1) {
                    std::reverse(got.begin(), got.end());
                }
                ExpectRows(got, ModelRows(m, bOpenLo ? nullptr : &lo, bOpenHi ? nullptr : &hi), what);
            }
        }
        Commit(a);
    }
    // Sets the last column of the row with r's key through a unique scan.
    bool Update(AcXid_t a, const Row &r, Val v)
    {
        const Shape &sh = w_.shape;
        Handle_t h =
            BTBeginUniqueScan(a, acc_snapshot_desc(a), w_.seg.segId, &w_.seg, (Count16_t)sh.attrs.size(),
                              sh.wKeyNum, sh.wUniqueKeyNum, 0, (AttrDescP_t)sh.attrs.data());
        Row k = r;
        std::vector<Caddr_t> addrs = Addrs(k);
        Off16_t col = (Off16_t)(sh.attrs.size() - 1);
        Caddr_t val = (Caddr_t)v.b.data();
        bool b = BTFetchByKey2(h, addrs.data(), nullptr) && BTUpdateTuple(h, 1, &col, &val);
        BTEndScan(h);
        return b;
    }
};

TEST_P(BTree, RandomChangesAndScansAgreeWithTheModel)
{
    const Workload &wl = GetParam();
    StartBt(wl.shape(), 512, 1024);
    CreateIndex(8);
    std::mt19937 rnd(7);
    Model model(RowLess{&w_.shape});
    std::vector<int> keys(1500);
    for (size_t i = 0; i < keys.size(); i++) {
        keys[i] = (int)i;
    }
    std::shuffle(keys.begin(), keys.end(), rnd);
    struct Held {
        SnapshotDesc_t snap;
        Model m;
    };
    std::vector<Held> held;
    AcXid_t a = Begin();
    int n = 0;
    for (int k : keys) {
        Row r = wl.make(rnd, k);
        PageIdPart_t pip = Insert(a, r);
        ASSERT_NE(pip.QuadPart, BT_NO_ROOT) << "insert " << k << " code " << std::hex << ELOGGetLastError();
        EXPECT_EQ(pip.wReserved, 0xFFFF);
        model.emplace(r, r);
        if (++n % 100 == 0) {
            Commit(a);
            a = Begin();
            if (n % 500 == 0) {
                held.push_back({Snapshot(), model});
            }
        }
    }
    Commit(a);
    CheckScans(model, nullptr, "after inserts");
    // Deletes of a third of the rows, each in its own transaction.
    a = Begin();
    n = 0;
    for (int k : keys) {
        if (k % 3 != 0) {
            continue;
        }
        std::mt19937 dummy(0);
        Row r = wl.make(dummy, k);
        auto it = model.find(r);
        ASSERT_NE(it, model.end());
        ASSERT_TRUE(Delete(a, it->first)) << "delete " << k << " code " << std::hex << ELOGGetLastError();
        model.erase(it);
        if (++n % 50 == 0) {
            Commit(a);
            a = Begin();
        }
    }
    Commit(a);
    SnapshotDesc_t now = Snapshot();
    CheckScans(model, &now, "after deletes");
    // Updates of the last column of every fifth row.
    a = Begin();
    for (auto &e : model) {
        if (e.first[e.first.size() - 1].b.empty() || (e.first[0].b.empty() ? 0 : e.first[0].b[0]) % 5 != 0) {
            continue;
        }
        Val v = e.second.back();
        v.b[0] ^= 0x5A;
        ASSERT_TRUE(Update(a, e.first, v)) << std::hex << ELOGGetLastError();
        e.second.back() = v;
    }
    Commit(a);
    // A transaction that inserts, deletes and updates and then rolls back
    // leaves the index as it was.
    const SnapshotDesc_t before = Snapshot();
    a = Begin();
    std::mt19937 dummy(0);
    for (int k = 5000; k < 5300; k++) {
        ASSERT_NE(Insert(a, wl.make(dummy, k)).QuadPart, BT_NO_ROOT) << std::hex << ELOGGetLastError();
    }
    int nDel = 0;
    for (auto &e : model) {
        if (nDel++ % 4 == 0) {
            ASSERT_TRUE(Delete(a, e.first)) << std::hex << ELOGGetLastError();
        } else if (nDel % 4 == 1) {
            Val v = e.second.back();
            v.b[0] ^= 0x11;
            ASSERT_TRUE(Update(a, e.first, v)) << std::hex << ELOGGetLastError();
        }
    }
    SnapshotDesc_t mid = before;
    CheckScans(model, &mid, "a reader before the rolled-back writer");
    ASSERT_TRUE(Rollback(a));
    {
        Walker wr(&w_.shape);
        ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wr), "");
        EXPECT_EQ(wr.items.size(), model.size()) << "live leaf items after the rollback";
    }
    SnapshotDesc_t after = Snapshot();
    CheckScans(model, &after, "after rollback");
    // Every snapshot held on the way still sees its own rows.
    for (Held &h : held) {
        CheckScans(h.m, &h.snap, "held snapshot");
    }
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    EXPECT_GE(wk.levels, 2u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BTree,
                         testing::Values(Workload{"UniqueInt", UniqueInt, MakeUniqueInt},
                                         Workload{"WideBytes", WideBytes, MakeWideBytes},
                                         Workload{"DescMixed", DescMixed, MakeDescMixed}),
                         [](const testing::TestParamInfo<Workload> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// Range scans request the leaves ahead of them from the buffer pool once
// they have switched leaves twice: leaves the scan has not reached are in
// the pool (read or being read) while it stands on its third leaf, in
// either direction, across level-1 pages; the rows come back all the same.
class BTreePrefetch : public BtEnv {
protected:
    static Row RowOf(int k)
    {
        char sz[16];
        snprintf(sz, sizeof sz, "%08d", k);
        return {Bytea(std::string(sz) + std::string(200, 'p')), Int4(k)};
    }
    static bool Buffered(Uint64_t pip) { return BUFPrefetchDone((Id16_t)(pip >> 32), (Id32_t)pip) != 0; }
    // Moves the scan until it has entered its third leaf; the leaf's id.
    static Uint64_t ThirdLeaf(Handle_t h, Int_t dir)
    {
        Uint64_t cur = BT_NO_ROOT;
        for (int nSwitches = -1; nSwitches < 2;) {
            if (!BTFetchNext(h, dir)) {
                return BT_NO_ROOT;
            }
            const Uint64_t pip = BTGetCurPageId(h).QuadPart & BT_PAGE_NONE;
            if (pip != cur) {
                nSwitches++;
                cur = pip;
            }
        }
        return cur;
    }
};

TEST_F(BTreePrefetch, RangeScansRequestTheLeavesAheadOfThem)
{
    StartBt(ShapeOf({Key(17, 0), Col(23, 1)}), 256, 1024);
    CreateIndex(8);
    const int n = 16000;
    AcXid_t a = Begin();
    Handle_t hl =
        BTBeginBulkLoad(a, &w_.seg, 2, 1, 1, 0, w_.shape.attrs.data(), w_.seg.segId, TRUE, w_.sysScn);
    ASSERT_NE(hl, nullptr);
    for (int k = 0; k < n; k++) {
        Row r = RowOf(k);
        std::vector<Caddr_t> v = Addrs(r);
        ASSERT_NE(BTBulkLoadNext(hl, v.data()).QuadPart, BT_NO_ROOT) << k;
    }
    ASSERT_TRUE(BTEndBulkLoad(hl));
    Commit(a);
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    ASSERT_GE(wk.leaves, 400u) << "the index outgrows the pool";
    ASSERT_GE(wk.levels, 3u) << "several level-1 pages";
    const std::vector<Uint64_t> &leaf = wk.leafIds;
    for (size_t i = 3; i < 150; i++) {
        ASSERT_FALSE(Buffered(leaf[i])) << "leaf " << i << " left the pool after the load";
    }
    SnapshotDesc_t now = Snapshot();
    a = Begin();
    // The pool's free scanner may take back a few requested leaves before
    // the scan reaches them; without the requests none would be there.
    auto buffered = [&](size_t from, size_t to) {
        size_t k = 0;
        for (size_t i = from; i < to; i++) {
            k += Buffered(leaf[i]) ? 1 : 0;
        }
        return k;
    };
    // Forward from the first row: leaves past the third are requested
    // before the scan reaches them.
    {
        Range r;
        Handle_t h = BeginRange(a, &now, &r, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(ThirdLeaf(h, 1), leaf[2]);
        EXPECT_GE(buffered(3, 43), 30u) << "leaves requested ahead of a forward scan";
        BTEndScan(h);
    }
    // Backward from the last row of leaf 150, across level-1 pages.
    size_t nFirst = 0;
    for (size_t i = 0; i < 151; i++) {
        nFirst += wk.leafLive[i];
    }
    Row hi = RowOf((int)nFirst - 1);
    {
        Range r;
        Handle_t h = BeginRange(a, &now, &r, nullptr, &hi);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(ThirdLeaf(h, -1), leaf[148]);
        EXPECT_GE(buffered(108, 148), 30u) << "leaves requested ahead of a backward scan";
        BTEndScan(h);
    }
    // The scans with their requests return every row, in order.
    for (Int_t dir : {1, -1}) {
        Range r;
        Handle_t h = BeginRange(a, &now, &r, nullptr, dir == 1 ? nullptr : &hi);
        std::vector<Row> rows = Drain(h, dir);
        BTEndScan(h);
        if (dir == -1) {
            std::reverse(rows.begin(), rows.end());
        }
        ASSERT_EQ(rows.size(), dir == 1 ? (size_t)n : nFirst);
        for (size_t i = 0; i < rows.size(); i += 997) {
            EXPECT_TRUE(SameRow(rows[i], RowOf((int)i))) << i;
        }
    }
    Commit(a);
}

} // namespace
