// A parallel redo worker's pages waiting for a latch, over a real pool and
// data file: the tasks of a page another thread latches are set aside in
// log order while the tasks of other pages go on; a full share applies the
// page set aside first; pages whose latches come free go at the next look,
// their later tasks still behind the ones set aside;
// a task that changes no page and the handover's end apply everything set
// aside; a failed apply stops.
#include <algorithm>
#include <vector>

#include "src/storage/txn/txn_rec_para_wait.h"
#include "tests/storage/buffer/buf_test_pool.h"

using namespace buftest;

namespace {

constexpr Id16_t kFile = 1;

class TxnRecParaWait : public BufPool {
protected:
    void SetUp() override
    {
        StartPool(64);
        MakeFile(kFile, 128);
    }
    void TearDown() override
    {
        for (PageP_t p : m_vHeld)
            BUFUnlatch(p);
        BufPool::TearDown();
    }
    static PageIdPart_t Page(Id32_t p)
    {
        PageIdPart_t pip{};
        pip.wFileId = kFile;
        pip.dwPageId = p;
        return pip;
    }
    // Latches the page shared for the test, as a page writer does.
    PageP_t Hold(Id32_t p)
    {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        EXPECT_NE(pp, nullptr);
        m_vHeld.push_back(pp);
        return pp;
    }
    void Let(PageP_t pp)
    {
        BUFUnlatch(pp);
        m_vHeld.erase(std::find(m_vHeld.begin(), m_vHeld.end(), pp));
    }
    std::vector<PageP_t> m_vHeld;
};

// Records the order of the tasks applied; fails at task dwFailAt.
class Recorder final : public TMParaWait::Sink {
public:
    bool Apply(Count_t dwTask) override
    {
        vApplied.push_back(dwTask);
        return dwTask != dwFailAt;
    }
    std::vector<Count_t> vApplied;
    Count_t dwFailAt = ~(Count_t)0;
};

TEST_F(TxnRecParaWait, ALatchedPageWaitsInLogOrderWhileOtherPagesGoOn)
{
    Let(Hold(6)); // buffered and free
    Hold(7);      // buffered, latched by another
    ASSERT_TRUE(BUFPageLatched(kFile, 7));
    ASSERT_FALSE(BUFPageLatched(kFile, 6));
    ASSERT_FALSE(BUFPageLatched(kFile, 5)) << "not buffered: the apply's latch reads it";
    TMParaWait wait(8);
    Recorder r;
    const struct {
        Id32_t dwPage;
        Lsn_t lsn;
    } aTasks[] = {{7, 100}, {6, 100}, {7, 200}, {5, 300}, {6, 400}};
    for (Count_t i = 0; i < 5; i++)
        ASSERT_TRUE(wait.Offer(&r, i, true, Page(aTasks[i].dwPage), aTasks[i].lsn));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{1, 3, 4})) << "every page but the latched 7";
    EXPECT_EQ(wait.Oldest(999), 100u);
    // A task that changes no page comes after everything set aside, each
    // page's tasks in their order.
    ASSERT_TRUE(wait.Offer(&r, 5, false, Page(0), 500));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{1, 3, 4, 0, 2, 5}));
    EXPECT_TRUE(wait.Empty());
    EXPECT_EQ(wait.Oldest(999), 999u);
}

TEST_F(TxnRecParaWait, AFullShareAppliesThePageSetAsideFirstAndFreedPagesGoAtTheNextLook)
{
    Hold(20);
    PageP_t p21 = Hold(21);
    Hold(22);
    TMParaWait wait(2);
    Recorder r;
    ASSERT_TRUE(wait.Offer(&r, 0, true, Page(20), 10));
    ASSERT_TRUE(wait.Offer(&r, 1, true, Page(21), 20));
    EXPECT_TRUE(r.vApplied.empty());
    ASSERT_TRUE(wait.Offer(&r, 2, true, Page(22), 30));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{0})) << "the share is full: the first page set aside goes";
    EXPECT_EQ(wait.Oldest(999), 20u);
    Let(p21);
    // Page 21 is free now, but a later task of it still goes behind the
    // one set aside.
    ASSERT_TRUE(wait.Offer(&r, 3, true, Page(21), 40));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{0}));
    ASSERT_TRUE(wait.Settle(&r, false));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{0, 1, 3})) << "page 21 is free, page 22 still latched";
    ASSERT_TRUE(wait.Settle(&r, true));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{0, 1, 3, 2}));
}

TEST_F(TxnRecParaWait, AFailedApplyStopsWhatIsSetAside)
{
    for (Id32_t p = 30; p < 33; p++)
        Hold(p);
    TMParaWait wait(8);
    Recorder r;
    r.dwFailAt = 1;
    for (Count_t i = 0; i < 3; i++)
        ASSERT_TRUE(wait.Offer(&r, i, true, Page(30 + i), 10));
    EXPECT_FALSE(wait.Settle(&r, true));
    EXPECT_EQ(r.vApplied, (std::vector<Count_t>{0, 1})) << "nothing after the failure";
    // A failure on a free page is the offer's answer.
    Recorder r2;
    r2.dwFailAt = 7;
    EXPECT_FALSE(wait.Offer(&r2, 7, true, Page(40), 20));
}

} // namespace
