// Engine threads taking and giving back extents of one tablespace at once,
// the tablespace growing under them: no extent is handed out twice, and the
// maps on disk show exactly the extents the threads still hold.
#include <gtest/gtest.h>

#include <random>

#include "src/os/os_thread.h"
#include "tests/storage/tablespace/ts_test_env.h"

using namespace tstest;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 100;

// One thread's input and results. Only that thread touches it while running and the test reads it
// after the join, so it needs no lock.
struct Worker {
    Id16_t wTs = 0;
    int nSeed = 0;
    std::vector<PageId_t> held;
    bool bOk = true;
};

void *Work(void *pArg)
{
    Worker *w = (Worker *)pArg;
    std::mt19937 rng(w->nSeed);
    Handle_t h = TSBeginUpdate(Xid(0x20000 + w->nSeed), w->wTs, TRUE, 1);
    for (int i = 0; h != nullptr && i < kRounds; i++) {
        // Takes an extent two times out of three, and always when nothing is held, so a thread
        // gains about a third of an extent a round: some 33 in 100 rounds, or 133 for four
        // threads, against the 3 + 7 extents free at the start. That is what makes the tablespace
        // grow.
        if (w->held.empty() || rng() % 3 != 0) {
            Uint64_t lwSeq = 0;
            PageId_t pi = TSAllocExtent(h, &lwSeq, TRUE, rng() % 2 == 0);
            if (pi == TS_INVALID_PAGE_ID)
                w->bOk = false;
            else
                w->held.push_back(pi);
        } else {
            const size_t k = rng() % w->held.size();
            if (!TSFreeExtent(h, w->held[k], 1))
                w->bOk = false;
            w->held.erase(w->held.begin() + (long)k);
        }
    }
    // A null handle skips the loop and is counted as a failure here.
    w->bOk = w->bOk && h != nullptr;
    TSEndUpdate(h);
    return nullptr;
}

class TsThreads : public TsFixture {
protected:
    TsThreads() : TsFixture("tst") {}
};

TEST_F(TsThreads, ExtentsTakenSideBySideAreNeverShared)
{
    DataFileDesc_t d1 = NewDesc(home_.Join("t1.dbf"), 4 * kExt, 4 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(Xid(), &d1));
    DataFileDesc_t d2 = NewDesc(home_.Join("t2.dbf"), 8 * kExt, 6 * kExt);
    d2.wTableSpaceId = d1.wFileId;
    ASSERT_TRUE(TSAddDataFile(Xid(), &d2));

    Worker w[kThreads];
    Thread_t t[kThreads];
    for (int i = 0; i < kThreads; i++) {
        w[i].wTs = d1.wFileId;
        w[i].nSeed = i + 1;
        t[i] = OSCreateThread(Work, &w[i], 0, "ts_worker");
        ASSERT_NE(t[i], (Thread_t)0);
    }
    for (int i = 0; i < kThreads; i++)
        OSWaitThreadToFinish(t[i]);

    std::map<Id16_t, std::set<Uint64_t>> held;
    size_t n = 0;
    for (auto &x : w) {
        EXPECT_TRUE(x.bOk) << "seed " << x.nSeed;
        for (PageId_t pi : x.held) {
            // The set drops repeats while n counts each one, so a shared extent shows as a
            // difference: two threads both holding extent 5 add one to the set and two to n.
            held[FileOf(pi)].insert(ExtentOf(pi));
            n++;
        }
    }
    EXPECT_EQ(held[d1.wFileId].size() + held[d2.wFileId].size(), n) << "an extent held by two threads";
    // CheckFile reads the files on disk, so the changed map pages must be written first. It leaves
    // out each map page's own extent, which no thread is handed.
    ASSERT_TRUE(Checkpoint());
    for (auto &[strPath, f] :
         {std::pair{home_.Join("t1.dbf"), d1.wFileId}, std::pair{home_.Join("t2.dbf"), d2.wFileId}}) {
        FileLayout L;
        ASSERT_EQ(CheckFile(strPath, &L), "");
        EXPECT_EQ(L.allocated, held[f]) << strPath;
    }
    EXPECT_GT(TSGetFilePageNum(d1.wFileId) + TSGetFilePageNum(d2.wFileId), 12u * 8) << "the tablespace grew";
}

} // namespace
