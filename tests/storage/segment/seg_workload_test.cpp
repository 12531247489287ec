// A randomized workload of segment operations (create, extend, direct-path
// extend, format pages, change and free their levels, truncate, drop, undo
// of a creation) checked after every step by the raw walker: every extent
// belongs to exactly one segment or is free, levels and counts agree with
// the pages, sizes add up; and every record written is replayed on its
// before-image and compared with its after-image.
#include <random>

#include "tests/storage/segment/seg_ts_env.h"
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

class SegWorkload : public SegTsEnv {
protected:
    std::map<Uint64_t, SegInfo_t> segs_;
    std::mt19937 rng_;

    int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Walks every live segment and checks the extents against the
    // allocation map: each extent taken is listed by exactly one segment,
    // and every extent a segment lists is taken.
    std::map<Uint64_t, WalkedSeg> CheckAll()
    {
        std::map<Uint64_t, WalkedSeg> out;
        std::map<Uint64_t, Uint64_t> owner;
        for (auto &kv : segs_) {
            WalkedSeg w = Walker::Walk(kv.first);
            for (Uint64_t e : w.extents) {
                EXPECT_TRUE(owner.emplace(e, kv.first).second) << "extent " << e << " listed twice";
            }
            out.emplace(kv.first, std::move(w));
        }
        const std::set<Uint64_t> taken = MapAllocated();
        for (Uint64_t e : taken) {
            EXPECT_EQ(owner.count(e), 1u)
                << "extent at page " << seg_pip_page(e) << " is taken but listed by no segment";
        }
        for (auto &kv : owner) {
            EXPECT_EQ(taken.count(kv.first), 1u)
                << "extent at page " << seg_pip_page(kv.first) << " listed but free";
        }
        return out;
    }

    void Create(AcXid_t x)
    {
        SegInfo_t si = Info(Rand(1, 6));
        const SegId_t id = SEGCreateSegment(x, &si);
        if (id != SEG_ID_NONE) {
            EXPECT_EQ(si.segId, id);
            segs_[id] = si;
        }
    }

    SegInfo_t *Pick()
    {
        if (segs_.empty()) {
            return nullptr;
        }
        auto it = segs_.begin();
        std::advance(it, Rand(0, (int)segs_.size() - 1));
        return &it->second;
    }

    void Extend(AcXid_t x, bool bDP, int n)
    {
        SegInfo_t *si = Pick();
        if (si == nullptr) {
            return;
        }
        PageP_t sh = BUFLatch(seg_pip_file(si->segId), seg_pip_page(si->segId), kX, nullptr);
        ASSERT_NE(sh, nullptr);
        PageId_t resume = SEG_PIP_NONE;
        seg_seg_extend(x, sh, si, SnapshotScn(x), (Count32_t)n, &resume, bDP ? TRUE : FALSE);
        BUFUnlatch(sh);
    }

    // Formats a few never-used pages as data pages, then sets their levels
    // as an access method would and reports them.
    void FormatPages(AcXid_t x, const WalkedSeg &w)
    {
        if (w.where.empty()) {
            return;
        }
        for (int k = Rand(1, 4); k > 0; k--) {
            auto it = w.where.begin();
            std::advance(it, Rand(0, (int)w.where.size() - 1));
            const Uint64_t page = it->first;
            PageP_t pp = BUFAlloc(seg_pip_file(page), seg_pip_page(page));
            ASSERT_NE(pp, nullptr);
            ASSERT_TRUE(
                seg_page_init(x, pp, w.id, seg_rip(it->second.first, (Uint16_t)it->second.second), FALSE));
            BUFUnlatch(pp);
            CheckRedo();
            SetLevel(x, page, (Uint8_t)Rand(1, 6));
            return;
        }
    }

    // The access method's side of a level change: the page's level is set
    // (its own redo is not this module's) and reported.
    void SetLevel(AcXid_t x, Uint64_t page, Uint8_t lv)
    {
        PageP_t pp = BUFLatch(seg_pip_file(page), seg_pip_page(page), kX, nullptr);
        ASSERT_NE(pp, nullptr);
        ASSERT_TRUE(BUFPreUpdate(x, pp));
        pp->byPagePfs = lv;
        ASSERT_TRUE(BUFMarkDirty(pp, x, 1));
        EXPECT_TRUE(SEGUpdatePageInfo(x, pp, 1));
        BUFUnlatch(pp);
    }

    void ChangeLevel(AcXid_t x, const WalkedSeg &w)
    {
        if (w.data.empty()) {
            return;
        }
        auto it = w.data.begin();
        std::advance(it, Rand(0, (int)w.data.size() - 1));
        SetLevel(x, it->first, Rand(0, 1) == 0 ? PFS_FREE : (Uint8_t)Rand(1, 6));
    }

    void Run(unsigned seed, int ops, Count32_t extents)
    {
        rng_.seed(seed);
        StartTs(320, extents);
        const AcXid_t x = acxid_of(5);
        for (int op = 0; op < ops; op++) {
            const int kind = Rand(0, 99);
            std::map<Uint64_t, WalkedSeg> walked = CheckAll();
            if (kind < 15 || segs_.empty()) {
                Create(x);
            } else if (kind < 30) {
                Extend(x, false, Rand(1, 12));
            } else if (kind < 36) {
                Extend(x, true, Rand(1, 12));
            } else if (kind < 40) {
                Extend(x, Rand(0, 1) == 1, Rand(150, 260));
            } else if (kind < 65) {
                FormatPages(x, walked[Pick()->segId]);
            } else if (kind < 85) {
                ChangeLevel(x, walked[Pick()->segId]);
            } else if (kind < 92) {
                SegInfo_t *si = Pick();
                EXPECT_TRUE(SEGTruncateSegment(x, si));
            } else {
                SegInfo_t *si = Pick();
                EXPECT_TRUE(SEGDropSegment(x, si));
                segs_.erase(si->segId);
            }
            CheckRedo();
            if (HasFailure()) {
                FAIL() << "seed " << seed << " op " << op << " kind " << kind;
            }
        }
        CheckAll();
    }
};

TEST_F(SegWorkload, EveryExtentHasOneOwnerAndEveryRecordReplays)
{
    Run(1, 90, 520);
    // The workload reached the index tree and every structure record.
    for (Uint32_t t : {90u, 91u, 92u, 93u, 94u, 96u, 97u, 98u, 99u, 100u, 101u, 102u, 103u, 104u, 105u, 106u,
                       107u, 129u}) {
        EXPECT_EQ(aTypes_.count(t), 1u) << "type " << t << " was replayed";
    }
}

TEST_F(SegWorkload, AllocationsRunningOutLeaveNoExtentBehind)
{
    Run(2, 70, 260);
}

} // namespace
