// A tablespace growing, taking and giving back extents when the process is
// killed (kill -9): reopened, its files read from their layout alone still
// hold together (header size within the file, every map the size needs
// formatted, free and allocated extents adding up, check words), and the
// tablespace grows and allocates again.
#include <gtest/gtest.h>

#include <random>

#include "tests/storage/tablespace/ts_test_env.h"
#include "tests/support/crash_run.h"

using namespace tstest;

namespace {

constexpr Uint64_t kMaxExtents = 200;

// The database of every round: rounds go on with what the last kill left.
struct Round {
    std::string strCtrl;
    std::string strFile;
};

int Child(const Round &rd, Uint64_t lwSeed)
{
    if (!OSInitialize())
        return 10;
    Engine eng;
    if (!eng.Start(rd.strCtrl, 32))
        return 11;
    const Id16_t f = 4; // the first id after the maker's files
    if (!TSDataFileIsValid(f)) {
        DataFileDesc_t d = NewDesc(rd.strFile, kExt, kExt, kMaxExtents * kExt);
        if (!TSCreateTableSpace(Xid(), &d) || d.wFileId != f || !Checkpoint())
            return 12;
    }
    CrashChildStarted();
    std::mt19937_64 rng(lwSeed);
    Handle_t h = TSBeginUpdate(Xid(), f, TRUE, 1);
    std::vector<PageId_t> held;
    for (int i = 0; i < 20000; i++) {
        const unsigned nOp = rng() % 8;
        if (nOp == 0) {
            // The step, or a jump of a few extents.
            const Uint64_t lwNow = (Uint64_t)TSGetFilePageNum(f) * 8192;
            TSSetDataFileSize(Xid(), f, rng() % 2 == 0 ? 0 : lwNow + (1 + rng() % 4) * kExt);
        } else if (nOp <= 5 || held.empty()) {
            Uint64_t lwSeq = 0;
            PageId_t pi = TSAllocExtent(h, &lwSeq, TRUE, FALSE);
            if (pi != TS_INVALID_PAGE_ID)
                held.push_back(pi);
        } else {
            const size_t k = rng() % held.size();
            TSFreeExtent(h, held[k], 1);
            held.erase(held.begin() + (long)k);
        }
        if (rng() % 16 == 0)
            Checkpoint();
        Redo().clear();
    }
    return 0;
}

std::string Verify(const Round &rd, const CrashRound &r)
{
    if (!r.bKilled && r.nExitStatus != 0)
        return "child failed with " + std::to_string(r.nExitStatus);
    if (!OSInitialize())
        return "platform";
    std::string strFail;
    {
        Engine eng;
        FileLayout L;
        const Id16_t f = 4; // the first id after the maker's files
        if (!eng.Start(rd.strCtrl, 32)) {
            strFail = "reopen failed: " + std::to_string(ELOGGetLastError());
        } else if (std::string s = CheckFile(rd.strFile, &L); !s.empty()) {
            strFail = s;
        } else if (L.wFileId != f || (Uint64_t)TSGetFilePageNum(f) * 8192 != L.lwSize) {
            strFail = "index and header disagree";
        } else {
            // Usable again: grows and hands out an extent.
            Handle_t h = TSBeginUpdate(Xid(), f, TRUE, 1);
            Uint64_t lwSeq = 0;
            const bool bRoom = L.lwSize / kExt < kMaxExtents;
            if (bRoom && !TSSetDataFileSize(Xid(), f, 0))
                strFail = "growth after reopen";
            else if (bRoom && TSAllocExtent(h, &lwSeq, FALSE, FALSE) == TS_INVALID_PAGE_ID)
                strFail = "allocation after reopen";
            TSEndUpdate(h);
            FileLayout M;
            if (strFail.empty() && Checkpoint()) {
                strFail = CheckFile(rd.strFile, &M);
                if (strFail.empty() && bRoom && M.allocated.size() != L.allocated.size() + 1)
                    strFail = "the extent handed out is not on the map";
            }
        }
    }
    OSDestroy();
    return strFail;
}

TEST(TsCrash, GrowthKilledLeavesConsistentFiles)
{
    TempHome home("tsc", false);
    DbMakerSpec plan;
    plan.strHome = home.Path();
    plan.bRegister = false;
    DbMakerResult db;
    std::string strError;
    ASSERT_TRUE(DbMakeDatabase(plan, &db, &strError)) << strError;
    const Round rd{db.strCtrlFile, home.Join("grow.dbf")};
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 60;
    std::string strFail = CrashRun([&](const CrashRound &r) { return Child(rd, r.lwSeed); },
                                   [&](const CrashRound &r) { return Verify(rd, r); }, o);
    EXPECT_EQ(strFail, "");
}

} // namespace
