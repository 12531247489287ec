// Segment creation, extension, truncation, drop, the undo of a creation, the
// private page and the page reports, checked against the page layouts read
// raw (offsets from the format, not the module's accessors).
#include "src/storage/logrec/lr_redo_apply.h"
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

// Wrap value 5 in slot 0, the one transaction that every logged change in these tests runs under.
constexpr AcXid_t kXid = {{5, 0}};

// Each test starts on newly set-up storage, so page ids and extent counts do not carry over from
// one test to the next.
class SegLife : public SegEnv {
protected:
    void SetUp() override { StartSeg(256, 600); }

    static Uint8_t Level(const std::vector<Uint8_t> &pfs, int item, int pos)
    {
        // Extent items start at byte 104 and take 24 bytes each, with one level byte per page from
        // byte 8 of the item. Item 0, position 1 is byte 104 + 0 + 8 + 1 = 113.
        return pfs[104 + 24 * item + 8 + pos];
    }
    // The record types in log order. Callers compare the whole list, so an extra record or a
    // changed order fails the test.
    std::vector<Uint32_t> Types()
    {
        std::vector<Uint32_t> v;
        for (const Rec &r : Recs()) {
            v.push_back(r.dwType);
        }
        return v;
    }
};

TEST_F(SegLife, FreshSegmentIsOneExtentWithARootPfsPage)
{
    SegInfo_t si = Info(1);
    const SegId_t id = Create(si);
    EXPECT_EQ(si.segId, id);
    // The PFS page is logged before the header that points to it.
    EXPECT_EQ(Types(), (std::vector<Uint32_t>{LR_PFS_INIT, LR_SHDR_INIT}));

    std::vector<Uint8_t> sh = Image(id), pfs = Image(id + 1);
    EXPECT_EQ(sh[44], 5);
    EXPECT_EQ(kv_get_le64(sh.data() + 48), kv_get_le64(sh.data() + 8) - 1) << "creation sequence";
    EXPECT_EQ(kv_get_le64(sh.data() + 56), 65536u);
    EXPECT_EQ(kv_get_le64(sh.data() + 64), id + 1) << "the first PFS page is the root";
    EXPECT_EQ(kv_get_le64(sh.data() + 72), kNone) << "no private page";

    EXPECT_EQ(pfs[44], 4);
    EXPECT_EQ(kv_get_le64(pfs.data() + 48) & kMask48, id) << "parent: the header";
    EXPECT_EQ(kv_get_le64(pfs.data() + 56), kNone);
    EXPECT_EQ(kv_get_le64(pfs.data() + 64), kNone);
    EXPECT_EQ(kv_get_le16(pfs.data() + 90), 1);
    // Positions 0 and 1 are the header (id) and the PFS page (id + 1), which carry level 7 as the
    // segment's own pages. The other six are unformatted, level 0.
    const Uint8_t expectLevels[8] = {7, 7, 0, 0, 0, 0, 0, 0};
    for (int pos = 0; pos < 8; pos++) {
        EXPECT_EQ(Level(pfs, 0, pos), expectLevels[pos]);
    }
    // Two-byte page counters, one per level, start at byte 72. Level 0 counts 6 pages and level 7,
    // at 72 + 2 * 7 = 86, counts 2, together the 8 pages of the extent.
    EXPECT_EQ(kv_get_le16(pfs.data() + 72), 6);
    EXPECT_EQ(kv_get_le16(pfs.data() + 72 + 14), 2);
    EXPECT_EQ(pfs[92], 0);
    for (int g = 1; g < 10; g++) {
        EXPECT_EQ(pfs[92 + g], 7);
    }
    EXPECT_EQ(kv_get_le64(pfs.data() + 8), kv_get_le64(sh.data() + 8))
        << "both pages start at extent seq + 4096";

    // The undo record names the segment, its tablespace and the creation
    // sequence.
    ASSERT_EQ(Undos().size(), 1u);
    const std::vector<Uint8_t> &u = Undos()[0];
    // Seven leading bytes, then the segment id at 7, the tablespace at 15 and the creation
    // sequence at 17, which makes 25 bytes.
    ASSERT_EQ(u.size(), 7u + 8 + 2 + 8);
    EXPECT_EQ(u[0], LR_SHDR_INIT);
    EXPECT_EQ(kv_get_le64(u.data() + 7), id);
    EXPECT_EQ(kv_get_le64(u.data() + 17), kv_get_le64(sh.data() + 48));
    CheckRedo();
    Walker::Walk(id);
}

