// The segment-scan tests' world: a segment fixture and a model of the
// segment read from the page layouts alone (the PFS chain, each PFS page's
// used extent items in physical order and every page's level), with the
// pages a pass over it must hand out.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "src/os/os_thread.h"
#include "src/storage/segment/seg_scan.h"
#include "tests/storage/segment/seg_walker.h"

namespace segtest {

inline constexpr AcXid_t kXid = {{5, 0}};

struct ModelExtent {
    Uint64_t first;
    Uint8_t lv[8];
    Uint64_t scn;
};

class SegScanEnv : public SegEnv {
protected:
    void SetUp() override { StartSeg(512, 400); }
    void TearDown() override
    {
        SEGDetatch();
        SegEnv::TearDown();
    }

    // The extents as the layout shows them: PFS pages in chain order (next
    // at 64), used items (first page at 104 + 24 i, levels at + 8, SCN at
    // + 16) in page order.
    static std::vector<ModelExtent> Model(SegId_t id)
    {
        std::vector<ModelExtent> out;
        Uint64_t pfs = (id & kMask48) + 1;
        for (int hops = 0; hops < 1000; hops++) {
            const std::vector<Uint8_t> p = Walker::Read(pfs);
            EXPECT_EQ(p[44], 4);
            std::vector<ModelExtent> v;
            for (int i = 0; i < 200; i++) {
                const Uint64_t first = kv_get_le64(p.data() + 104 + 24 * i);
                if ((first >> 32 & 0xFFFF) == 0xFFFF)
                    continue;
                ModelExtent e{first & kMask48, {}, kv_get_le64(p.data() + 104 + 24 * i + 16)};
                memcpy(e.lv, p.data() + 104 + 24 * i + 8, 8);
                v.push_back(e);
            }
            std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
            out.insert(out.end(), v.begin(), v.end());
            const Uint64_t next = kv_get_le64(p.data() + 64);
            if ((next >> 32 & 0xFFFF) == 0xFFFF)
                return out;
            pfs = next & kMask48;
        }
        ADD_FAILURE() << "PFS chain does not end";
        return out;
    }

    // The pages a forward pass hands out; snap: extents newer are passed
    // (the last extent, the end, never).
    static std::vector<Uint64_t> Expected(const std::vector<ModelExtent> &m, bool bMeta, Uint64_t snap = 0)
    {
        std::vector<Uint64_t> v;
        for (size_t i = 0; i < m.size(); i++) {
            if (snap != 0 && m[i].scn > snap && i + 1 != m.size())
                continue;
            for (int k = 0; k < 8; k++)
                if ((m[i].lv[k] >= 1 && m[i].lv[k] <= 6) || (bMeta && m[i].lv[k] == 7))
                    v.push_back(m[i].first + k);
        }
        return v;
    }

    static std::vector<Uint64_t> Scan(SegId_t id, bool bAhead, bool bMeta, Uint64_t snap = 0,
                                      bool bSync = false)
    {
        Scn_t s;
        s.QuadPart = snap;
        Handle_t h = SEGOpenSegmentScan(id, s, bSync ? TRUE : FALSE);
        EXPECT_NE(h, nullptr);
        std::vector<Uint64_t> v;
        for (PageId_t p; (p = SEGNextDataPage(h, bAhead, bMeta)) != SEG_PIP_NONE;)
            v.push_back(p & kMask48);
        EXPECT_EQ(ELOGGetLastError(), SEGERR_SCAN_END);
        EXPECT_EQ(SEGNextDataPage(h, bAhead, bMeta), SEG_PIP_NONE) << "the end is reported again";
        EXPECT_TRUE(SEGCloseSegmentScan(h));
        return v;
    }

    // n data pages through the space search, at levels 1 to 6 in turn.
    static void Fill(SegInfo_t &si, int n)
    {
        SegSearchHandleP_t h = SEGBeginSearch(kXid, si.segId, &si, 100, 12);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < n; i++) {
            PageP_t pp = SEGSearchNext(h);
            ASSERT_NE(pp, nullptr) << i;
            ASSERT_TRUE(BUFPreUpdate(kXid, pp));
            pp->byPagePfs = (Uint8_t)(6 - i % 6);
            ASSERT_TRUE(BUFMarkDirty(pp, kXid, 1));
            ASSERT_TRUE(SEGUpdatePageInfo(kXid, pp, 1));
            BUFUnlatch(pp);
        }
        SEGEndSearch(h);
    }
};

// Threads taking pages through the space search while scans run (the
// search formats pages and extends the segment), each up to nPages pages or
// until stopped; failures counted.
class Allocators {
public:
    Allocators(const SegInfo_t &si, int nThreads, int nPages) : si_(si), nPages_(nPages)
    {
        for (int i = 0; i < nThreads; i++) {
            const Thread_t t = OSCreateThread(Run, this, 0, "seg_scan_alloc");
            EXPECT_NE(t, 0);
            if (t != 0)
                threads_.push_back(t);
        }
    }
    // Stops the threads and answers the failures.
    int Stop()
    {
        stop_ = true;
        for (Thread_t t : threads_)
            OSWaitThreadToFinish(t);
        threads_.clear();
        return failures_.load();
    }
    ~Allocators() { Stop(); }

private:
    static void *Run(void *p)
    {
        Allocators *a = static_cast<Allocators *>(p);
        SegInfo_t si = a->si_;
        // Each thread is a transaction of its own (a slot of its own), as
        // sessions are: a transaction's changes come from one thread at a
        // time.
        const AcXid_t x = {{kXid.wWrapValue, (Uint16_t)(1 + a->slots_.fetch_add(1))}};
        for (int i = 0; i < a->nPages_ && !a->stop_.load(); i++) {
            SegSearchHandleP_t h = SEGBeginSearch(x, si.segId, &si, 100, 12);
            PageP_t pp = h != nullptr ? SEGSearchNext(h) : nullptr;
            if (pp == nullptr) {
                a->failures_++;
            } else {
                BUFPreUpdate(x, pp);
                pp->byPagePfs = 6;
                BUFMarkDirty(pp, x, 1);
                if (!SEGUpdatePageInfo(x, pp, 1))
                    a->failures_++;
                BUFUnlatch(pp);
            }
            SEGEndSearch(h);
        }
        SEGDetatch();
        return nullptr;
    }

    SegInfo_t si_;
    int nPages_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::atomic<Uint16_t> slots_{0};
    std::vector<Thread_t> threads_;
};

} // namespace segtest
