// Structure modification: every record the splits write, replayed from the
// captured log onto its page's before-image, gives the page that followed;
// a split cut short before its parent revision (the log write refused, as a
// crash between the two logged steps leaves it) is completed by a later
// split, after which the walker passes; the undo of an insert whose item a
// later split moved to the right sibling still finds it.
#include "tests/access/index/bt_env.h"

using namespace bttest;

namespace {

bool IndexType(Uint32_t t)
{
    return t >= LR_PLBLOCK_INIT_IN_SPLIT && t <= LR_IBLOCK_SET_PREV_SIBLING;
}

// Refuses the first write of a record of the armed type.
Uint32_t &ArmedType()
{
    static Uint32_t t = 0;
    return t;
}
// The transaction of each captured record, by its index.
std::vector<AcXid_t> &RecXids()
{
    static std::vector<AcXid_t> v;
    return v;
}
Count_t RefusingWriteRedo(AcXid_t aXid, PageIdPart_t pip, PageP_t pp, LogType_t t, const Uint8_t *s,
                          Size16_t n)
{
    if (ArmedType() != 0 && t == ArmedType()) {
        ArmedType() = 0;
        return 0;
    }
    const size_t before = Recs().size();
    Count_t c = WriteRedo(aXid, pip, pp, t, s, n);
    if (Recs().size() > before) {
        RecXids().resize(Recs().size(), aXid);
        RecXids().back() = aXid;
    }
    return c;
}

// Wide byte keys in the order of k, so that non-leaf pages fill and split
// too.
Shape WideKey()
{
    Shape s;
    s.attrs = {Key(17, 0), Col(23, 1)};
    s.wKeyNum = 1;
    s.wUniqueKeyNum = 1;
    return s;
}

Row RowOf(int k)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%09d", k + 100000000);
    return {Bytea(std::string(sz) + std::string(500 + k % 50, 'k')), Int4(k)};
}

Int32_t KeyOf(const Row &r)
{
    return atoi(std::string(r[0].b.begin() + 4, r[0].b.begin() + 13).c_str()) - 100000000;
}

class BTreeSmo : public BtEnv {
protected:
    void SetUp() override
    {
        StartBt(WideKey(), 1024, 1024);
        LRHooks_t h = *LRGetHooks();
        h.pfnWriteRedo = RefusingWriteRedo;
        LRSetHooks(&h);
        ArmedType() = 0;
        RecXids().clear();
        CreateIndex(4);
    }

    // Each index record replayed on its before-image gives the next image of
    // its page (the next record's before-image, or the page as it is now).
    void CheckIndexRedo(std::set<Uint32_t> *pTypes)
    {
        std::vector<Rec> &recs = Recs();
        std::map<PageId_t, std::vector<Uint8_t>> current;
        for (size_t i = 0; i < recs.size(); i++) {
            const Rec &r = recs[i];
            if (!IndexType(r.dwType)) {
                continue;
            }
            const std::vector<Uint8_t> *pAfter = nullptr;
            for (size_t j = i + 1; j < recs.size() && pAfter == nullptr; j++) {
                if (recs[j].pip == r.pip) {
                    pAfter = &recs[j].before;
                }
            }
            if (pAfter == nullptr) {
                auto it = current.find(r.pip);
                if (it == current.end()) {
                    it = current.emplace(r.pip, Image(r.pip)).first;
                }
                pAfter = &it->second;
            }
            std::vector<Uint8_t> img = r.before;
            bool bOk = false;
            const AcXid_t a = i < RecXids().size() ? RecXids()[i] : acxid_of(1);
            auto it = w_.txns.find(a.dwQuadPart);
            const Uint64_t px = it != w_.txns.end() ? it->second.snap.pXid.QuadPart : 0;
            ASSERT_TRUE(Replay(img, r.dwType, r.content, &bOk, a, px))
                << "record " << i << " type " << r.dwType;
            ASSERT_TRUE(bOk) << "record " << i << " type " << r.dwType << " " << std::hex
                             << ELOGGetLastError();
            ASSERT_TRUE(SameImage(pAfter->data(), img.data(), false))
                << "record " << i << " type " << r.dwType << " page " << seg_pip_page(r.pip);
            pTypes->insert(r.dwType);
        }
    }
};