TEST_F(SegLife, InitialSizeAndMaximumSize)
{
    SegInfo_t five = Info(5);
    const SegId_t id = Create(five);
    // Five extents of 65536 bytes.
    EXPECT_EQ(kv_get_le64(Image(id).data() + 56), 327680u);
    EXPECT_EQ(Walker::Walk(id).extents.size(), 5u);

    const size_t before = Allocated();
    // An initial size of 3 extents against a maximum of 2. The refusal has to come before any
    // extent is taken, which the allocation count shows.
    SegInfo_t bad = Info(3, 1, 2);
    EXPECT_EQ(SEGCreateSegment(kXid, &bad), SEG_ID_NONE);
    EXPECT_EQ(ELOGGetLastError(), SEGERR_MAX_BELOW_INIT);
    EXPECT_EQ(Allocated(), before) << "nothing allocated";

    // The bounds of the same check: a maximum equal to the initial size is accepted, and a maximum
    // of 0 means no limit.
    SegInfo_t equal = Info(3, 1, 3), unlimited = Info(3, 1, 0);
    Walker::Walk(Create(equal));
    Walker::Walk(Create(unlimited));
    uint64_t size = 0, used = 0;
    ASSERT_TRUE(SEGGetSegmentSize(id, &size, &used));
    EXPECT_EQ(size, 327680u);
    // Growth by four extents spreads them over up to four PFS pages; the
    // used size counts the structure pages (no data page is formatted).
    const WalkedSeg w = Walker::Walk(id);
    // One header page, the PFS pages and the index pages, at 8192 bytes each. Four PFS pages and
    // one index page, for example, would give 8192 * 6 = 49152.
    EXPECT_EQ(used, 8192u * (1 + w.chain.size() + w.piPages));
    EXPECT_EQ(w.chain.size(), 4u);
    CheckRedo();
}

TEST_F(SegLife, FirstAppendPutsAnIndexRootBesideTheNewPfsPage)
{
    // Direct-path growth fills the last PFS page: 200 extents on one page.
    SegInfo_t si = Info(1);
    const SegId_t id = Create(si);
    // 1 + 199 extents use all 200 items of the first PFS page, so no index page is needed yet.
    Extend(si, 199, true);
    EXPECT_EQ(kv_get_le64(Image(id).data() + 64), id + 1) << "200 extents fit the first PFS page";
    EXPECT_EQ(Walker::Walk(id).chain.size(), 1u);
    // The 201st extent finds no free item, which forces a second PFS page and with it a root above
    // the two.
    Extend(si, 1);
    WalkedSeg w = Walker::Walk(id);
    ASSERT_EQ(w.chain.size(), 2u);
    const Uint64_t pfsN = w.chain[1];
    const Uint64_t root = kv_get_le64(Image(id).data() + 64) & kMask48;
    EXPECT_EQ(root, pfsN + 1) << "the root is the page after the new PFS page";
    std::vector<Uint8_t> r = Image(root), n = Image(pfsN);
    EXPECT_EQ(r[44], 3);
    // Root items are 16 bytes apart from byte 80: the child page in the low 48 bits, then its free
    // slot count 8 bytes on. The new PFS page has used one of its 200 items for its own extent,
    // hence 199.
    EXPECT_EQ(kv_get_le64(r.data() + 80) & kMask48, id + 1);
    EXPECT_EQ(kv_get_le64(r.data() + 96) & kMask48, pfsN);
    EXPECT_EQ(kv_get_le32(r.data() + 88), 0u) << "the old root has no free slot";
    EXPECT_EQ(kv_get_le32(r.data() + 104), 199u);
    // The new extent gives its first two pages to the tree, the PFS page at position 0 and the
    // root at position 1, so both stand at level 7.
    const Uint8_t expectLevels[8] = {7, 7, 0, 0, 0, 0, 0, 0};
    for (int pos = 0; pos < 8; pos++) {
        EXPECT_EQ(Level(n, 0, pos), expectLevels[pos]);
    }
    EXPECT_EQ(kv_get_le64(Image(id).data() + 56), 201u * 65536);
    CheckRedo();

    // Direct-path growth fills the last PFS page, then a new one.
    Extend(si, 250, true);
    // Of the 250 extents, 199 fill the second PFS page and the remaining 51 go to a third. The
    // total is 201 + 250 = 451.
    w = Walker::Walk(id);
    EXPECT_EQ(w.chain.size(), 3u);
    EXPECT_EQ(w.extents.size(), 451u);
    CheckRedo();
}

