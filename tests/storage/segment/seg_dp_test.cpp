// Direct-path page allocation over a real tablespace: a load takes wholly
// unused extents, its pages reach the data file, the extents' levels are
// settled when it ends, and a later space search never formats a loaded
// page over.
#include <fstream>

#include "src/os/os_thread.h"

#include "src/storage/logrec/lr_type.h"
#include "src/storage/tablespace/ts.h"
#include "tests/storage/segment/seg_ts_env.h"
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

constexpr size_t kMarkAt = 200; // u32 page number the test loader writes into the body

class SegDP : public SegTsEnv {
protected:
    void SetUp() override
    {
        StartTs(128, 400);
        bSkipDataPages_ = true; // the loader's own content is not logged here
    }

    SegInfo_t NewSeg(Uint64_t lwInit = 2)
    {
        SegInfo_t si = Info(lwInit, 4);
        EXPECT_NE(SEGCreateSegment(acxid_of(0x10001), &si), SEG_ID_NONE);
        return si;
    }

    // Loads n pages as an access method would: each page gets its mark and
    // the level the loader gives it (full, the last one byLast).
    std::vector<Uint64_t> Load(SegInfo_t &si, int n, Bool_t bDPBuffer, Uint8_t byLast, bool bRecord)
    {
        std::vector<Uint64_t> pages;
        SEGDPHandleP_t h = SEGDPBegin(acxid_of(0x10001), &si);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) {
            return pages;
        }
        for (int i = 0; i < n; i++) {
            PageP_t pp = SEGDPGetPage(h, bDPBuffer);
            EXPECT_NE(pp, nullptr) << i;
            if (pp == nullptr) {
                break;
            }
            EXPECT_EQ(BUFFromDPBuffer(pp), bDPBuffer);
            EXPECT_EQ(pp->byPageType, PAGE_TYPE_SEG_DATA);
            EXPECT_EQ(pp->byPagePfs, PFS_FREE);
            EXPECT_EQ(pp->sipSeg.QuadPart, si.segId);
            kv_put_le32((Caddr_t)pp + kMarkAt, BUFGetPageId(pp));
            pp->byPagePfs = i + 1 == n ? byLast : PFS_OVFL;
            pages.push_back(seg_pip(BUFGetFileId(pp), BUFGetPageId(pp)));
            if (!bDPBuffer) {
                BUFUnlatch(pp); // a pool page is the caller's to release
            }
        }
        if (bRecord) {
            SEGDPRecordLastPfs(h, byLast);
        }
        EXPECT_TRUE(SEGDPEnd(h));
        return pages;
    }

    // Page n of the segment's data file, read with plain file I/O.
    std::vector<Uint8_t> Disk(Uint64_t pip)
    {
        std::vector<Uint8_t> v(PAGE_SIZE_DATA);
        DataFileDesc_t desc;
        EXPECT_TRUE(TSGetDataFileDesc(wFile_, &desc));
        std::ifstream in(desc.szPath, std::ios::binary);
        in.seekg((std::streamoff)seg_pip_page(pip) * PAGE_SIZE_DATA);
        in.read((char *)v.data(), PAGE_SIZE_DATA);
        EXPECT_TRUE(in.good());
        return v;
    }

    // Runs a space search for small rows over the segment and hands every
    // page back; answers the pages it formatted (LR_PAGE_INIT records).
    std::set<Uint64_t> SearchAndCollectFormatted(SegInfo_t &si, int nPages)
    {
        Recs().clear();
        SegSearchHandleP_t s = SEGBeginSearch(acxid_of(0x20001), si.segId, &si, 100, 19);
        EXPECT_NE(s, nullptr);
        for (int i = 0; i < nPages && s != nullptr; i++) {
            PageP_t pp = SEGSearchNext(s);
            if (pp == nullptr) {
                break;
            }
            BUFUnlatch(pp);
        }
        SEGEndSearch(s);
        std::set<Uint64_t> formatted;
        for (const Rec &r : Recs()) {
            if (r.dwType == LR_PAGE_INIT) {
                formatted.insert(r.pip);
            }
        }
        Recs().clear();
        return formatted;
    }
};

TEST_F(SegDP, LoadSettlesLevelsAndNoLoadedPageIsFormattedOver)
{
    struct Case {
        const char *name;
        Uint8_t byLast;
        bool bRecord;
        Uint8_t byExpected;
    };
    const Case cases[] = {
        {"recorded level 2", PFS_LEVEL1, true, PFS_LEVEL1},
        {"recorded level 1", PFS_FREE, true, PFS_FREE},
        {"nothing recorded", PFS_FREE, false, PFS_FREE},
    };
    for (const Case &c : cases) {
        SegInfo_t si = NewSeg();
        CheckRedo();
        const std::vector<Uint64_t> pages = Load(si, 11, TRUE, c.byLast, c.bRecord);
        ASSERT_EQ(pages.size(), 11u) << c.name;
        CheckRedo();
        // Two wholly unused extents, filled in page order.
        for (int i = 0; i < 11; i++) {
            EXPECT_EQ(pages[i], (i < 8 ? pages[0] : pages[8]) + i % 8) << c.name;
            EXPECT_EQ(seg_pip_page(pages[i]) % 8, (Uint32_t)(i % 8)) << c.name;
        }
        WalkedSeg w = Walker::Walk(si.segId);
        for (int i = 0; i < 11; i++) {
            const Uint8_t want = i < 10 ? PFS_OVFL : c.byExpected;
            EXPECT_EQ(w.data[pages[i]], want) << c.name << ": page " << i;
            EXPECT_EQ(w.where.count(pages[i]), 0u) << c.name << ": a loaded page stays at level 0";
            std::vector<Uint8_t> d = Disk(pages[i]);
            EXPECT_EQ(kv_get_le32(d.data() + kMarkAt), seg_pip_page(pages[i])) << c.name << ": on disk";
            EXPECT_EQ(d[44], PAGE_TYPE_SEG_DATA);
        }
        for (Uint64_t p = pages[10] + 1; p % 8 != 0; p++) {
            EXPECT_EQ(w.where.count(p), 1u) << c.name << ": pages after the last are unused";
        }
        // A later search (it goes on to never-formatted pages) formats none
        // of them over, and their content is intact.
        const std::set<Uint64_t> formatted = SearchAndCollectFormatted(si, 40);
        EXPECT_FALSE(formatted.empty()) << "the search did format fresh pages";
        for (Uint64_t p : pages) {
            EXPECT_EQ(formatted.count(p), 0u) << c.name << ": page " << seg_pip_page(p) << " formatted over";
            std::vector<Uint8_t> img = Image(p);
            EXPECT_EQ(kv_get_le32(img.data() + kMarkAt), seg_pip_page(p));
        }
        Walker::Walk(si.segId);
    }
}

