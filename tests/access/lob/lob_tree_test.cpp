// Class z trees over real segments: random changes against a model with
// the tree walked after each, a full leaf split by an insert, a large value
// (LOB_BIG_MIB, 4 MiB unless set) appended and read back by ranges.
#include "tests/access/lob/lob_env.h"

using namespace lobtest;

namespace {

// Random changes of a value that starts in class z: its tree walked after
// each.
TEST_F(LobValue, RandomChangesOfAClassZValueKeepTheTreeRight)
{
    std::string model = Pattern(300000, 4);
    Lob_t h = Make(model);
    ASSERT_EQ(h->liInfo.byTypeId & 0xC0, 0xC0);
    RandomChanges(this, h, model, 50, 9, [&](Lob_t v, const std::string &m) {
        if ((v->liInfo.byTypeId & 0xC0) == 0xC0)
            ExpectZ(v, m);
        Lob_t r = Reload(v);
        ASSERT_TRUE(ReadAll(r) == m);
    });
    CheckRedo();
    EXPECT_TRUE(types_.count(196) == 0) << "no compensation without a rollback";
}

// A full leaf (504 data pages) split by an insert in its middle; the
// parents carry exactly the bytes of their halves.
TEST_F(LobValue, AnInsertIntoAFullLeafSplitsIt)
{
    std::string model = Pattern(504 * 8000, 21);
    Lob_t h = Make(model);
    AcXid_t a = Begin();
    Bind(h, a);
    const size_t pos = 300 * 8000 + 17;
    ASSERT_TRUE(LOBSeek(h, pos, TRUE));
    const std::string one = "Q";
    ASSERT_TRUE(LOBWrite(h, (Caddr_t)one.data(), 1, LOB_OPE_INSERT, nullptr))
        << std::hex << ELOGGetLastError();
    Commit(a);
    model.insert(pos, one);
    EXPECT_EQ(h->byMidFlag, 1);
    std::vector<Uint8_t> loc = Stored(h);
    int levels = 0;
    std::string walked;
    ASSERT_TRUE(WalkZ(loc.data(), &walked, &levels));
    EXPECT_EQ(levels, 1) << "the split made a root above the two halves";
    EXPECT_TRUE(walked == model);
    Lob_t r = Reload(h);
    EXPECT_TRUE(ReadAll(r) == model);
    // A seek by size finds every byte (ranges across the split point).
    for (size_t from : {(size_t)0, pos - 5, pos, (size_t)301 * 8000, model.size() - 3}) {
        std::string part(5, '\0');
        Size_t got = 0;
        ASSERT_TRUE(LOBSeek(r, from, FALSE));
        ASSERT_TRUE(LOBRead(r, (Caddr_t)part.data(), 5, &got));
        part.resize(got);
        EXPECT_TRUE(part == model.substr(from, 5)) << from;
    }
    CheckRedo();
}

// A large value (LOB_BIG_MIB, 4 MiB unless set) appended a MiB at a time,
// read back by ranges that cross data pages and leaves.
TEST_F(LobValue, ALargeValueReadsBackByRanges)
{
    const size_t big = BigSize();
    Lob_t h = NewLob();
    std::string model;
    while (model.size() < big) {
        const std::string add =
            Pattern(std::min<size_t>(1 << 20, big - model.size()), (unsigned)model.size());
        AcXid_t a = Begin();
        Bind(h, a);
        ASSERT_TRUE(LOBAppend(h, (Caddr_t)add.data(), add.size())) << std::hex << ELOGGetLastError();
        Commit(a);
        model += add;
    }
    EXPECT_EQ(h->byMidFlag, 0) << "appends keep the regular layout";
    // The first leaf is full (504 data pages of 8000 bytes) and the root
    // above the leaves names it with exactly those bytes.
    std::vector<Uint8_t> loc = Stored(h);
    ZNode root;
    std::string why;
    ASSERT_TRUE(ReadNode(Id6(kv_get_le64(&loc[9])), &root, &why)) << why;
    ASSERT_GE(root.level, 1);
    Uint64_t pip = Id6(kv_get_le64(&loc[9]));
    for (int lvl = root.level; lvl > 0; lvl--) {
        ZNode nd;
        ASSERT_TRUE(ReadNode(pip, &nd, &why)) << why;
        Uint64_t perItem = 504 * 8000;
        for (int k = 1; k < lvl; k++)
            perItem *= 504;
        for (size_t k = 0; k + 1 < nd.items.size(); k++)
            EXPECT_EQ(nd.items[k].second, perItem) << "level " << lvl << " item " << k;
        pip = nd.items[0].first;
    }
    Lob_t r = Reload(h);
    std::mt19937 rng(5);
    for (int k = 0; k < 40; k++) {
        const size_t from = rng() % big, len = 1 + rng() % std::min<size_t>(big - from, 100000);
        std::string part(len, '\0');
        Size_t got = 0;
        ASSERT_TRUE(LOBSeek(r, from, FALSE));
        ASSERT_TRUE(LOBRead(r, (Caddr_t)part.data(), len, &got));
        ASSERT_TRUE(part == model.substr(from, len)) << from << "+" << len;
    }
    ExpectZ(h, model);
}

} // namespace