TEST_F(SegLife, UndoOfCreationDropsTheSegmentUnlessItWasMadeAgain)
{
    SegInfo_t si = Info(4);
    const SegId_t id = Create(si);
    ASSERT_EQ(Undos().size(), 1u);
    // Held as a copy because the same old record is applied a second time, after the segment has
    // been made again.
    const std::vector<Uint8_t> undo = Undos()[0];
    PhyXid_t px;
    px.QuadPart = 0;
    RowIdPart_t ula;
    ula.QuadPart = 1001;
    ASSERT_TRUE(LRUndo(kXid, px, ula, nullptr, (Size32_t)undo.size(), undo.data()));
    EXPECT_EQ(Allocated(), 0u) << "every extent given back";
    std::vector<Uint8_t> sh = Image(id);
    EXPECT_EQ(kv_get_le64(sh.data() + 16), kNone) << "the header no longer names a segment";
    CheckRedo();

    // The same header page made again: the old undo changes nothing.
    SegInfo_t again = Info(2);
    // The undo record finds its segment by this id, so the case is only exercised if the new
    // segment lands on the same header page.
    ASSERT_EQ(Create(again), id);
    const std::vector<Uint8_t> imgBefore = Image(id);
    ASSERT_TRUE(LRUndo(kXid, px, ula, nullptr, (Size32_t)undo.size(), undo.data()));
    EXPECT_EQ(Image(id), imgBefore);
    // Both extents of the new segment are still allocated. Had the old undo dropped it, the count
    // would be 0.
    EXPECT_EQ(Allocated(), 2u);
    Walker::Walk(id);
}

TEST_F(SegLife, TruncateKeepsTheFirstExtentAndDropFreesAll)
{
    SegInfo_t one = Info(1);
    const SegId_t a = Create(one);
    CheckRedo();
    // With a single extent there is nothing to give back, so truncation only resets the two
    // structure pages. The CheckRedo before it leaves just these two records in the list.
    ASSERT_TRUE(SEGTruncateSegment(kXid, &one));
    EXPECT_EQ(Types(), (std::vector<Uint32_t>{LR_PFS_REINIT, LR_SHDR_REINIT}));
    CheckRedo();
    Walker::Walk(a);

    // 230 extents exceed the 200 items of one PFS page, so this segment has an index root that
    // truncation must take away again.
    SegInfo_t big = Info(230);
    const SegId_t b = Create(big);
    ASSERT_TRUE(SEGTruncateSegment(kXid, &big));
    WalkedSeg w = Walker::Walk(b);
    EXPECT_EQ(w.extents.size(), 1u);
    EXPECT_EQ(kv_get_le64(Image(b).data() + 64), b + 1) << "the first PFS page is the root again";
    // One extent left for each of the two segments.
    EXPECT_EQ(Allocated(), 2u);
    CheckRedo();

    ASSERT_TRUE(SEGDropSegment(kXid, &big));
    ASSERT_TRUE(SEGDropSegment(kXid, &one));
    EXPECT_EQ(Allocated(), 0u);
    CheckRedo();
}

