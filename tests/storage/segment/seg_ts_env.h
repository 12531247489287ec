// Segments over real tablespaces: a database the maker lays out, the
// control file, the buffer pool and the data files started in the storage
// manager's order, and a tablespace of its own whose extents the segments
// take through the allocation maps. The transaction's services are the
// stand-ins of seg_test_env.h; every record is captured.
#pragma once

#include "tests/storage/segment/seg_test_env.h"
#include "tests/storage/tablespace/ts_test_env.h"

namespace segtest {

class SegTsEnv : public testing::Test, public RedoChecker {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }

    // A tablespace of dwExtents extents (no growth step: allocation fails
    // when it is full).
    void StartTs(Count_t dwFrames, Count32_t dwExtents)
    {
        DbMakerSpec plan;
        plan.strHome = home_.Path();
        std::string strError;
        ASSERT_TRUE(DbMakeDatabase(plan, &db_, &strError)) << strError;
        ASSERT_TRUE(eng_.Start(db_.strCtrlFile, dwFrames));
        ASSERT_TRUE(StartSegModule(false));
        DataFileDesc_t d = tstest::NewDesc(home_.Join("seg.dbf"), (Uint64_t)dwExtents * 65536);
        ASSERT_TRUE(TSCreateTableSpace(tstest::Xid(), &d));
        wFile_ = d.wFileId;
        wTs_ = d.wTableSpaceId;
        dwExtents_ = dwExtents;
        Recs().clear();
        Undos().clear();
    }

    void TearDown() override
    {
        StopSegModule();
        eng_.Stop();
    }

    SegInfo_t Info(Uint64_t lwInitExtents, Uint64_t lwNextExtents = 1, Uint64_t lwMaxExtents = 0) const
    {
        return SegInfoOf(wTs_, lwInitExtents, lwNextExtents, lwMaxExtents);
    }

    // The extents the allocation map shows taken, read from the map page's
    // layout (u32 free count at 48, bitmap from 56, bit i in bit i mod 32 of
    // the little-endian word i / 32); the map's own extent 0 left out.
    std::set<Uint64_t> MapAllocated() const
    {
        std::vector<Uint8_t> gam = Image(seg_pip(wFile_, 1));
        std::set<Uint64_t> out;
        Count32_t dwTaken = 0;
        for (Uint32_t e = 1; e < dwExtents_; e++) {
            if ((kv_get_le32(gam.data() + 56 + (e / 32) * 4) >> (e % 32) & 1u) != 0) {
                out.insert(seg_pip(wFile_, e * 8));
                dwTaken++;
            }
        }
        EXPECT_EQ(kv_get_le32(gam.data() + 48), 63999u - dwTaken) << "the map's free count";
        return out;
    }

    TempHome home_{"segts", false};
    DbMakerResult db_;
    tstest::Engine eng_;
    Id16_t wFile_ = 0xFFFF;
    Id16_t wTs_ = 0xFFFF;
    Count32_t dwExtents_ = 0;
};

} // namespace segtest
