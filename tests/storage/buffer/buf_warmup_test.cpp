// The warm-up over a database's data files: refused when the pool cannot
// hold them, else every page of every file is resident afterwards.
#include "src/storage/buffer/buf_internal.h"
#include "tests/storage/tablespace/ts_test_env.h"

namespace {

class BufWarmup : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }
    void Start(Count_t dwFrames)
    {
        DbMakerSpec plan;
        plan.strHome = home_.Path();
        std::string strError;
        ASSERT_TRUE(DbMakeDatabase(plan, &db_, &strError)) << strError;
        ASSERT_TRUE(eng_.Start(db_.strCtrlFile, dwFrames));
    }
    // The pages of every data file in use.
    static std::vector<std::pair<Id16_t, Uint64_t>> Files()
    {
        std::vector<std::pair<Id16_t, Uint64_t>> v;
        Handle_t h = TSFindDataFileBegin();
        DataFileDesc_t d;
        while (h != nullptr && TSFindDataFileNext(h, &d))
            v.emplace_back(d.wFileId, d.lwSize / PAGE_SIZE_DATA);
        TSFindDataFileClose(h);
        return v;
    }
    TempHome home_{"bufwarm", false};
    DbMakerResult db_;
    tstest::Engine eng_;
};

TEST_F(BufWarmup, EveryPageIsResidentWhenThePoolHoldsThem)
{
    Start(4096);
    Count_t dwTotal = 0;
    for (auto &f : Files())
        dwTotal += (Count_t)f.second;
    ASSERT_GT(dwTotal, 0u);
    ASSERT_LE(dwTotal, 4096u);
    BUFWarmup(FALSE);
    for (auto &f : Files()) {
        for (Uint64_t p = 0; p < f.second; p++)
            ASSERT_NE(buf_lookup_current(f.first, (Id32_t)p), nullptr) << f.first << "/" << p;
    }
}

TEST_F(BufWarmup, APoolTooSmallReadsNothing)
{
    Start(48); // below the 64 pages of the four files
    auto resident = [] {
        Count_t n = 0;
        for (auto &f : Files()) {
            for (Uint64_t p = 0; p < f.second; p++)
                n += buf_lookup_current(f.first, (Id32_t)p) != nullptr ? 1 : 0;
        }
        return n;
    };
    const Count_t dwBefore = resident();
    BUFWarmup(FALSE);
    EXPECT_EQ(resident(), dwBefore);
}

} // namespace