TEST_F(SegLife, PrivatePageAndSequenceReport)
{
    SegInfo_t si = Info(1);
    const SegId_t id = Create(si);
    // Clears any earlier code, so that the one checked below was set by this call. The return
    // value alone cannot tell the two causes apart.
    ELOGClearLastError();
    EXPECT_EQ(SEGGetPrivPage(id).QuadPart, kNone);
    EXPECT_EQ(ELOGGetLastError(), SEGERR_NO_PRIV_PAGE) << "no private page, told apart from a latch failure";
    RowIdPart_t rip;
    rip.QuadPart = seg_rip(id + 5, 3);
    ASSERT_TRUE(SEGSetPrivPageId(kXid, id, rip));
    EXPECT_EQ(SEGGetPrivPage(id).QuadPart, rip.QuadPart);

    // A data page whose sequence reaches a multiple of 4096 above its PFS
    // page's raises the PFS page's sequence past it.
    PageP_t pp = BUFAlloc(kFile, seg_pip_page(id) + 2);
    ASSERT_NE(pp, nullptr);
    ASSERT_TRUE(seg_page_init(kXid, pp, id, seg_rip(id + 1, 0), FALSE));
    BUFUnlatch(pp);
    CheckRedo();
    pp = BUFLatch(kFile, seg_pip_page(id) + 2, kX, nullptr);
    ASSERT_NE(pp, nullptr);
    // The PFS page must still be below 8192, or the raise tested below could not be seen.
    ASSERT_LT(kv_get_le64(Image(id + 1).data() + 8), 8192u);
    pp->lwPageSequence = 8191;
    EXPECT_TRUE(SEGUpdatePageInfo(kXid, pp, 2));
    EXPECT_LT(kv_get_le64(Image(id + 1).data() + 8), 8192u) << "not a multiple of 4096: nothing";
    // 8192 is 2 * 4096, so the report is acted on and the PFS page goes to 8192 + 1. The 8191
    // above is one short of the multiple and logs no change.
    pp->lwPageSequence = 8192;
    EXPECT_TRUE(SEGUpdatePageInfo(kXid, pp, 2));
    EXPECT_EQ(kv_get_le64(Image(id + 1).data() + 8), 8193u);
    EXPECT_EQ(Recs().back().dwType, (Uint32_t)LR_SET_PAGE_SEQ);
    BUFUnlatch(pp);
    CheckRedo();
    Walker::Walk(id);
}

