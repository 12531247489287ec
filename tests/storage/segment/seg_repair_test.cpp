// Growth of the free-space tree cut short between its logged steps, as a
// crash would leave it, and finished by the next growth.
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

constexpr AcXid_t kXid = {{5, 0}};

class SegRepair : public SegEnv {
protected:
    void SetUp() override { StartSeg(256, 600); }
};

// A growth cut short after each of its logged steps in turn (the state a
// crash between two records leaves) is finished by the next growth: the
// walker finds a whole tree, every extent listed once, and the repair's
// own records replay.
TEST_F(SegRepair, GrowthCutShortAtAnyStepIsRepairedByTheNext)
{
    int dwCuts = 0;
    for (size_t cut = 0; cut < 64; cut++) {
        SegInfo_t si = Info(1);
        const SegId_t id = Create(si);
        Extend(si, 199, true);
        CheckRedo();
        FailRedoAt() = cut;
        FailedType() = 0;
        PageP_t sh = BUFLatch(kFile, seg_pip_page(id), kX, nullptr);
        ASSERT_NE(sh, nullptr);
        PageId_t resume = SEG_PIP_NONE;
        const Bool_t bOk = seg_seg_extend(kXid, sh, &si, SnapshotScn(kXid), 1, &resume, FALSE);
        BUFUnlatch(sh);
        FailRedoAt() = ~(size_t)0;
        if (bOk && FailedType() == 0) {
            break; // past the growth's last record
        }
        if (FailedType() == LR_SHDR_SET_SIZE) {
            break; // the last step: the size is the header's own record
        }
        dwCuts++;
        CheckRedo();
        Extend(si, 1);
        CheckRedo();
        const WalkedSeg w = Walker::Walk(id);
        EXPECT_GE(w.extents.size(), 201u) << "cut at " << cut << " type " << FailedType();
        EXPECT_EQ(w.chain.size(), 2u);
        ASSERT_FALSE(HasFailure()) << "cut at " << cut << " type " << FailedType();
        ASSERT_TRUE(SEGDropSegment(kXid, &si));
        EXPECT_EQ(Allocated(), 0u);
        CheckRedo();
    }
    EXPECT_GT(dwCuts, 10);
}

} // namespace