TEST_F(BTreeSmo, SplitRecordsReplayOntoTheirBeforeImages)
{
    AcXid_t a = Begin();
    // Descending and ascending runs and random keys: leaf, non-leaf and root
    // splits.
    for (int k = 0; k < 1500; k++) {
        const int key = k % 3 == 0 ? 100000 - k : k % 3 == 1 ? k * 13 % 7919 + 200000 : 300000 + k;
        ASSERT_NE(Insert(a, RowOf(key)).QuadPart, BT_NO_ROOT) << k << " " << std::hex << ELOGGetLastError();
    }
    Commit(a);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId), "");
    std::set<Uint32_t> types;
    CheckIndexRedo(&types);
    for (Uint32_t t : {LR_PLBLOCK_INIT_IN_SPLIT, LR_PLBLOCK_REMOVE_HALF_IN_SPLIT, LR_PLBLOCK_SET_PREV_SIBLING,
                       LR_IBLOCK_INIT_IN_SPLIT, LR_IBLOCK_REMOVE_HALF_IN_SPLIT, LR_IBLOCK_INSERT_ITEM,
                       LR_IBLOCK_REVISE_ITEM, LR_PLBLOCK_INSERT_ITEM}) {
        EXPECT_EQ(types.count(t), 1u) << "record type " << t << " replayed";
    }
}

TEST_F(BTreeSmo, ASplitCutShortBeforeItsParentRevisionIsCompletedLater)
{
    AcXid_t a = Begin();
    for (int k = 0; k < 400; k++) {
        ASSERT_NE(Insert(a, RowOf(k * 1000)).QuadPart, BT_NO_ROOT);
    }
    // The next parent revision fails: the page stays split, its parent
    // still leads to the left half for the keys of the right half.
    ArmedType() = LR_IBLOCK_REVISE_ITEM;
    int cut = -1;
    for (int k = 0; k < 400 && cut < 0; k++) {
        if (Insert(a, RowOf(k * 1000 + 1)).QuadPart == BT_NO_ROOT) {
            cut = k;
        }
    }
    ASSERT_GE(cut, 0) << "a parent revision was refused";
    EXPECT_NE(WalkTree(w_.shape, w_.seg.segId), "") << "the walker sees the unfinished split";
    {
        // Read as a B-link tree it is whole, the unfinished split counted.
        Walker bl(&w_.shape);
        bl.bLink = true;
        EXPECT_EQ(WalkTree(w_.shape, w_.seg.segId, &bl), "");
        EXPECT_EQ(bl.unfinished, 1u);
        EXPECT_EQ(bl.items.size(), (size_t)(400 + cut));
    }
    // Rows around the cut page: later splits of it finish the revision.
    int n = 0;
    for (int k = std::max(0, cut - 40); k < std::min(400, cut + 40); k++) {
        for (int j = 2; j < 12; j++) {
            ASSERT_NE(Insert(a, RowOf(k * 1000 + j)).QuadPart, BT_NO_ROOT)
                << k << " " << j << " " << std::hex << ELOGGetLastError();
            n++;
        }
    }
    Commit(a);
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    EXPECT_EQ(wk.items.size(), (size_t)(400 + cut + n));
    std::set<Uint32_t> types;
    CheckIndexRedo(&types);
}

TEST_F(BTreeSmo, UndoOfAnInsertFindsItsItemAfterASplitMovedIt)
{
    AcXid_t a = Begin();
    for (int k = 0; k < 40; k++) {
        ASSERT_NE(Insert(a, RowOf(k * 10)).QuadPart, BT_NO_ROOT);
    }
    Commit(a);
    // One transaction inserts a key, then enough keys after it to split its
    // page, and rolls back: every row it added goes, every other stays.
    AcXid_t b = Begin();
    const PageIdPart_t first = Insert(b, RowOf(395));
    ASSERT_NE(first.QuadPart, BT_NO_ROOT);
    for (int k = 0; k < 40; k++) {
        for (int j = 1; j < 10; j++) {
            if (k * 10 + j != 395) {
                ASSERT_NE(Insert(b, RowOf(k * 10 + j)).QuadPart, BT_NO_ROOT);
            }
        }
    }
    {
        // The item no longer lives on the page it was inserted into.
        Walker::Page pg = Walker::Read(first.QuadPart & BT_PAGE_NONE);
        std::vector<Uint8_t> high;
        ASSERT_TRUE(pg.key(false, &high));
        Decoders d(w_.shape);
        Walker wk(&w_.shape);
        Row h = wk.Decode(high, d.key, 1);
        EXPECT_LT(KeyOf(h), 395);
    }
    ASSERT_TRUE(Rollback(b));
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    EXPECT_EQ(wk.items.size(), 40u);
    EXPECT_GE(wk.leaves, 2u);
    std::set<Uint32_t> types;
    CheckIndexRedo(&types);
    EXPECT_EQ(types.count(LR_PLBLOCK_INSERT_ITEM_UNDO), 1u) << "the rollback wrote compensation records";
}

} // namespace