TEST_F(SegLife, LevelChangesCarryUpTheTreeOnlyWhenTheyMust)
{
    SegInfo_t si = Info(1);
    const SegId_t id = Create(si);
    // The first call fills the first PFS page to 200 items. The next five extents go to a second
    // one, so the tree has a root whose bits can be watched.
    Extend(si, 199, true);
    Extend(si, 5, true);
    WalkedSeg w = Walker::Walk(id);
    ASSERT_EQ(w.chain.size(), 2u);
    // Format three pages of one extent of the second PFS page.
    const Uint64_t pfsN = w.chain[1];
    std::vector<Uint64_t> pages;
    for (auto &kv : w.where) {
        // Item 0 of this PFS page holds the PFS page and the root themselves, so the data pages
        // are taken from item 1. The row id given to seg_page_init names that same item.
        if (kv.second.first == pfsN && kv.second.second == 1 && pages.size() < 3) {
            PageP_t pp = BUFAlloc(kFile, seg_pip_page(kv.first));
            ASSERT_TRUE(seg_page_init(kXid, pp, id, seg_rip(pfsN, 1), FALSE));
            BUFUnlatch(pp);
            pages.push_back(kv.first);
        }
    }
    CheckRedo();
    // Sets a page's level the way a real change does: BUFPreUpdate before the byte is touched,
    // BUFMarkDirty after it, and the report to the tree while the exclusive latch is still held.
    auto set = [&](Uint64_t page, Uint8_t lv) {
        PageP_t pp = BUFLatch(kFile, seg_pip_page(page), kX, nullptr);
        ASSERT_TRUE(BUFPreUpdate(kXid, pp));
        pp->byPagePfs = lv;
        ASSERT_TRUE(BUFMarkDirty(pp, kXid, 1));
        ASSERT_TRUE(SEGUpdatePageInfo(kXid, pp, 1));
        BUFUnlatch(pp);
    };
    set(pages[0], 3);
    set(pages[1], 3);
    set(pages[2], 4);
    CheckRedo();
    // 3 -> 4 while another page stays at 3 and 4 was there: only the PFS page changes.
    set(pages[0], 4);
    // The levels went from {3, 3, 4} to {4, 3, 4}: both values are still present, so nothing above
    // the PFS page has to change.
    for (const Rec &r : Recs()) {
        EXPECT_EQ(r.pip, pfsN) << "type " << r.dwType;
    }
    CheckRedo();
    // The last page leaves 3: the root's bits follow.
    set(pages[1], 5);
    // Now {4, 5, 4}: level 3 has gone and level 5 is new, so at least one record must address the
    // root.
    const Uint64_t root = kv_get_le64(Image(id).data() + 64) & kMask48;
    bool bRootChanged = false;
    for (const Rec &r : Recs()) {
        bRootChanged |= r.pip == root;
    }
    EXPECT_TRUE(bRootChanged);
    CheckRedo();
    Walker::Walk(id);
}

TEST_F(SegLife, AppliersRefuseRecordsThatDoNotFitThePage)
{
    SegInfo_t si = Info(1);
    const SegId_t id = Create(si);
    std::vector<Uint8_t> pfs = Image(id + 1), sh = Image(id);
    bool bOk = true;
    struct Case {
        std::vector<Uint8_t> *img;
        Uint32_t type;
        std::vector<LRArg_t> args;
    };
    PageIdPart_t pid;
    pid.QuadPart = id + 8;
    // The first three records suit a PFS page but carry a value out of range, such as item 200
    // where items run from 0 to 199. The last three are sent to a page of another type.
    std::vector<Case> cases = {
        {&pfs, LR_PFS_UPDATE_PFS, {lr_arg((Uint16_t)200), lr_arg((Uint8_t)1), lr_arg((Uint8_t)1)}},
        {&pfs, LR_PFS_UPDATE_PFS, {lr_arg((Uint16_t)0), lr_arg((Uint8_t)8), lr_arg((Uint8_t)1)}},
        {&pfs, LR_PFS_UPDATE_PFS, {lr_arg((Uint16_t)0), lr_arg((Uint8_t)2), lr_arg((Uint8_t)9)}},
        {&sh, LR_PFS_FREE_EXTENT, {lr_arg((Uint16_t)1), lr_arg(&pid)}},
        {&pfs, LR_PI_ADD_ITEM, {lr_arg((Uint16_t)0), lr_arg(&pid)}},
        {&pfs, LR_SHDR_SET_SIZE, {lr_arg((Uint64_t)131072)}},
    };
    for (Case &c : cases) {
        // A new copy for each case, so that no case sees bytes changed by an earlier one.
        std::vector<Uint8_t> img = *c.img;
        std::vector<Uint8_t> content(64);
        Size16_t n = 0;
        ASSERT_TRUE(LREncodeRedo(c.type, kv_get_le64(img.data() + 8), c.args.data(), c.args.size(),
                                 content.data(), content.size(), &n));
        content.resize(n);
        ELOGClearLastError();
        // Replay itself succeeds. The applier's refusal comes back separately in bOk, with the
        // reason in the last error.
        ASSERT_TRUE(Replay(img, c.type, content, &bOk));
        EXPECT_FALSE(bOk) << "type " << c.type;
        EXPECT_EQ(ELOGGetLastError(), SEGERR_REDO_MISFIT) << "type " << c.type;
    }
}

