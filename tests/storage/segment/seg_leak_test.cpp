// Leak search over a real tablespace: segments of one extent, of a few and
// of more than one PFS page (a PI root), extents taken outside any segment,
// checked against the allocation map and the raw walker's view of every
// segment.
#include "src/storage/segment/seg_leak.h"

#include <set>

#include "src/storage/tablespace/ts.h"
#include "tests/storage/segment/seg_ts_env.h"
#include "tests/storage/segment/seg_walker.h"

namespace segtest {
namespace {

class SegLeak : public SegTsEnv {
protected:
    static SegId_t Create(SegInfo_t &si)
    {
        const SegId_t id = SEGCreateSegment(acxid_of(5), &si);
        EXPECT_NE(id, SEG_ID_NONE);
        return id;
    }
    // The extents set in a bitmap copy, by their first pages.
    static std::set<Uint64_t> Set(Handle_t hBM)
    {
        std::set<Uint64_t> s;
        for (PageId_t pip = TSSearchExtentBM(hBM, 0); pip != TS_INVALID_PAGE_ID;
             pip = TSSearchExtentBM(hBM, pip))
            s.insert(pip);
        return s;
    }
    // Extents taken from the tablespace that no segment lists.
    std::vector<Uint64_t> Leak(Count32_t n)
    {
        std::vector<Uint64_t> v;
        Handle_t h = TSBeginUpdate(acxid_of(5), wTs_, TRUE, n);
        EXPECT_NE(h, nullptr);
        for (Count32_t i = 0; h != nullptr && i < n; i++) {
            Uint64_t lwSeq = 0;
            const PageId_t pip = TSAllocExtent(h, &lwSeq, FALSE, FALSE);
            EXPECT_NE(pip, TS_INVALID_PAGE_ID);
            v.push_back(pip);
        }
        if (h != nullptr)
            TSEndUpdate(h);
        return v;
    }
};

TEST_F(SegLeak, LeftoverExtentsAreThoseNoSegmentListsAndHeadersAreMarked)
{
    StartTs(512, 400);
    std::vector<SegInfo_t> vSegs = {Info(1), Info(2), Info(5), Info(230), Info(3)};
    std::set<Uint64_t> setHeaders, setListed;
    std::vector<Uint64_t> vLeaked = Leak(1);
    for (SegInfo_t &si : vSegs) {
        setHeaders.insert(Create(si));
        const std::vector<Uint64_t> v = Leak(1); // between segments, in the middle of the map
        vLeaked.insert(vLeaked.end(), v.begin(), v.end());
    }
    // The last segment gone: its extents are free again and nowhere listed.
    ASSERT_TRUE(SEGDropSegment(acxid_of(5), &vSegs.back()));
    setHeaders.erase(vSegs.back().segId);
    vSegs.pop_back();
    for (const SegInfo_t &si : vSegs) {
        const WalkedSeg w = Walker::Walk(si.segId);
        setListed.insert(w.extents.begin(), w.extents.end());
    }

    Handle_t hExt = TSInitExtentBM(wTs_, TRUE);
    Handle_t hSeg = TSInitExtentBM(wTs_, FALSE);
    ASSERT_NE(hExt, nullptr);
    ASSERT_NE(hSeg, nullptr);
    EXPECT_EQ(Set(hExt), MapAllocated());
    EXPECT_TRUE(Set(hSeg).empty());
    ASSERT_TRUE(SEGGenLeakSegmentBM(hExt, hSeg)) << std::hex << ELOGGetLastError();
    EXPECT_EQ(Set(hSeg), setHeaders);
    std::set<Uint64_t> setExpected;
    for (Uint64_t e : MapAllocated())
        if (setListed.count(e) == 0)
            setExpected.insert(e);
    EXPECT_EQ(setExpected, std::set<Uint64_t>(vLeaked.begin(), vLeaked.end()));
    EXPECT_EQ(Set(hExt), setExpected);

    // Clearing a segment again: a one-extent segment reports its own clear,
    // below a PI root a bit already clear fails (an extent listed twice or
    // not allocated), a PFS root answers TRUE whatever the clears report.
    std::set<int> setKinds;
    for (const SegInfo_t &si : vSegs) {
        const std::vector<Uint8_t> h = Walker::Read(si.segId);
        const Uint8_t byRootType = Walker::Read(kv_get_le64(h.data() + 64))[44];
        const bool bOneExtent = kv_get_le64(h.data() + 56) == 65536;
        const int nKind = bOneExtent ? 0 : byRootType == 4 ? 1 : 2;
        setKinds.insert(nKind);
        EXPECT_EQ(SEGSetExtentsZero(si.segId, hExt), nKind == 1 ? TRUE : FALSE) << "kind " << nKind;
    }
    EXPECT_EQ(setKinds, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(Set(hExt), setExpected);
    TSDestroyExtentBM(hExt);
    TSDestroyExtentBM(hSeg);
}

TEST_F(SegLeak, AMapWithNothingButSegmentsLeavesNothing)
{
    StartTs(256, 64);
    SegInfo_t a = Info(3), b = Info(1);
    Create(a);
    Create(b);
    Handle_t hExt = TSInitExtentBM(wTs_, TRUE);
    Handle_t hSeg = TSInitExtentBM(wTs_, FALSE);
    ASSERT_TRUE(SEGGenLeakSegmentBM(hExt, hSeg));
    EXPECT_TRUE(Set(hExt).empty());
    EXPECT_EQ(Set(hSeg), (std::set<Uint64_t>{a.segId, b.segId}));
    TSDestroyExtentBM(hExt);
    TSDestroyExtentBM(hSeg);
}

} // namespace
} // namespace segtest
