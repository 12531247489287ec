// Large-object values over real segments and a buffer pool: values at each
// class limit written, read back whole and by ranges; appends through every
// class; random changes of a class y2 value against a model; deletion,
// emptying and the rollback of a transaction's changes; every redo record
// replayed on its page's before-image.
#include "tests/access/lob/lob_env.h"

using namespace lobtest;

namespace {

// Each class limit and one past it: the class, the stored locator's length
// and class byte, the bytes back whole and by ranges.
TEST_F(LobValue, ValuesAtTheClassLimitsLandInTheirClassAndReadBack)
{
    struct Case {
        size_t n;
        Uint8_t cls;
        size_t storedLen;
    } cases[] = {
        {0, 0x00, 9},     {1, 0x00, 10},     {600, 0x00, 609},  {601, 0x40, 17},     {8000, 0x40, 17},
        {8001, 0x80, 25}, {64000, 0x80, 73}, {64001, 0xC0, 33}, {1 << 20, 0xC0, 33},
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        const std::string v = Pattern(c.n, (unsigned)c.n);
        Lob_t h = Make(v);
        std::vector<Uint8_t> loc = Stored(h);
        EXPECT_EQ(loc[0] & 0xC0, c.cls);
        EXPECT_EQ(loc[0] & 0x10, 0x10) << "in-row flag";
        EXPECT_EQ(loc.size(), c.storedLen);
        EXPECT_EQ(kv_get_le64(&loc[1]), c.n);
        Lob_t r = Reload(h);
        EXPECT_TRUE(ReadAll(r) == v);
        for (int k = 0; k < 20 && c.n > 0; k++) {
            const size_t from = rng() % c.n, len = 1 + rng() % std::min<size_t>(c.n - from, 20000);
            std::string part(len, '\0');
            Size_t got = 0;
            ASSERT_TRUE(LOBSeek(r, from, FALSE));
            ASSERT_TRUE(LOBRead(r, (Caddr_t)part.data(), len, &got));
            ASSERT_EQ(got, len);
            ASSERT_TRUE(part == v.substr(from, len)) << "range " << from << "+" << len;
        }
        if (c.cls == 0xC0) {
            int levels = -1;
            std::string walked;
            ASSERT_TRUE(WalkZ(loc.data(), &walked, &levels));
            EXPECT_TRUE(walked == v);
            EXPECT_EQ(levels, 0) << "one leaf holds up to 504 data pages";
        }
    }
    CheckRedo();
    EXPECT_TRUE(types_.count(189) && types_.count(201) && types_.count(202));
}

// A value grown by appends of random lengths passes through every class;
// each intermediate value reads back.
TEST_F(LobValue, AppendsInPiecesGrowTheValueThroughEveryClass)
{
    std::mt19937 rng(11);
    Lob_t h = NewLob();
    std::string model;
    std::set<int> seen;
    while (model.size() < 300000) {
        const size_t n = 1 + rng() % (model.size() < 70000 ? 3000 : 60000);
        const std::string add = Pattern(n, (unsigned)model.size());
        AcXid_t a = Begin();
        Bind(h, a);
        ASSERT_TRUE(LOBAppend(h, (Caddr_t)add.data(), n)) << std::hex << ELOGGetLastError();
        ASSERT_TRUE(LOBSync(h));
        Commit(a);
        model += add;
        EXPECT_EQ(LOBGetSize(h), model.size());
        EXPECT_EQ(h->lwTotalOffset, model.size()) << "the position ends at the end";
        seen.insert(h->liInfo.byTypeId & 0xC0);
        if (rng() % 8 == 0 || model.size() >= 300000) {
            Lob_t r = Reload(h);
            ASSERT_TRUE(ReadAll(r) == model) << "at size " << model.size();
        }
    }
    EXPECT_EQ(seen.size(), 4u) << "x, y1, y2 and z";
    ExpectZ(h, model);
    CheckRedo();
}

TEST_F(LobValue, RandomChangesOfAClassY2ValueMatchAModel)
{
    std::string model = Pattern(30000, 3);
    Lob_t h = Make(model);
    ASSERT_EQ(h->liInfo.byTypeId & 0xC0, 0x80);
    RandomChanges(this, h, model, 60, 5, [&](Lob_t v, const std::string &m) {
        Size64_t sum = 0;
        if ((v->liInfo.byTypeId & 0xC0) == 0x80) {
            ASSERT_LE(v->byYtwoNum, 8);
            for (int k = 0; k < v->byYtwoNum; k++)
                sum += v->liInfo.u.lobYtwoHeader[k].wItemId;
            ASSERT_EQ(sum, m.size()) << "piece sizes add up to the size";
        }
        Lob_t r = Reload(v);
        ASSERT_TRUE(ReadAll(r) == m);
        if ((v->liInfo.byTypeId & 0xC0) == 0xC0)
            ExpectZ(v, m);
    });
    CheckRedo();
}

// Every byte of a class z value deleted from position 0 leaves an empty
// class x value, marked changed; the index pages are freed.
TEST_F(LobValue, DeletingEveryByteOfAClassZValueLeavesAnEmptyClassX)
{
    Lob_t h = Make(Pattern(600000, 8));
    AcXid_t a = Begin();
    Bind(h, a);
    LOBSetLocatorNoDirty(h);
    ASSERT_TRUE(LOBSeek(h, 0, TRUE));
    Size_t done = 0;
    ASSERT_TRUE(LOBWrite(h, nullptr, 600000, LOB_OPE_DELETE, &done)) << std::hex << ELOGGetLastError();
    EXPECT_EQ(done, 600000u);
    Commit(a);
    EXPECT_EQ(h->liInfo.byTypeId & 0xC0, 0x00);
    EXPECT_EQ(LOBGetSize(h), 0u);
    EXPECT_TRUE(LOBIsLocatorDirty(h));
    EXPECT_EQ(Stored(h).size(), 9u);
    CheckRedo();
    EXPECT_TRUE(types_.count(203)) << "index pages deleted";
}

// LOBEmpty frees a value of each page class and leaves an empty class x.
TEST_F(LobValue, EmptyFreesTheStoredPiecesOfEachClass)
{
    for (size_t n : {(size_t)5000, (size_t)20000, (size_t)100000}) {
        Lob_t h = Make(Pattern(n, (unsigned)n));
        AcXid_t a = Begin();
        Bind(h, a);
        ASSERT_TRUE(LOBEmpty(h)) << n;
        Commit(a);
        EXPECT_EQ(LOBGetSize(h), 0u);
        EXPECT_EQ(h->liInfo.byTypeId, 0x10);
        EXPECT_FALSE(LOBIsLocatorDirty(h));
    }
    CheckRedo();
    EXPECT_TRUE(types_.count(148) && types_.count(203)) << "pieces invalidated, index pages deleted";
}

// A transaction's changes taken back through its undo records, newest
// first, on the current pages: the old locator reads the old bytes again,
// its tree intact.
TEST_F(LobValue, RollingBackATransactionRestoresTheValue)
{
    for (size_t n : {(size_t)20000, (size_t)150000}) {
        SCOPED_TRACE(n);
        const std::string v0 = Pattern(n, (unsigned)n + 1);
        Lob_t h = Make(v0);
        const std::vector<Uint8_t> before = Stored(h);
        const size_t firstUndo = Undos().size();
        AcXid_t b = Begin();
        Bind(h, b);
        const std::string add = Pattern(30000, 77);
        ASSERT_TRUE(LOBSeek(h, n / 2, TRUE));
        ASSERT_TRUE(LOBWrite(h, (Caddr_t)add.data(), add.size(), LOB_OPE_INSERT, nullptr));
        ASSERT_TRUE(LOBSeek(h, 100, TRUE));
        ASSERT_TRUE(LOBWrite(h, nullptr, 9000, LOB_OPE_DELETE, nullptr));
        ASSERT_TRUE(LOBAppend(h, (Caddr_t)add.data(), 12345));
        ASSERT_TRUE(LOBSeek(h, 10, TRUE));
        ASSERT_TRUE(LOBWrite(h, (Caddr_t)add.data(), 17000, LOB_OPE_WRITE, nullptr));
        const PhyXid_t px = Txns()[b.dwQuadPart].snap.pXid;
        for (size_t u = Undos().size(); u > firstUndo; u--) {
            RowIdPart_t ula;
            ula.QuadPart = 1000 + u;
            std::vector<Uint8_t> rec = Undos()[u - 1];
            ASSERT_TRUE(LRUndo(b, px, ula, nullptr, (Size32_t)rec.size(), rec.data()))
                << "undo " << u << std::hex << " " << ELOGGetLastError();
        }
        Commit(b);
        Lob_t r = NewLob();
        std::vector<Uint8_t> loc = before;
        ASSERT_EQ(ur_load_lob(loc.data(), (Size16_t)loc.size(), (Caddr_t)r), LOB_DESC_SIZE);
        Bind(r, Begin());
        EXPECT_TRUE(ReadAll(r) == v0);
        if ((loc[0] & 0xC0) == 0xC0) {
            std::string walked;
            ASSERT_TRUE(WalkZ(loc.data(), &walked));
            EXPECT_TRUE(walked == v0);
        }
    }
    CheckRedo();
    EXPECT_TRUE(types_.count(196) && types_.count(195)) << "compensation records replay too";
}

// Seeks place the cursor on the piece a position maps to.
TEST_F(LobValue, ClassY2SeeksMapPositionsToPieces)
{
    Lob_t h = Make(Pattern(16000, 2));
    Lob_t r = Reload(h);
    struct {
        Off64_t pos;
        Count16_t piece;
        Off16_t off;
    } regular[] = {{0, 0, 0}, {7999, 0, 7999}, {8000, 1, 0}, {16000, 1, 8000}};
    for (auto &c : regular) {
        ASSERT_TRUE(LOBSeek(r, c.pos, FALSE));
        EXPECT_EQ(r->wItemNum, c.piece) << c.pos;
        EXPECT_EQ(r->wOffset, c.off) << c.pos;
    }
    EXPECT_FALSE(LOBSeek(r, 16001, FALSE));
    EXPECT_EQ(ELOGGetLastError(), LOB_ERR_OUT_OF_RANGE);
    EXPECT_EQ(r->lwTotalOffset, 16000u) << "a failed seek leaves the position";
    // Pieces of 5000 and 3000 bytes after deletes: the boundary is the end
    // of the first.
    AcXid_t a = Begin();
    Bind(h, a);
    ASSERT_TRUE(LOBSeek(h, 5000, TRUE));
    ASSERT_TRUE(LOBWrite(h, nullptr, 3000, LOB_OPE_DELETE, nullptr));
    ASSERT_TRUE(LOBSeek(h, 8000, TRUE));
    ASSERT_TRUE(LOBWrite(h, nullptr, 5000, LOB_OPE_DELETE, nullptr));
    Commit(a);
    ASSERT_EQ(h->byYtwoNum, 2);
    EXPECT_EQ(h->liInfo.u.lobYtwoHeader[0].wItemId, 5000);
    EXPECT_EQ(h->liInfo.u.lobYtwoHeader[1].wItemId, 3000);
    EXPECT_EQ(h->byMidFlag, 1);
    ASSERT_TRUE(LOBSeek(h, 5000, FALSE));
    EXPECT_EQ(h->wItemNum, 0);
    EXPECT_EQ(h->wOffset, 5000);
}

} // namespace