TEST(SegLevels, CalcPfsLevelFollowsItsTables)
{
    struct Row {
        Uint16_t wFree;
        Uint8_t byInc, byDec;
    };
    // Free space counts in whole units of 64 bytes, so 64 * 63 + 63 gives the same row as 64 * 63.
    // At 31, 42 and 63 units the two directions differ: at 63, TRUE still answers 3 while FALSE
    // already answers 2. This keeps a page near a boundary from flipping between levels.
    const Row rows[] = {
        {0, 5, 5},        {64 * 30, 5, 5},  {64 * 31, 5, 4}, {64 * 32, 4, 4},      {64 * 41, 4, 4},
        {64 * 42, 4, 3},  {64 * 43, 3, 3},  {64 * 62, 3, 3}, {64 * 63, 3, 2},      {64 * 64, 2, 2},
        {64 * 125, 2, 2}, {64 * 126, 1, 1}, {8191, 1, 1},    {64 * 63 + 63, 3, 2},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(SEGCalcPfsLevel(r.wFree, TRUE), r.byInc) << r.wFree;
        EXPECT_EQ(SEGCalcPfsLevel(r.wFree, FALSE), r.byDec) << r.wFree;
    }
    EXPECT_STREQ(SEGPfsLevelName(0), "PFS_UNINIT");
    EXPECT_STREQ(SEGPfsLevelName(6), "PFS_OVFL");
    EXPECT_STREQ(SEGPfsLevelName(8), "INVALID");
}

} // namespace

namespace {

TEST(SegAppliers, RegisteredWithTheEnginesAppliers)
{
    LRRegisterAllRedoAppliers();
    // The loop relies on the segment record types being numbered without gaps between these two.
    // The two types after it are looked up on their own.
    for (Uint32_t t = LR_SHDR_INIT; t <= LR_PI_SET_PIPNEXTPI; t++) {
        EXPECT_NE(LRGetRedoApplier(t), nullptr) << "type " << t;
    }
    EXPECT_NE(LRGetRedoApplier(LR_SET_PAGE_SEQ), nullptr);
    EXPECT_NE(LRGetRedoApplier(LR_PAGE_INIT), nullptr);
}

} // namespace

namespace {

TEST(SegCodes, TheShippedMessageFileDefinesTheSegmentCodes)
{
    // The formats looked up below come from this file, so the test stops here if it cannot be
    // loaded.
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt")) << ELOGGetLastErrorMsg();
    for (Uint32_t c : {SEGERR_TREE_NEXT_LINK, SEGERR_TREE_TOO_HIGH, SEGERR_LEAK_LATCH, SEGERR_LEAK_MARK,
                       SEGERR_REDO_MISFIT, SEGERR_NO_SERVICE, SEGERR_TREE_BROKEN, SEGERR_NO_PRIV_PAGE,
                       SEGERR_MAX_BELOW_INIT, SEGERR_AT_MAX_SIZE, SEGERR_NO_EXTENSION}) {
        EXPECT_NE(ELOGGetRegisteredFormat(c), nullptr) << std::hex << c;
    }
    // Pins two codes to their level, module and number, which a lookup by constant alone would not
    // catch if they were renumbered.
    EXPECT_EQ(SEGERR_TREE_TOO_HIGH, ELOG_CODE(ELOG_L_ERROR, ELOG_M_TRELM, 157));
    EXPECT_EQ(SEGERR_LEAK_LATCH, ELOG_CODE(ELOG_L_ERROR, ELOG_M_SEG, 33));
}

} // namespace
