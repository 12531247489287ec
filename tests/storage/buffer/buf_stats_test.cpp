// Buffer statistics, switched on for the test: reads by size, allocations
// batched per thread until 256 and applied at detach, copies counted per
// segment and under a thread's transaction label, and a pool whose counts of
// reads and copies agree with what its tests did.
#include "tests/storage/buffer/buf_test_pool.h"

#include <thread>

#include "src/storage/buffer/buf_stats.h"
#include "src/storage/sm_threadvar.h"

using namespace buftest;

namespace {

// These tests feed segment, file, page and action straight into the counting functions and read
// the totals back through nbs_find_entry; the last one drives the pool itself and compares the
// two. SetUp turns collection on before a test body calls StartPool, and TearDown turns it off
// once the base class has closed the pool. Counts add up within a test, so each expected value
// depends on the calls before it.
class BufStats : public BufPool {
protected:
    void SetUp() override { DB_CFG_NBBUF_STAT_COLLECTION_ENABLED = TRUE; }
    void TearDown() override
    {
        BufPool::TearDown();
        DB_CFG_NBBUF_STAT_COLLECTION_ENABLED = FALSE;
    }
};

constexpr Id64_t kSeg = 0x0000000200000010ull; // segment header page 16 of file 2

TEST_F(BufStats, ReadsCountAsRandomBelow128PagesAndSequentialFrom128)
{
    StartPool(8);
    struct {
        Count32_t pages;
        NBSIOAction_t action;
        Uint32_t rand, seq;
    } cases[] = {{127, IO_ACTION_SYNC_READ, 1, 0},
                 {128, IO_ACTION_SYNC_READ_SCATTER, 1, 1},
                 {1, IO_ACTION_ASYNC_WRITE, 1, 1}};
    // All three calls land on one entry: 127 pages make a random read, 128 a sequential one, and
    // both read actions count as synchronous, hence 2.
    for (auto &c : cases)
        _nbs_add_io_action(kSeg, 2, 1, c.pages, c.action);
    Stat_InfoP_t e = nbs_find_entry(kSeg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->readSyncCnt, 2u);
    EXPECT_EQ(e->readRandCnt, 1u);
    EXPECT_EQ(e->readSeqCnt, 1u);
    EXPECT_EQ(e->writeAsyncCnt, 1u);
    EXPECT_EQ(e->writeRandCnt, 1u);
    EXPECT_EQ(e->readSize, 0u);
    // The high 16 bits of a segment id are not part of the object id.
    _nbs_add_io_action(kSeg | 0xABCD000000000000ull, 2, 1, 1, IO_ACTION_SYNC_WRITE);
    EXPECT_EQ(e->writeSyncCnt, 1u);
    ASSERT_TRUE(nbs_reset());
    // Looked up again after the reset instead of through e; the lookup must still give an entry,
    // since its result is dereferenced.
    EXPECT_EQ(nbs_find_entry(kSeg)->readSyncCnt, 0u);
}

TEST_F(BufStats, AllocationsAreAppliedPer256AndAtDetach)
{
    StartPool(8);
    ASSERT_NE(SMVars(), nullptr) << "the main thread has an engine block";
    ASSERT_TRUE(BUFAttach());
    // One short of the batch size, so the entry still shows 0; the next call brings the batch to
    // 256 and all of it arrives at once.
    for (int i = 0; i < 255; i++)
        _nbs_add_buf_action(kSeg, 2, 1, BUF_ACTION_ALLOC);
    EXPECT_EQ(nbs_find_entry(kSeg)->allocCnt, 0u) << "still in the thread's batch";
    _nbs_add_buf_action(kSeg, 2, 1, BUF_ACTION_ALLOC);
    EXPECT_EQ(nbs_find_entry(kSeg)->allocCnt, 256u);
    for (int i = 0; i < 5; i++)
        _nbs_add_buf_action(kSeg, 2, 1, BUF_ACTION_LATCH);
    BUFDetach();
    EXPECT_EQ(nbs_find_entry(kSeg)->latchCnt, 5u) << "detach applies the rest";
}

TEST_F(BufStats, CopiesCountPerSegmentAndTransactionLabel)
{
    StartPool(8);
    SMThreadVarP_t v = SMVars();
    ASSERT_NE(v, nullptr);
    struct {
        const char *label;
        Count_t kind, statement;
    } cases[] = {{"3_7", 3, 7}, {"0_0", 0, 0}, {"6_1", 0, 0}, {"", 0, 0}, {"5_10", 5, 10}};
    // "3_7" is kind 3, statement 7. Rows with kind 0 hold labels that match no transaction cell,
    // yet their copies still count for the segment, which is why made is 5 below.
    for (auto &c : cases) {
        snprintf(v->szTpccTranName, sizeof(v->szTpccTranName), "%s", c.label);
        _nbs_increase_cr_version(kSeg, 2, 1);
        if (c.kind != 0) {
            EXPECT_EQ(nbs_tran_cr_count(c.kind, c.statement), 1u) << c.label;
        }
    }
    v->szTpccTranName[0] = 0;
    EXPECT_EQ(nbs_tran_cr_count(3, 7) + nbs_tran_cr_count(5, 10), 2u) << "the other labels count nowhere";
    _nbs_decrease_cr_version(kSeg, 2, 1);
    // The 77 is a marker: the third output must come back unwritten.
    Count_t made = 0, freed = 0, untouched = 77;
    nbs_get_cr_page_num(&made, &freed, &untouched);
    EXPECT_EQ(made, 5u);
    EXPECT_EQ(freed, 1u);
    EXPECT_EQ(untouched, 77u);
    char sz[80];
    EXPECT_STREQ(_itoa(255, sz, 16), "ff");
    EXPECT_STREQ(_itoa(-42, sz, 10), "-42");
}

TEST_F(BufStats, PoolCountsItsReadsAllocationsAndCopies)
{
    StartPool(16);
    MakeFile(0, 8);
    // The pool's read counter is not reset here, so only its growth is compared.
    Uint64_t reads = BUF_g_lwPageReads.load();
    for (Id32_t p = 0; p < 8; p++)
        BUFUnlatch(BUFLatch(0, p, 1, nullptr));
    PageP_t r = BUFLatch(0, 3, 1, nullptr);
    // Page 3 is still held through r, so this latch returns a different page, which is the one
    // copy expected below. Page 3 is already resident, so reads stay at 8.
    PageP_t x = BUFLatch(0, 3, (Mode_t)-1, nullptr); // a writer clone
    ASSERT_NE(x, r);
    BUFUnlatch(x);
    BUFUnlatch(r);
    BUFUnlatch(BUFAlloc(0, 9));
    // The test pages carry segment 0.
    Stat_InfoP_t e = nbs_find_entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((Uint64_t)e->readAsyncCnt, BUF_g_lwPageReads.load() - reads) << "one read per miss";
    EXPECT_EQ(e->readRandCnt, 8u);
    EXPECT_EQ(e->incCrCnt, 1u);
    // One allocation is far below 256 and would otherwise stay in the thread's batch.
    _nbs_flush_buf_action_force();
    EXPECT_EQ(e->allocCnt, 1u);
    char *s = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&s, &n);
    nbs_dump_cr_version_stat(f);
    // The stream must be closed before s is read, because open_memstream sets the pointer and size
    // only on flush or close; the buffer is then the caller's to free.
    fclose(f);
    EXPECT_NE(strstr(s, "CR页面clone次数：1"), nullptr) << s;
    EXPECT_NE(strstr(s, "NewOrder事务各语句对应CR版本产生信息"), nullptr);
    free(s);
}

} // namespace