TEST_F(SegDP, PoolPagesAreReleasedByTheCallerAndSettledAlike)
{
    SegInfo_t si = NewSeg(1);
    const std::vector<Uint64_t> pages = Load(si, 9, FALSE, PFS_LEVEL3, true);
    ASSERT_EQ(pages.size(), 9u);
    CheckRedo();
    WalkedSeg w = Walker::Walk(si.segId);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(w.data[pages[i]], i < 8 ? PFS_OVFL : PFS_LEVEL3) << i;
    }
    // Nothing stays latched: every page can be taken exclusive.
    for (Uint64_t p : pages) {
        PageP_t pp = BUFLatch(seg_pip_file(p), seg_pip_page(p), kX, nullptr);
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(kv_get_le32((Caddr_t)pp + kMarkAt), seg_pip_page(p));
        BUFUnlatch(pp);
    }
}

TEST_F(SegDP, LoadsUseTheExtentsTheirExtensionsAdd)
{
    // Each extension adds 4 extents; a load takes them one by one before it
    // grows the segment again, and a later load takes what an earlier one
    // left unused before growing.
    SegInfo_t si = NewSeg(1);
    const size_t nStart = Walker::Walk(si.segId).extents.size();
    ASSERT_EQ(Load(si, 8 * 9, TRUE, PFS_OVFL, true).size(), 72u);
    const size_t nAfterFirst = Walker::Walk(si.segId).extents.size();
    EXPECT_EQ(nAfterFirst, nStart + 12) << "9 extents loaded: three extensions of 4";
    ASSERT_EQ(Load(si, 8 * 3, TRUE, PFS_OVFL, true).size(), 24u);
    EXPECT_EQ(Walker::Walk(si.segId).extents.size(), nAfterFirst) << "the 3 spare extents were used first";
    ASSERT_EQ(Load(si, 8, TRUE, PFS_OVFL, true).size(), 8u);
    EXPECT_EQ(Walker::Walk(si.segId).extents.size(), nAfterFirst + 4);
}

TEST_F(SegDP, LoadsOfOneSegmentTakeDistinctExtents)
{
    SegInfo_t si = NewSeg(1);
    SEGDPHandleP_t a = SEGDPBegin(acxid_of(0x10001), &si);
    ASSERT_NE(a, nullptr);
    std::vector<Uint64_t> fromB;
    // A second load from another thread while the first holds its extent.
    PageP_t pa = SEGDPGetPage(a, TRUE);
    ASSERT_NE(pa, nullptr);
    const Uint64_t extA = seg_pip(BUFGetFileId(pa), BUFGetPageId(pa)) & ~7ull;
    // An engine thread: its direct-path buffer starts a flush thread.
    struct Arg {
        SegInfo_t *si;
        std::vector<Uint64_t> *out;
    } arg{&si, &fromB};
    Thread_t t = OSCreateThread(
        [](void *p) -> void * {
            Arg *a = (Arg *)p;
            SEGDPHandleP_t b = SEGDPBegin(acxid_of(0x30001), a->si);
            EXPECT_NE(b, nullptr);
            for (int i = 0; b != nullptr && i < 8; i++) {
                PageP_t pb = SEGDPGetPage(b, TRUE);
                EXPECT_NE(pb, nullptr);
                if (pb == nullptr) {
                    break;
                }
                pb->byPagePfs = PFS_OVFL;
                a->out->push_back(seg_pip(BUFGetFileId(pb), BUFGetPageId(pb)));
            }
            if (b != nullptr) {
                SEGDPRecordLastPfs(b, PFS_OVFL);
                EXPECT_TRUE(SEGDPEnd(b));
            }
            BUFDPDestory();
            return nullptr;
        },
        &arg, 0, "seg_dp_test_loader");
    ASSERT_NE(t, 0);
    OSWaitThreadToFinish(t);
    EXPECT_EQ(fromB.size(), 8u);
    pa->byPagePfs = PFS_LEVEL2;
    SEGDPRecordLastPfs(a, PFS_LEVEL2);
    ASSERT_TRUE(SEGDPEnd(a));
    for (Uint64_t p : fromB) {
        EXPECT_NE(p & ~7ull, extA) << "page " << seg_pip_page(p) << " of the other load's extent";
    }
    WalkedSeg w = Walker::Walk(si.segId);
    EXPECT_EQ(w.data[extA], PFS_LEVEL2);
    for (Uint64_t p : fromB) {
        EXPECT_EQ(w.data[p], PFS_OVFL);
    }
}

} // namespace
